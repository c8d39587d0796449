// The workspace's files as a tree read one directory at a time, with a
// search, a two-click delete and moving by drag and drop onto folders.
// Listings are re-read every 5 s and whenever the snapshot's file count or
// latest change moves, so files an agent writes show up without a reload.
import { type DragEvent, useCallback, useEffect, useId, useMemo, useRef, useState } from 'react';

import { workspaceDeletePath, workspaceListDir, workspaceMovePath, workspaceSearchArtifacts } from '../api/commands';
import { errorText } from '../api/core';
import type { WorkspaceFileEntry } from '../api/types';
import { ChevronRightIcon, Icon, type IconProps } from '../components/icons';
import { VirtualList } from '../components/VirtualList';
import { ARTIFACT_DRAG_TYPE, type DraggedArtifact as ArtifactDragRecord, parseDraggedArtifact } from '../fleet/fleetModel';
import { sameData } from '../sameData';
import { DrawerEntryList } from './DrawerEntryList';
import {
  type DirEntry,
  formatCount,
  formatDateTime,
  isAtOrBelow,
  parentOf,
  previewEntryOf,
} from './workspaceFormat';

export const SEARCH_DEBOUNCE_MS = 250;
export const LISTING_REFRESH_MS = 5000;
export const HOVER_EXPAND_MS = 2000;
export const DELETE_ARM_MS = 3000;

const FolderIcon = (p: IconProps) => (
  <Icon {...p}>
    <path d="M3 6.5A1.5 1.5 0 0 1 4.5 5H9l2 2h8.5A1.5 1.5 0 0 1 21 8.5v9a1.5 1.5 0 0 1-1.5 1.5h-15A1.5 1.5 0 0 1 3 17.5z" />
  </Icon>
);

const FileIcon = (p: IconProps) => (
  <Icon {...p}>
    <path d="M14 3H7a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2V8z" />
    <path d="M14 3v5h5" />
  </Icon>
);

export const TrashIcon = (p: IconProps) => (
  <Icon {...p}>
    <path d="M4 7h16M10 11v6M14 11v6M6 7l1 12a2 2 0 0 0 2 2h6a2 2 0 0 0 2-2l1-12M9 7V4h6v3" />
  </Icon>
);

type Row = { type: 'loading'; key: string; depth: number } | { type: 'entry'; key: string; depth: number; entry: DirEntry };

export function treeRows(listings: Record<string, DirEntry[]>, expanded: ReadonlySet<string>): Row[] {
  const rows: Row[] = [];
  const walk = (path: string, depth: number) => {
    for (const entry of listings[path] ?? []) {
      rows.push({ type: 'entry', key: entry.path, depth, entry });
      if (entry.kind !== 'directory' || !expanded.has(entry.path)) continue;
      if (listings[entry.path]) walk(entry.path, depth + 1);
      else rows.push({ type: 'loading', key: `${entry.path}::loading`, depth: depth + 1 });
    }
  };
  walk('', 0);
  return rows;
}

// Whether `folder` may take the dragged artifact: one of this workspace,
// not already there, and not a directory into itself or below it.
export function canMoveInto(artifact: ArtifactDragRecord | null, folder: string, workspaceId: string): boolean {
  if (!artifact || artifact.workspaceId !== workspaceId) return false;
  if (folder === parentOf(artifact.path)) return false;
  if (artifact.kind === 'directory' && isAtOrBelow(folder, artifact.path)) return false;
  return true;
}

interface ArtifactTreeProps {
  workspaceId: string;
  totalCount: number;
  totalCountCapped: boolean;
  latestModifiedAt: number;
  onSelect(entry: WorkspaceFileEntry): void;
  onDeleted(path: string): void;
  onMoved(path: string): void;
}

export function ArtifactTree({
  workspaceId,
  totalCount,
  totalCountCapped,
  latestModifiedAt,
  onSelect,
  onDeleted,
  onMoved,
}: ArtifactTreeProps) {
  const [query, setQuery] = useState('');
  const [expanded, setExpanded] = useState<Set<string>>(() => new Set());
  const [listings, setListings] = useState<Record<string, DirEntry[]>>({});
  const [dropTarget, setDropTarget] = useState<string | null>(null);
  const [results, setResults] = useState<WorkspaceFileEntry[] | null>(null);
  const [searching, setSearching] = useState(false);
  const listingsRef = useRef(listings);
  listingsRef.current = listings;
  const inFlight = useRef(new Set<string>());
  const autoExpanded = useRef(false);
  const dragged = useRef<ArtifactDragRecord | null>(null);
  const hover = useRef<{ path: string; timer: ReturnType<typeof setTimeout> } | null>(null);
  // Answers for an earlier workspace are dropped.
  const epoch = useRef(0);

  const load = useCallback(
    async (path: string, forced: boolean) => {
      if (inFlight.current.has(path)) return;
      if (!forced && listingsRef.current[path]) return;
      const started = epoch.current;
      inFlight.current.add(path);
      try {
        const entries = ((await workspaceListDir(workspaceId, path || null)) ?? []) as DirEntry[];
        if (epoch.current !== started) return;
        setListings((all) => (sameData(all[path], entries) ? all : { ...all, [path]: entries }));
        if (path === '' && !autoExpanded.current) {
          autoExpanded.current = true;
          if (entries.length === 1 && entries[0].kind === 'directory') {
            const only = entries[0].path;
            setExpanded((all) => new Set(all).add(only));
            void load(only, false);
          }
        }
      } catch (failure) {
        console.warn('Cannot list the workspace folder:', failure);
      } finally {
        if (epoch.current === started) inFlight.current.delete(path);
      }
    },
    [workspaceId],
  );

  const clearHover = useCallback((onlyFor?: string) => {
    if (!hover.current || (onlyFor !== undefined && hover.current.path !== onlyFor)) return;
    clearTimeout(hover.current.timer);
    hover.current = null;
  }, []);

  useEffect(() => {
    epoch.current += 1;
    inFlight.current = new Set();
    autoExpanded.current = false;
    dragged.current = null;
    clearHover();
    listingsRef.current = {};
    setListings({});
    setExpanded(new Set());
    setDropTarget(null);
    setResults(null);
    void load('', true);
  }, [load, clearHover]);

  useEffect(() => {
    const reloadAll = () => {
      for (const path of Object.keys(listingsRef.current)) void load(path, true);
    };
    reloadAll();
    const timer = setInterval(reloadAll, LISTING_REFRESH_MS);
    return () => clearInterval(timer);
  }, [load, totalCount, latestModifiedAt]);

  useEffect(() => () => clearHover(), [clearHover]);

  const trimmed = query.trim();
  useEffect(() => {
    if (!trimmed) {
      setResults(null);
      setSearching(false);
      return;
    }
    setSearching(true);
    let live = true;
    const timer = setTimeout(() => {
      workspaceSearchArtifacts(workspaceId, trimmed).then(
        (found) => {
          if (!live) return;
          setResults((found ?? []) as WorkspaceFileEntry[]);
          setSearching(false);
        },
        (failure: unknown) => {
          if (!live) return;
          console.warn('Cannot search the artifacts:', failure);
          setResults([]);
          setSearching(false);
        },
      );
    }, SEARCH_DEBOUNCE_MS);
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [trimmed, workspaceId]);

  const forget = (root: string) => {
    setExpanded((all) => new Set([...all].filter((p) => !isAtOrBelow(p, root))));
    setListings((all) => {
      const next = { ...all };
      for (const p of Object.keys(next)) if (isAtOrBelow(p, root)) delete next[p];
      listingsRef.current = next;
      return next;
    });
  };

  const toggle = (path: string) => {
    if (expanded.has(path)) {
      setExpanded((all) => {
        const next = new Set(all);
        next.delete(path);
        return next;
      });
      return;
    }
    setExpanded((all) => new Set(all).add(path));
    void load(path, false);
  };

  const remove = async (entry: DirEntry) => {
    try {
      await workspaceDeletePath(workspaceId, entry.path, entry.pathBytes);
      onDeleted(entry.path);
      if (entry.kind === 'directory') forget(entry.path);
      void load(parentOf(entry.path), true);
    } catch (failure) {
      console.warn('Cannot delete the artifact:', failure);
      window.alert(`Failed to delete “${entry.name}”: ${errorText(failure, String(failure))}`);
    }
  };

  // ---- drag and drop

  const startDrag = (event: DragEvent<HTMLButtonElement>, entry: DirEntry) => {
    const record: ArtifactDragRecord = {
      workspaceId,
      path: entry.path,
      kind: entry.kind,
      name: entry.name,
      ...(entry.pathBytes ? { pathBytes: entry.pathBytes } : {}),
    };
    event.dataTransfer.setData(ARTIFACT_DRAG_TYPE, JSON.stringify(record));
    event.dataTransfer.effectAllowed = 'copyMove';
    event.dataTransfer.setDragImage?.(event.currentTarget, 16, 12);
    dragged.current = record;
  };

  const overFolder = (event: DragEvent, folder: string, isExpanded: boolean) => {
    if (!canMoveInto(dragged.current, folder, workspaceId)) {
      setDropTarget((t) => (t === folder ? null : t));
      clearHover(folder);
      return;
    }
    event.preventDefault();
    event.stopPropagation();
    event.dataTransfer.dropEffect = 'move';
    setDropTarget(folder);
    if (isExpanded || hover.current?.path === folder) return;
    clearHover();
    hover.current = {
      path: folder,
      timer: setTimeout(() => {
        hover.current = null;
        setExpanded((all) => new Set(all).add(folder));
        void load(folder, false);
      }, HOVER_EXPAND_MS),
    };
  };

  const leaveFolder = (event: DragEvent, folder: string) => {
    const to = event.relatedTarget as Node | null;
    if (to && (event.currentTarget as Node).contains(to)) return;
    setDropTarget((t) => (t === folder ? null : t));
    clearHover(folder);
  };

  const dropOnFolder = async (event: DragEvent, folder: string) => {
    const artifact = dragged.current ?? parseDraggedArtifact(event.dataTransfer.getData(ARTIFACT_DRAG_TYPE));
    clearHover();
    setDropTarget(null);
    if (!canMoveInto(artifact, folder, workspaceId) || !artifact) return;
    event.preventDefault();
    try {
      const folderBytes = Object.values(listingsRef.current)
        .flat()
        .find((e) => e.path === folder)?.pathBytes;
      await workspaceMovePath(workspaceId, artifact.path, folder, artifact.pathBytes, folderBytes);
      onMoved(artifact.path);
      if (artifact.kind === 'directory') forget(artifact.path);
      void load(parentOf(artifact.path), true);
      void load(folder, true);
    } catch (failure) {
      console.warn('Cannot move the artifact:', failure);
      window.alert(`Failed to move “${artifact.name}”: ${errorText(failure, String(failure))}`);
    } finally {
      dragged.current = null;
    }
  };

  const endDrag = () => {
    clearHover();
    dragged.current = null;
    setDropTarget(null);
  };

  const rows = useMemo(() => treeRows(listings, expanded), [listings, expanded]);
  const empty = totalCount === 0 && !totalCountCapped;

  return (
    <div className="artifact-tree">
      {(totalCount > 0 || totalCountCapped) && (
        <input
          className="artifact-tree__search input"
          type="search"
          aria-label="Search artifacts"
          placeholder={`Search artifacts (${formatCount(totalCount, totalCountCapped)})`}
          value={query}
          onChange={(e) => setQuery(e.target.value)}
        />
      )}
      {trimmed ? (
        searching && !results ? (
          <p className="workspace-drawer__empty">Searching…</p>
        ) : (
          <DrawerEntryList entries={results ?? []} emptyMessage={`No artifacts match "${query}".`} onSelect={onSelect} />
        )
      ) : empty ? (
        <p className="workspace-drawer__empty">No artifacts in this workspace yet.</p>
      ) : rows.length === 0 ? (
        <p className="workspace-drawer__empty">Loading…</p>
      ) : (
        <VirtualList
          className="artifact-tree__rows"
          items={rows}
          itemKey={(row) => row.key}
          estimateSize={28}
          overscan={400}
          gap={0}
          renderItem={(row) =>
            row.type === 'loading' ? (
              <div className="tree-row tree-row--loading" style={{ paddingLeft: 8 + 14 * row.depth }}>
                Loading…
              </div>
            ) : (
              <ArtifactTreeRow
                entry={row.entry}
                depth={row.depth}
                expanded={expanded.has(row.entry.path)}
                dropTarget={dropTarget === row.entry.path}
                onToggle={() => toggle(row.entry.path)}
                onSelect={() => onSelect(previewEntryOf(row.entry))}
                onDelete={() => void remove(row.entry)}
                onDragStart={(e) => startDrag(e, row.entry)}
                onDragEnd={endDrag}
                onDragOver={(e) => overFolder(e, row.entry.path, expanded.has(row.entry.path))}
                onDragLeave={(e) => leaveFolder(e, row.entry.path)}
                onDrop={(e) => void dropOnFolder(e, row.entry.path)}
              />
            )
          }
        />
      )}
    </div>
  );
}

interface ArtifactTreeRowProps {
  entry: DirEntry;
  depth: number;
  expanded: boolean;
  dropTarget: boolean;
  onToggle(): void;
  onSelect(): void;
  onDelete(): void;
  onDragStart(event: DragEvent<HTMLButtonElement>): void;
  onDragEnd(): void;
  onDragOver(event: DragEvent): void;
  onDragLeave(event: DragEvent): void;
  onDrop(event: DragEvent): void;
}

function ArtifactTreeRow(props: ArtifactTreeRowProps) {
  const { entry, depth, expanded, dropTarget } = props;
  const [armed, setArmed] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const ids = useId();
  const disarm = () => {
    if (timer.current) clearTimeout(timer.current);
    timer.current = null;
    setArmed(false);
  };
  useEffect(() => () => {
    if (timer.current) clearTimeout(timer.current);
  }, []);
  const isDir = entry.kind === 'directory';
  const detail = isDir
    ? formatCount(entry.childCount ?? 0, (entry.childCount ?? 0) >= 1000)
    : entry.updatedAt
      ? formatDateTime(entry.updatedAt)
      : '';
  const folderEvents = isDir
    ? { onDragEnter: props.onDragOver, onDragOver: props.onDragOver, onDragLeave: props.onDragLeave, onDrop: props.onDrop }
    : {};
  return (
    <div
      className={`tree-row${dropTarget ? ' is-drop-target' : ''}`}
      style={{ paddingLeft: 8 + 14 * depth }}
      onMouseLeave={disarm}
      {...folderEvents}
    >
      <button
        type="button"
        className="tree-row__button"
        title={entry.path}
        // The name is the row's name; its count or date is said apart.
        aria-labelledby={`${ids}-name`}
        aria-describedby={detail ? `${ids}-detail` : undefined}
        aria-expanded={isDir ? expanded : undefined}
        draggable
        onDragStart={props.onDragStart}
        onDragEnd={props.onDragEnd}
        onClick={isDir ? props.onToggle : props.onSelect}
      >
        <span className={`tree-row__chevron${expanded ? ' is-open' : ''}`}>
          {isDir && <ChevronRightIcon size={12} />}
        </span>
        {isDir ? <FolderIcon size={14} /> : <FileIcon size={14} />}
        <span className="tree-row__name" id={`${ids}-name`}>
          {entry.name}
        </span>
        <span className="tree-row__detail" id={`${ids}-detail`}>
          {detail}
          {isDir && detail ? <span className="sr-only">{(entry.childCount ?? 0) === 1 ? ' item' : ' items'}</span> : null}
        </span>
      </button>
      <button
        type="button"
        className={`tree-row__delete${armed ? ' is-armed' : ''}`}
        aria-label={armed ? `Click again to delete ${entry.name}` : `Delete ${entry.name}`}
        title={
          armed
            ? isDir
              ? `Click again to delete “${entry.name}” and everything inside it`
              : `Click again to delete “${entry.name}”`
            : `Delete ${entry.name}`
        }
        onClick={() => {
          if (armed) {
            disarm();
            props.onDelete();
            return;
          }
          setArmed(true);
          if (timer.current) clearTimeout(timer.current);
          timer.current = setTimeout(() => {
            timer.current = null;
            setArmed(false);
          }, DELETE_ARM_MS);
        }}
      >
        <TrashIcon size={13} />
      </button>
    </div>
  );
}

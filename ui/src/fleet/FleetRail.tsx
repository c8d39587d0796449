// The left column of the fleet: every workspace, what needs the user first.
// A pure view; every action goes back to the fleet layout.
//
// A fleet may hold a thousand workspaces, so a row at rest is only its dot
// and its text: the row's buttons are drawn for the row under the pointer,
// the one that last had the focus, the open one and the one whose menu is
// open (the style sheet shows them on hover and focus as before), and only
// the rows near the viewport are drawn at all, the others standing as
// spacers of their height. The row that last had the focus stays drawn with
// its neighbours, and so do the list's first and last rows, so that Tab and
// Shift+Tab go through the whole list as before.
import {
  type DragEvent,
  type FocusEvent,
  Fragment,
  type KeyboardEvent,
  type MouseEvent,
  type ReactNode,
  useMemo,
  useRef,
  useState,
} from 'react';

import type { WorkspaceListEntry } from '../api/types';
import { StarIcon } from '../components/icons';
import { WidePlus } from '../components/WidePlus';
import {
  ARTIFACT_DRAG_TYPE,
  type CountMap,
  type DraggedArtifact,
  parseDraggedArtifact,
  RAIL_OVERSCAN_ROWS,
  RAIL_ROW_PX,
  railGroups,
  railRowsToDraw,
  showGroupHeadings,
} from './fleetModel';
import { RailFilter, RailHeader } from './RailHeader';
import { RailRow } from './RailRow';
import { useRailViewport } from './useRailViewport';
import './FleetRail.css';

export interface FleetRailProps {
  workspaces: WorkspaceListEntry[];
  // False while the first list is on its way.
  listed?: boolean;
  selectedId: string | null;
  attentionCounts: CountMap;
  activeRuns: CountMap;
  collapsed: boolean;
  onToggleCollapsed(): void;
  onSelect(id: string): void;
  onCreate(): void;
  schedulerPaused: boolean;
  schedulerPauseBusy: boolean;
  onToggleSchedulerPaused(): void;
  onRunNow(id: string): void;
  onTogglePause(id: string, currentlyPaused: boolean): void;
  onToggleStar(id: string, currentlyStarred: boolean): void;
  onSettings(id: string): void;
  onFork(id: string): void;
  onDelete(id: string, title: string): void;
  runNowBusyId: string | null;
  forkBusyId: string | null;
  pauseBusyId: string | null;
  onArtifactDrop?(destinationId: string, artifact: DraggedArtifact): void;
}

const offersArtifact = (event: DragEvent) => Array.from(event.dataTransfer?.types ?? []).includes(ARTIFACT_DRAG_TYPE);

// The workspace of the row an event happened in, if any.
const rowIdOf = (target: EventTarget | null): string | null =>
  target instanceof Element ? (target.closest('.rail-row')?.getAttribute('data-workspace-id') ?? null) : null;

export function FleetRail(props: FleetRailProps) {
  const { workspaces, collapsed, attentionCounts, onArtifactDrop, listed = true } = props;
  const [menuId, setMenuId] = useState<string | null>(null);
  const [hoverId, setHoverId] = useState<string | null>(null);
  const [focusId, setFocusId] = useState<string | null>(null);
  const [filter, setFilter] = useState('');
  const [dropId, setDropId] = useState<string | null>(null);
  const list = useRef<HTMLDivElement>(null);
  const { viewport, groupTops } = useRailViewport(list);

  const groups = useMemo(
    () => railGroups(workspaces, filter, collapsed, attentionCounts),
    [workspaces, filter, collapsed, attentionCounts],
  );
  const headings = !collapsed && showGroupHeadings(groups);
  const trimmedFilter = filter.trim();

  const row = (ws: WorkspaceListEntry) => (
    <RailRow
      key={ws.id}
      rail={props}
      ws={ws}
      menuOpen={menuId === ws.id}
      pointed={hoverId === ws.id || focusId === ws.id}
      dropTarget={dropId === ws.id}
      onMenuOpenChange={(open) => setMenuId((current) => (open ? ws.id : current === ws.id ? null : current))}
    />
  );

  // A group's rows near the viewport, the gaps between them as spacers. The
  // first row of the list and its last are always drawn, so that Tab into
  // the list from above lands on the first and Shift+Tab from below on the
  // last, wherever it is scrolled; the browser then brings the row into
  // view, and the rows around it are drawn.
  const groupRows = (index: number, key: string, rows: WorkspaceListEntry[]): ReactNode[] => {
    const top = groupTops[key];
    const pinned: number[] = [];
    if (index === 0) pinned.push(0);
    if (index === groups.length - 1) pinned.push(rows.length - 1);
    for (const id of [focusId, menuId]) {
      const at = id ? rows.findIndex((ws) => ws.id === id) : -1;
      if (at >= 0) pinned.push(at);
    }
    // A group not yet measured is drawn from its top down a viewport.
    const from = top === undefined ? 0 : viewport.top;
    const to = top === undefined ? viewport.height : viewport.top + viewport.height;
    const drawn = railRowsToDraw(rows.length, top ?? 0, RAIL_ROW_PX, from, to, RAIL_OVERSCAN_ROWS, pinned);
    const out: ReactNode[] = [];
    let next = 0;
    const gap = (until: number) => {
      if (until > next) {
        out.push(<div key={`gap-${next}`} className="rail-gap" aria-hidden="true" style={{ height: (until - next) * RAIL_ROW_PX }} />);
      }
    };
    for (const i of drawn) {
      gap(i);
      out.push(row(rows[i]));
      next = i + 1;
    }
    gap(rows.length);
    return out;
  };

  // The rows' events, taken once for the whole list.
  const onListClick = (event: MouseEvent) => {
    const id = rowIdOf(event.target);
    if (id) props.onSelect(id);
  };
  const onListKeyDown = (event: KeyboardEvent) => {
    const target = event.target as HTMLElement;
    if (event.key === 'Enter' && target.classList.contains('rail-row')) {
      const id = target.getAttribute('data-workspace-id');
      if (id) props.onSelect(id);
    }
  };
  const onListFocus = (event: FocusEvent) => {
    const id = rowIdOf(event.target);
    if (id) setFocusId(id);
  };
  const onListPointer = (event: MouseEvent) => {
    const id = rowIdOf(event.target);
    setHoverId((held) => (held === id ? held : id));
  };
  const drop = onArtifactDrop
    ? {
        onDragOver: (event: DragEvent) => {
          const id = rowIdOf(event.target);
          if (!id || !offersArtifact(event)) return;
          event.preventDefault();
          event.dataTransfer.dropEffect = 'copy';
          if (dropId !== id) setDropId(id);
        },
        onDragLeave: (event: DragEvent) => {
          const id = rowIdOf(event.target);
          setDropId((current) => (current === id ? null : current));
        },
        onDrop: (event: DragEvent) => {
          const id = rowIdOf(event.target);
          if (!id) return;
          setDropId(null);
          const text = event.dataTransfer?.getData(ARTIFACT_DRAG_TYPE) ?? '';
          if (!text) return;
          event.preventDefault();
          const artifact = parseDraggedArtifact(text);
          if (artifact) onArtifactDrop(id, artifact);
        },
      }
    : {};
  return (
    <nav className={collapsed ? 'fleet-rail is-collapsed' : 'fleet-rail'} aria-label="Workspaces">
      <RailHeader rail={props} />
      {!collapsed && workspaces.length > 0 && <RailFilter filter={filter} onChange={setFilter} />}
      <div
        ref={list}
        className="fleet-rail__list"
        onClick={onListClick}
        onKeyDown={onListKeyDown}
        onFocus={onListFocus}
        onMouseOver={onListPointer}
        onMouseLeave={() => setHoverId(null)}
        {...drop}
      >
        {groups.map((group, index) => (
          <Fragment key={group.key}>
            {headings && (
              <div className="rail-group-heading" data-group={group.key}>
                {group.key === 'starred' && <StarIcon size={11} filled />}
                {group.label}
              </div>
            )}
            {collapsed && index > 0 && <div className="rail-divider" role="separator" />}
            <div className="rail-group" role="group" aria-label={group.label} data-group={group.key}>
              {groupRows(index, group.key, group.rows)}
            </div>
          </Fragment>
        ))}
        {!collapsed && listed && workspaces.length === 0 && (
          <p className="fleet-rail__empty">No workspaces yet. Click <WidePlus /> New to start.</p>
        )}
        {!collapsed && workspaces.length > 0 && groups.length === 0 && (
          <p className="fleet-rail__empty">No workspaces match “{trimmedFilter}”.</p>
        )}
      </div>
    </nav>
  );
}

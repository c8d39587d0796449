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
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
} from 'react';

import type { WorkspaceListEntry } from '../api/types';
import { Button, IconButton } from '../components/Button';
import { CloseIcon, MenuIcon, MoreIcon, PauseIcon, PlayIcon, PlusIcon, StarIcon } from '../components/icons';
import { Menu } from '../components/Menu';
import { WidePlus } from '../components/WidePlus';
import {
  ARTIFACT_DRAG_TYPE,
  attentionNumber,
  type CountMap,
  type DraggedArtifact,
  num,
  parseDraggedArtifact,
  RAIL_OVERSCAN_ROWS,
  RAIL_ROW_PX,
  railGroups,
  railRowsToDraw,
  scheduleLabel,
  showGroupHeadings,
  STATUS_LABELS,
  workspaceStatus,
} from './fleetModel';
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

interface RowActionsProps {
  rail: FleetRailProps;
  ws: WorkspaceListEntry;
  running: boolean;
  onMenuOpenChange(open: boolean): void;
}

// A row's buttons: star, run now and pause for a scheduled workspace, and
// the menu.
function RowActions({ rail, ws, running, onMenuOpenChange }: RowActionsProps) {
  const title = ws.title ?? '';
  const starred = ws.starred === true;
  const paused = ws.schedulePaused === true;
  return (
    <span className="rail-row__actions" onClick={(event) => event.stopPropagation()}>
      <IconButton
        size="sm"
        className={starred ? 'is-on' : undefined}
        label={starred ? 'Unstar workspace' : 'Star workspace'}
        aria-pressed={starred}
        icon={<StarIcon size={14} filled={starred} />}
        onClick={() => rail.onToggleStar(ws.id, starred)}
      />
      {ws.scheduleEnabled === true && (
        <>
          <IconButton
            size="sm"
            label="Run now"
            tooltip={running ? 'Already running' : 'Run now'}
            icon={<PlayIcon size={13} />}
            disabled={running || rail.runNowBusyId === ws.id}
            onClick={() => rail.onRunNow(ws.id)}
          />
          <IconButton
            size="sm"
            className={paused ? 'is-on' : undefined}
            label={paused ? 'Resume schedule' : 'Pause schedule'}
            icon={<PauseIcon size={14} />}
            disabled={rail.pauseBusyId === ws.id}
            onClick={() => rail.onTogglePause(ws.id, paused)}
          />
        </>
      )}
      <Menu
        label={`Actions for ${title || 'workspace'}`}
        className="rail-menu"
        onOpenChange={onMenuOpenChange}
        items={[
          {
            label: starred ? 'Unstar workspace' : 'Star workspace',
            onSelect: () => rail.onToggleStar(ws.id, starred),
          },
          { label: 'Settings', onSelect: () => rail.onSettings(ws.id) },
          {
            label: rail.forkBusyId === ws.id ? 'Forking…' : 'Fork workspace',
            disabled: rail.forkBusyId === ws.id,
            onSelect: () => rail.onFork(ws.id),
          },
          { label: 'Delete', danger: true, onSelect: () => rail.onDelete(ws.id, title) },
        ]}
        trigger={(trigger) => <IconButton {...trigger} size="sm" label="More actions" icon={<MoreIcon size={15} />} />}
      />
    </span>
  );
}

interface Viewport {
  top: number;
  height: number;
}

export function FleetRail(props: FleetRailProps) {
  const { workspaces, collapsed, attentionCounts, activeRuns, selectedId, onArtifactDrop, listed = true } = props;
  const [menuId, setMenuId] = useState<string | null>(null);
  const [hoverId, setHoverId] = useState<string | null>(null);
  const [focusId, setFocusId] = useState<string | null>(null);
  const [filter, setFilter] = useState('');
  const [dropId, setDropId] = useState<string | null>(null);
  const list = useRef<HTMLDivElement>(null);
  // Until the list is measured, it is taken to be as tall as the window.
  const [viewport, setViewport] = useState<Viewport>(() => ({ top: 0, height: window.innerHeight }));
  const [groupTops, setGroupTops] = useState<Record<string, number>>({});

  const groups = useMemo(
    () => railGroups(workspaces, filter, collapsed, attentionCounts),
    [workspaces, filter, collapsed, attentionCounts],
  );
  const headings = !collapsed && showGroupHeadings(groups);
  const trimmedFilter = filter.trim();

  useLayoutEffect(() => {
    const el = list.current;
    if (!el) return;
    const read = () => {
      const next = { top: el.scrollTop, height: el.clientHeight || window.innerHeight };
      setViewport((held) => (held.top === next.top && held.height === next.height ? held : next));
    };
    read();
    el.addEventListener('scroll', read, { passive: true });
    const observer = typeof ResizeObserver === 'function' ? new ResizeObserver(read) : null;
    observer?.observe(el);
    return () => {
      el.removeEventListener('scroll', read);
      observer?.disconnect();
    };
  }, []);

  // Where each group starts in the list's content: its heading's height
  // comes from the style sheet, and the rows below it have their exact
  // height drawn or not, so this settles after one look. The scroll offset
  // is read again too: a list that grew shorter (a filter) may have been
  // clamped without a scroll event.
  useLayoutEffect(() => {
    const el = list.current;
    if (!el) return;
    if (el.scrollTop !== viewport.top) setViewport((held) => ({ ...held, top: el.scrollTop }));
    const tops: Record<string, number> = {};
    for (const group of el.querySelectorAll<HTMLElement>('.rail-group[data-group]')) {
      tops[group.dataset.group ?? ''] = group.offsetTop;
    }
    setGroupTops((held) => {
      const keys = Object.keys(tops);
      return keys.length === Object.keys(held).length && keys.every((key) => held[key] === tops[key]) ? held : tops;
    });
  });

  const row = (ws: WorkspaceListEntry) => {
    const approvals = num(attentionCounts[ws.id]);
    const running = num(ws.runningTaskCount) > 0 || num(activeRuns[ws.id]) > 0;
    const status = workspaceStatus(ws, running, approvals > 0);
    const attention = attentionNumber(ws, approvals);
    const selected = ws.id === selectedId;
    const unread = ws.unread === true && !selected;
    const title = ws.title ?? '';
    const label = scheduleLabel(ws.scheduleKind);
    const paused = ws.schedulePaused === true;
    const menuOpen = menuId === ws.id;
    const withActions = !collapsed && (menuOpen || selected || hoverId === ws.id || focusId === ws.id);
    const classes = ['rail-row'];
    if (selected) classes.push('is-selected');
    if (dropId === ws.id) classes.push('is-drop-target');
    if (menuOpen) classes.push('has-menu');

    return (
      <div
        key={ws.id}
        className={classes.join(' ')}
        role="button"
        tabIndex={0}
        data-workspace-id={ws.id}
        aria-current={selected ? 'page' : undefined}
        aria-label={[title, attention > 0 ? `${attention} need${attention === 1 ? 's' : ''} attention` : null, unread && attention === 0 ? 'unread activity' : null]
          .filter(Boolean)
          .join(', ')}
        title={collapsed ? title : undefined}
      >
        <span className={`status-dot status-dot--${status}`} title={STATUS_LABELS[status]} />
        {collapsed ? (
          <>
            <span className="rail-row__initial">{Array.from(title.trim())[0]?.toUpperCase() ?? '?'}</span>
            {attention > 0 ? (
              <span className="rail-row__mark rail-row__mark--warning" aria-label="Needs attention">
                !
              </span>
            ) : (
              unread && <span className="rail-row__mark rail-row__mark--activity" title="New activity" />
            )}
          </>
        ) : (
          <>
            <span className="rail-row__text">
              <span className="rail-row__title">{title}</span>
              {ws.scheduleEnabled === true && (
                <span className={paused ? 'rail-row__schedule is-paused' : 'rail-row__schedule'}>
                  {paused ? (label ? `Paused · ${label}` : 'Paused') : (label ?? 'Scheduled')}
                </span>
              )}
            </span>
            {attention > 0 && (
              <span className="rail-row__badge" title="Needs attention">
                {attention}
              </span>
            )}
            {unread && attention === 0 && (
              <span
                className="rail-row__unread"
                title="New activity since you last opened this workspace"
                aria-label="Unread activity"
              />
            )}
            {withActions && (
              <RowActions
                rail={props}
                ws={ws}
                running={running}
                onMenuOpenChange={(open) =>
                  setMenuId((current) => (open ? ws.id : current === ws.id ? null : current))
                }
              />
            )}
          </>
        )}
      </div>
    );
  };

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
      <div className="fleet-rail__header">
        <IconButton
          size="sm"
          label={collapsed ? 'Expand sidebar' : 'Collapse sidebar'}
          icon={<MenuIcon size={16} />}
          onClick={props.onToggleCollapsed}
        />
        {!collapsed && (
          <>
            <span className="fleet-rail__title">Workspaces</span>
            <span className="fleet-rail__count">{workspaces.length}</span>
            {props.schedulerPaused && (
              <span className="fleet-rail__paused" title="Scheduled runs are paused for every workspace">
                Paused
              </span>
            )}
          </>
        )}
      </div>
      <div className="fleet-rail__actions">
        <Button
          variant="primary"
          size="sm"
          className="rail-action rail-action--new"
          title="New workspace"
          aria-label="New workspace"
          onClick={props.onCreate}
        >
          {collapsed ? (
            <PlusIcon size={16} />
          ) : (
            <>
              <WidePlus /> New
            </>
          )}
        </Button>
        <Button
          size="sm"
          className={props.schedulerPaused ? 'rail-action is-on' : 'rail-action'}
          title={props.schedulerPaused ? 'Resume all scheduled runs' : 'Pause all scheduled runs across every workspace'}
          aria-label={props.schedulerPaused ? 'Resume all scheduled runs' : 'Pause all scheduled runs'}
          disabled={props.schedulerPauseBusy}
          onClick={props.onToggleSchedulerPaused}
        >
          {props.schedulerPaused ? <PlayIcon size={12} /> : <PauseIcon size={13} />}
          {!collapsed && <span>{props.schedulerPaused ? 'Resume all' : 'Pause all'}</span>}
        </Button>
      </div>
      {!collapsed && workspaces.length > 0 && (
        <div className="fleet-rail__filter">
          <input
            type="text"
            value={filter}
            placeholder="Filter workspaces…"
            aria-label="Filter workspaces by name"
            spellCheck={false}
            autoComplete="off"
            onChange={(event) => setFilter(event.target.value)}
          />
          {filter !== '' && (
            <IconButton
              size="sm"
              className="fleet-rail__clear"
              label="Clear filter"
              icon={<CloseIcon size={14} />}
              onClick={() => setFilter('')}
            />
          )}
        </div>
      )}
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

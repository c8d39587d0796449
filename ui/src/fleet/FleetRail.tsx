// The left column of the fleet: every workspace, what needs the user first.
// A pure view; every action goes back to the fleet layout.
import { type DragEvent, Fragment, useMemo, useState } from 'react';

import type { WorkspaceListEntry } from '../api/types';
import { WidePlus } from '../components/WidePlus';
import { MenuIcon, PauseIcon, PlayIcon, StarIcon } from '../components/icons';
import {
  ARTIFACT_DRAG_TYPE,
  attentionNumber,
  type CountMap,
  type DraggedArtifact,
  num,
  parseDraggedArtifact,
  railGroups,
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

export function FleetRail(props: FleetRailProps) {
  const { workspaces, collapsed, attentionCounts, activeRuns, selectedId, onArtifactDrop, listed = true } = props;
  const [menuId, setMenuId] = useState<string | null>(null);
  // The menu is drawn fixed under the row so that the scrolling list
  // cannot clip it.
  const [menuAt, setMenuAt] = useState<{ top: number; right: number }>({ top: 0, right: 0 });
  const [filter, setFilter] = useState('');
  const [dropId, setDropId] = useState<string | null>(null);

  const groups = useMemo(
    () => railGroups(workspaces, filter, collapsed, attentionCounts),
    [workspaces, filter, collapsed, attentionCounts],
  );
  const headings = !collapsed && showGroupHeadings(groups);
  const trimmedFilter = filter.trim();

  const row = (ws: WorkspaceListEntry) => {
    const approvals = num(attentionCounts[ws.id]);
    const running = num(ws.runningTaskCount) > 0 || num(activeRuns[ws.id]) > 0;
    const status = workspaceStatus(ws, running, approvals > 0);
    const attention = attentionNumber(ws, approvals);
    const selected = ws.id === selectedId;
    const unread = ws.unread === true && !selected;
    const title = ws.title ?? '';
    const label = scheduleLabel(ws.scheduleKind);
    const starred = ws.starred === true;
    const paused = ws.schedulePaused === true;
    const menuOpen = menuId === ws.id;
    const classes = ['rail-row'];
    if (selected) classes.push('is-selected');
    if (dropId === ws.id) classes.push('is-drop-target');
    if (menuOpen) classes.push('has-menu');

    const drop = onArtifactDrop
      ? {
          onDragOver: (event: DragEvent) => {
            if (!offersArtifact(event)) return;
            event.preventDefault();
            event.dataTransfer.dropEffect = 'copy';
            if (dropId !== ws.id) setDropId(ws.id);
          },
          onDragLeave: () => setDropId((current) => (current === ws.id ? null : current)),
          onDrop: (event: DragEvent) => {
            setDropId(null);
            const text = event.dataTransfer?.getData(ARTIFACT_DRAG_TYPE) ?? '';
            if (!text) return;
            event.preventDefault();
            const artifact = parseDraggedArtifact(text);
            if (artifact) onArtifactDrop(ws.id, artifact);
          },
        }
      : {};

    return (
      <div
        key={ws.id}
        className={classes.join(' ')}
        role="button"
        tabIndex={0}
        data-workspace-id={ws.id}
        aria-current={selected ? 'page' : undefined}
        title={collapsed ? title : undefined}
        onClick={() => props.onSelect(ws.id)}
        onKeyDown={(event) => {
          if (event.key === 'Enter' && event.target === event.currentTarget) props.onSelect(ws.id);
        }}
        {...drop}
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
            <span className="rail-row__actions" onClick={(event) => event.stopPropagation()}>
              <button
                type="button"
                className={starred ? 'rail-icon-button is-on' : 'rail-icon-button'}
                title={starred ? 'Unstar workspace' : 'Star workspace'}
                aria-label={starred ? 'Unstar workspace' : 'Star workspace'}
                aria-pressed={starred}
                onClick={() => props.onToggleStar(ws.id, starred)}
              >
                <StarIcon size={14} filled={starred} />
              </button>
              {ws.scheduleEnabled === true && (
                <>
                  <button
                    type="button"
                    className="rail-icon-button"
                    title={running ? 'Already running' : 'Run now'}
                    aria-label="Run now"
                    disabled={running || props.runNowBusyId === ws.id}
                    onClick={() => props.onRunNow(ws.id)}
                  >
                    <PlayIcon size={13} />
                  </button>
                  <button
                    type="button"
                    className={paused ? 'rail-icon-button is-on' : 'rail-icon-button'}
                    title={paused ? 'Resume schedule' : 'Pause schedule'}
                    aria-label={paused ? 'Resume schedule' : 'Pause schedule'}
                    disabled={props.pauseBusyId === ws.id}
                    onClick={() => props.onTogglePause(ws.id, paused)}
                  >
                    <PauseIcon size={14} />
                  </button>
                </>
              )}
              <button
                type="button"
                className="rail-icon-button"
                title="More actions"
                aria-label="More actions"
                aria-haspopup="menu"
                aria-expanded={menuOpen}
                onClick={(event) => {
                  if (menuOpen) {
                    setMenuId(null);
                    return;
                  }
                  const box = event.currentTarget.closest('.rail-row')?.getBoundingClientRect();
                  if (box) setMenuAt({ top: box.bottom + 4, right: window.innerWidth - box.right + 6 });
                  setMenuId(ws.id);
                }}
              >
                ⋯
              </button>
            </span>
            {menuOpen && (
              <span onClick={(event) => event.stopPropagation()}>
                <span className="rail-menu-layer" onClick={() => setMenuId(null)} />
                <span className="rail-menu" role="menu" style={{ top: menuAt.top, right: menuAt.right }}>
                  {[
                    {
                      label: starred ? 'Unstar workspace' : 'Star workspace',
                      run: () => props.onToggleStar(ws.id, starred),
                    },
                    { label: 'Settings', run: () => props.onSettings(ws.id) },
                    {
                      label: props.forkBusyId === ws.id ? 'Forking…' : 'Fork workspace',
                      disabled: props.forkBusyId === ws.id,
                      run: () => props.onFork(ws.id),
                    },
                    { label: 'Delete', danger: true, run: () => props.onDelete(ws.id, title) },
                  ].map((entry) => (
                    <button
                      key={entry.label}
                      type="button"
                      role="menuitem"
                      className={entry.danger ? 'rail-menu__item is-danger' : 'rail-menu__item'}
                      disabled={entry.disabled}
                      onClick={() => {
                        setMenuId(null);
                        entry.run();
                      }}
                    >
                      {entry.label}
                    </button>
                  ))}
                </span>
              </span>
            )}
          </>
        )}
      </div>
    );
  };

  return (
    <nav className={collapsed ? 'fleet-rail is-collapsed' : 'fleet-rail'} aria-label="Workspaces">
      <div className="fleet-rail__header">
        <button
          type="button"
          className="rail-icon-button rail-icon-button--plain"
          title={collapsed ? 'Expand sidebar' : 'Collapse sidebar'}
          aria-label={collapsed ? 'Expand sidebar' : 'Collapse sidebar'}
          onClick={props.onToggleCollapsed}
        >
          <MenuIcon size={16} />
        </button>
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
        <button
          type="button"
          className="rail-action rail-action--primary"
          title="New workspace"
          aria-label="New workspace"
          onClick={props.onCreate}
        >
          {collapsed ? (
            '+'
          ) : (
            <>
              <WidePlus /> New
            </>
          )}
        </button>
        <button
          type="button"
          className={props.schedulerPaused ? 'rail-action is-on' : 'rail-action'}
          title={props.schedulerPaused ? 'Resume all scheduled runs' : 'Pause all scheduled runs across every workspace'}
          aria-label={props.schedulerPaused ? 'Resume all scheduled runs' : 'Pause all scheduled runs'}
          disabled={props.schedulerPauseBusy}
          onClick={props.onToggleSchedulerPaused}
        >
          {props.schedulerPaused ? <PlayIcon size={12} /> : <PauseIcon size={13} />}
          {!collapsed && <span>{props.schedulerPaused ? 'Resume all' : 'Pause all'}</span>}
        </button>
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
            <button
              type="button"
              className="rail-icon-button rail-icon-button--plain"
              title="Clear filter"
              aria-label="Clear filter"
              onClick={() => setFilter('')}
            >
              ×
            </button>
          )}
        </div>
      )}
      <div className="fleet-rail__list">
        {groups.map((group, index) => (
          <Fragment key={group.key}>
            {headings && (
              <div className="rail-group-heading" data-group={group.key}>
                {group.key === 'starred' && <StarIcon size={11} filled />}
                {group.label}
              </div>
            )}
            {collapsed && index > 0 && <div className="rail-divider" role="separator" />}
            <div className="rail-group" role="group" aria-label={group.label}>
              {group.rows.map(row)}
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

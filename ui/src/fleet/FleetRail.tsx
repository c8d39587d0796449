// The left column of the fleet: every workspace, what needs the user first.
// A pure view; every action goes back to the fleet layout.
import { type DragEvent, Fragment, useMemo, useState } from 'react';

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
        aria-label={[title, attention > 0 ? `${attention} need${attention === 1 ? 's' : ''} attention` : null, unread && attention === 0 ? 'unread activity' : null]
          .filter(Boolean)
          .join(', ')}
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
              <IconButton
                size="sm"
                className={starred ? 'is-on' : undefined}
                label={starred ? 'Unstar workspace' : 'Star workspace'}
                aria-pressed={starred}
                icon={<StarIcon size={14} filled={starred} />}
                onClick={() => props.onToggleStar(ws.id, starred)}
              />
              {ws.scheduleEnabled === true && (
                <>
                  <IconButton
                    size="sm"
                    label="Run now"
                    tooltip={running ? 'Already running' : 'Run now'}
                    icon={<PlayIcon size={13} />}
                    disabled={running || props.runNowBusyId === ws.id}
                    onClick={() => props.onRunNow(ws.id)}
                  />
                  <IconButton
                    size="sm"
                    className={paused ? 'is-on' : undefined}
                    label={paused ? 'Resume schedule' : 'Pause schedule'}
                    icon={<PauseIcon size={14} />}
                    disabled={props.pauseBusyId === ws.id}
                    onClick={() => props.onTogglePause(ws.id, paused)}
                  />
                </>
              )}
              <Menu
                label={`Actions for ${title || 'workspace'}`}
                className="rail-menu"
                onOpenChange={(open) => setMenuId((current) => (open ? ws.id : current === ws.id ? null : current))}
                items={[
                  {
                    label: starred ? 'Unstar workspace' : 'Star workspace',
                    onSelect: () => props.onToggleStar(ws.id, starred),
                  },
                  { label: 'Settings', onSelect: () => props.onSettings(ws.id) },
                  {
                    label: props.forkBusyId === ws.id ? 'Forking…' : 'Fork workspace',
                    disabled: props.forkBusyId === ws.id,
                    onSelect: () => props.onFork(ws.id),
                  },
                  { label: 'Delete', danger: true, onSelect: () => props.onDelete(ws.id, title) },
                ]}
                trigger={(trigger) => (
                  <IconButton {...trigger} size="sm" label="More actions" icon={<MoreIcon size={15} />} />
                )}
              />
            </span>
          </>
        )}
      </div>
    );
  };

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

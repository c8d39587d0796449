// One workspace in the rail: its status dot, its title or initial, its
// schedule, attention and unread marks, and, while it is pointed at, open
// or has its menu open, its buttons.
import type { WorkspaceListEntry } from '../api/types';
import { IconButton } from '../components/Button';
import { MoreIcon, PauseIcon, PlayIcon, StarIcon } from '../components/icons';
import { Menu } from '../components/Menu';
import { attentionNumber, num, scheduleLabel, STATUS_LABELS, workspaceStatus } from './fleetModel';
import type { FleetRailProps } from './FleetRail';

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

interface RailRowProps {
  rail: FleetRailProps;
  ws: WorkspaceListEntry;
  menuOpen: boolean;
  // Under the pointer, or the row that last had the focus.
  pointed: boolean;
  dropTarget: boolean;
  onMenuOpenChange(open: boolean): void;
}

export function RailRow({ rail, ws, menuOpen, pointed, dropTarget, onMenuOpenChange }: RailRowProps) {
  const { collapsed } = rail;
  const approvals = num(rail.attentionCounts[ws.id]);
  const running = num(ws.runningTaskCount) > 0 || num(rail.activeRuns[ws.id]) > 0;
  const status = workspaceStatus(ws, running, approvals > 0);
  const attention = attentionNumber(ws, approvals);
  const selected = ws.id === rail.selectedId;
  const unread = ws.unread === true && !selected;
  const title = ws.title ?? '';
  const label = scheduleLabel(ws.scheduleKind);
  const paused = ws.schedulePaused === true;
  const withActions = !collapsed && (menuOpen || selected || pointed);
  const classes = ['rail-row'];
  if (selected) classes.push('is-selected');
  if (dropTarget) classes.push('is-drop-target');
  if (menuOpen) classes.push('has-menu');

  return (
    <div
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
          {withActions && <RowActions rail={rail} ws={ws} running={running} onMenuOpenChange={onMenuOpenChange} />}
        </>
      )}
    </div>
  );
}

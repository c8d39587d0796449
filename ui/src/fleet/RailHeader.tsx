// The top of the rail: the fold button, the title with the count and the
// fleet's pause mark, the New and Pause all buttons, and the name filter.
import { Button, IconButton } from '../components/Button';
import { CloseIcon, MenuIcon, PauseIcon, PlayIcon, PlusIcon } from '../components/icons';
import { WidePlus } from '../components/WidePlus';
import type { FleetRailProps } from './FleetRail';

export function RailHeader({ rail }: { rail: FleetRailProps }) {
  const { collapsed, schedulerPaused } = rail;
  return (
    <>
      <div className="fleet-rail__header">
        <IconButton
          size="sm"
          label={collapsed ? 'Expand sidebar' : 'Collapse sidebar'}
          icon={<MenuIcon size={16} />}
          onClick={rail.onToggleCollapsed}
        />
        {!collapsed && (
          <>
            <span className="fleet-rail__title">Workspaces</span>
            <span className="fleet-rail__count">{rail.workspaces.length}</span>
            {schedulerPaused && (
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
          onClick={rail.onCreate}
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
          className={schedulerPaused ? 'rail-action is-on' : 'rail-action'}
          title={schedulerPaused ? 'Resume all scheduled runs' : 'Pause all scheduled runs across every workspace'}
          aria-label={schedulerPaused ? 'Resume all scheduled runs' : 'Pause all scheduled runs'}
          disabled={rail.schedulerPauseBusy}
          onClick={rail.onToggleSchedulerPaused}
        >
          {schedulerPaused ? <PlayIcon size={12} /> : <PauseIcon size={13} />}
          {!collapsed && <span>{schedulerPaused ? 'Resume all' : 'Pause all'}</span>}
        </Button>
      </div>
    </>
  );
}

export function RailFilter({ filter, onChange }: { filter: string; onChange(filter: string): void }) {
  return (
    <div className="fleet-rail__filter">
      <input
        type="text"
        value={filter}
        placeholder="Filter workspaces…"
        aria-label="Filter workspaces by name"
        spellCheck={false}
        autoComplete="off"
        onChange={(event) => onChange(event.target.value)}
      />
      {filter !== '' && (
        <IconButton
          size="sm"
          className="fleet-rail__clear"
          label="Clear filter"
          icon={<CloseIcon size={14} />}
          onClick={() => onChange('')}
        />
      )}
    </div>
  );
}

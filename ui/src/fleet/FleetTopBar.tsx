// The fleet's top bar: the product's mark, the fleet's counters, the update
// badge and the way into the settings.
import { IconButton } from '../components/Button';
import { GearIcon } from '../components/icons';
import { UpdateAvailableBadge } from '../updates/UpdateAvailableBadge';
import type { FleetCounters } from './fleetModel';

export function FleetTopBar({ counters, onOpenSettings }: { counters: FleetCounters; onOpenSettings(): void }) {
  const plural = counters.total === 1 ? '' : 's';
  return (
    <header className="fleet-topbar">
      <img src="/icon.svg" alt="Velk" className="fleet-topbar__icon" />
      <span className="fleet-topbar__name">VELK</span>
      <div className="fleet-summary" role="status" aria-label="Fleet summary">
        <strong>{counters.total}</strong> workspace{plural} <span className="fleet-summary__sep">·</span>{' '}
        <strong>{counters.periodic}</strong> periodic <span className="fleet-summary__sep">·</span>{' '}
        <strong>{counters.running}</strong> running <span className="fleet-summary__sep">·</span>{' '}
        <strong className={counters.attention > 0 ? 'is-warning' : undefined}>{counters.attention}</strong> need
        attention
      </div>
      <span className="fleet-topbar__spacer" />
      <UpdateAvailableBadge />
      <IconButton label="Open settings" tooltip="Settings" icon={<GearIcon size={18} />} onClick={onOpenSettings} />
    </header>
  );
}

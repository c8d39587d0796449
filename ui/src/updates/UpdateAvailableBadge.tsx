// The top bar's update prompt: shown once a newer version is known; a click
// opens the About tab, and once the package is downloaded a second button
// restarts into it.
import { useState } from 'react';

import { installAppUpdate, stringErrorOr, useAvailableAppUpdate } from './appUpdates';
import './AboutSettings.css';

export function UpdateAvailableBadge() {
  const { update } = useAvailableAppUpdate();
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const [seenVersion, setSeenVersion] = useState<string | null>(null);

  const version = update?.version ?? null;
  if (version !== seenVersion) {
    setSeenVersion(version);
    setBusy(false);
    setError('');
  }
  if (!update) return null;

  const install = async () => {
    setBusy(true);
    setError('');
    try {
      await installAppUpdate(() => {});
      setBusy(false);
    } catch (failure) {
      setError(stringErrorOr(failure, 'Could not install the update.'));
      setBusy(false);
    }
  };

  const tooltip = update.downloaded
    ? `VELK v${update.version} is downloaded — restart to install it`
    : `VELK v${update.version} is available — click for details`;
  const actionLabel = busy ? 'Restarting...' : error ? 'Install failed - retry' : 'Restart to install';

  return (
    <div className="update-badge">
      <button
        type="button"
        className="update-badge__pill"
        title={tooltip}
        aria-label={`Update available: VELK v${update.version}`}
        onClick={() => window.dispatchEvent(new CustomEvent('open-global-settings', { detail: { tab: 'about' } }))}
      >
        <span className="update-badge__dot" aria-hidden="true" />
        <span className="update-badge__long">Update available · </span>v{update.version}
      </button>
      {update.downloaded && (
        <button
          type="button"
          className="update-badge__action"
          disabled={busy}
          title={error || undefined}
          onClick={() => void install()}
        >
          {actionLabel}
        </button>
      )}
      {error && (
        <span className="sr-only" role="alert">
          {error}
        </span>
      )}
    </div>
  );
}

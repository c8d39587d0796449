// The About tab: who this build is, what this install may do about updates,
// the last check's outcome, and the check, install and release-page actions.
// It reads the status when it mounts and after its own check; it does not
// follow the update event.
import { useEffect, useRef, useState } from 'react';

import { openExternalUrl } from '../api/plugins';
import { appVersionDetail, checkForAppUpdate, getAppUpdateStatus } from '../api/updates';
import { Button } from '../components/Button';
import {
  type AppUpdateLastCheck,
  type AppUpdateSupportStatus,
  describeInstallEvent,
  installAppUpdate,
  LATEST_RELEASE_URL,
  SOURCE_REPOSITORY_URL,
  stringErrorOr,
} from './appUpdates';
import './AboutSettings.css';

interface LoadedStatus {
  support: AppUpdateSupportStatus;
  lastCheck: AppUpdateLastCheck | null;
}

function GitHubMark() {
  return (
    <svg width="16" height="16" viewBox="0 0 16 16" aria-hidden="true" fill="currentColor">
      <path d="M8 0C3.58 0 0 3.58 0 8c0 3.54 2.29 6.53 5.47 7.59.4.07.55-.17.55-.38 0-.19-.01-.82-.01-1.49-2.01.37-2.53-.49-2.69-.94-.09-.23-.48-.94-.82-1.13-.28-.15-.68-.52-.01-.53.63-.01 1.08.58 1.23.82.72 1.21 1.87.87 2.33.66.07-.52.28-.87.51-1.07-1.78-.2-3.64-.89-3.64-3.95 0-.87.31-1.59.82-2.15-.08-.2-.36-1.02.08-2.12 0 0 .67-.21 2.2.82.64-.18 1.32-.27 2-.27.68 0 1.36.09 2 .27 1.53-1.04 2.2-.82 2.2-.82.44 1.1.16 1.92.08 2.12.51.56.82 1.27.82 2.15 0 3.07-1.87 3.75-3.65 3.95.29.25.54.73.54 1.48 0 1.07-.01 1.93-.01 2.2 0 .21.15.46.55.38A8.013 8.013 0 0016 8c0-4.42-3.58-8-8-8z" />
    </svg>
  );
}

export function AboutSettings() {
  const [version, setVersion] = useState('');
  const [status, setStatus] = useState<LoadedStatus | null>(null);
  const [error, setError] = useState('');
  const [checking, setChecking] = useState(false);
  const [installing, setInstalling] = useState(false);
  const [progress, setProgress] = useState('');
  const mounted = useRef(true);

  useEffect(() => {
    mounted.current = true;
    appVersionDetail().then(
      (text) => {
        if (mounted.current) setVersion(text);
      },
      (failure) => console.error('[AboutSettings] Failed to read app version:', failure),
    );
    getAppUpdateStatus().then(
      (loaded) => {
        if (mounted.current) setStatus({ support: loaded.support, lastCheck: loaded.lastCheck });
      },
      (failure) => {
        if (mounted.current) setError(stringErrorOr(failure, 'Failed to read update status.'));
      },
    );
    return () => {
      mounted.current = false;
    };
  }, []);

  const support = status?.support ?? null;
  const update = status?.lastCheck?.update ?? null;
  const packageManager = !!update && !update.installable && support?.platform === 'linux';
  const showPanel = error !== '' || (!!support && (support.supported || support.canCheck));

  const description = !support
    ? 'Checking update support...'
    : support.reason
      ? support.reason
      : `${support.platform || 'Desktop'} ${support.bundleType ?? 'native'}`;
  const badge = !support ? 'Checking' : support.supported ? 'Available' : support.canCheck ? 'Notify only' : 'Unavailable';

  let line: string;
  if (installing) line = progress;
  else if (update?.downloaded) line = `VELK v${update.version} is downloaded and ready to install.`;
  else if (packageManager) line = `VELK v${update!.version} is available. Use your package manager to install it.`;
  else if (update) line = `VELK v${update.version} is available.`;
  else if (status?.lastCheck?.error) line = status.lastCheck.error;
  else if (status?.lastCheck) line = 'VELK is up to date.';
  else line = 'Not checked yet.';

  const check = async () => {
    setChecking(true);
    setError('');
    try {
      const result = await checkForAppUpdate();
      if (mounted.current) setStatus({ support: result.support, lastCheck: result.lastCheck });
    } catch (failure) {
      if (mounted.current) setError(stringErrorOr(failure, 'Failed to check for updates.'));
    } finally {
      if (mounted.current) setChecking(false);
    }
  };

  const install = async () => {
    setInstalling(true);
    setProgress('Starting download...');
    setError('');
    try {
      await installAppUpdate((event) => {
        if (mounted.current) setProgress(describeInstallEvent(event));
      });
    } catch (failure) {
      if (!mounted.current) return;
      setError(stringErrorOr(failure, 'Failed to install update.'));
      setInstalling(false);
    }
  };

  const open = (url: string, failureText: string) => {
    openExternalUrl(url).catch((failure) => console.error(failureText, failure));
  };

  return (
    <section className="settings-tab about-settings">
      <div className="about-settings__identity">
        <img src="/icon.svg" alt="VELK logo" className="about-settings__logo" />
        <div>
          <h3 className="about-settings__name">VELK</h3>
          {version && <div className="about-settings__version">v{version}</div>}
        </div>
      </div>
      <p className="about-settings__tagline">Build, run, and supervise teams of AI agents on your desktop.</p>
      <p className="about-settings__subtitle">Multi-agent orchestration, with MCP-native tools and a local execution sandbox.</p>
      <div className="about-settings__links">
        <Button variant="secondary" onClick={() => open(SOURCE_REPOSITORY_URL, '[AboutSettings] Failed to open link:')}>
          <GitHubMark /> View on GitHub
        </Button>
      </div>
      {showPanel && (
        <div className="about-updates" role="region" aria-label="Updates">
          <div className="about-updates__header">
            <div>
              <h4 className="about-updates__title">Updates</h4>
              <p className="about-updates__description">{description}</p>
            </div>
            <span className={support?.supported ? 'about-updates__badge is-success' : 'about-updates__badge'}>{badge}</span>
          </div>
          <p className="about-updates__status" role="status">
            {line}
          </p>
          {error && <p className="about-updates__error">{error}</p>}
          <div className="about-updates__actions">
            <Button variant="secondary" disabled={checking || support?.canCheck !== true} onClick={() => void check()}>
              {checking ? 'Checking...' : 'Check for updates'}
            </Button>
            {update && update.installable && (
              <Button variant="primary" disabled={installing} onClick={() => void install()}>
                {installing ? 'Installing...' : update.downloaded ? 'Restart and update' : 'Install and restart'}
              </Button>
            )}
            {update && !update.installable && (
              <Button variant="primary" onClick={() => open(LATEST_RELEASE_URL, '[AboutSettings] Failed to open release page:')}>
                {packageManager ? 'Open release notes' : 'View release'}
              </Button>
            )}
          </div>
        </div>
      )}
    </section>
  );
}

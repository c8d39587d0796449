// The update records the backend sends, and what the badge and the About tab
// share of them: the live update state, the install call with its progress
// channel, and the texts of its progress.
import { useEffect, useRef, useState } from 'react';

import { Channel, invoke, listen, unsubscribe } from '../api/core';

export const APP_UPDATE_AVAILABLE_EVENT = 'app-updates://available';
export const SOURCE_REPOSITORY_URL = 'https://github.com/velk-app/velk';
export const LATEST_RELEASE_URL = 'https://github.com/velk-app/velk/releases/latest';

export interface AppUpdateSupportStatus {
  supported: boolean;
  canCheck: boolean;
  platform: string;
  arch: string;
  channel: string;
  bundleType: string | null;
  reason: string | null;
}

export interface AppUpdateInfo {
  currentVersion: string;
  version: string;
  date: string | null;
  body: string | null;
  installable: boolean;
  downloaded: boolean;
}

export interface AppUpdateLastCheck {
  checkedAt: string;
  update: AppUpdateInfo | null;
  error: string | null;
}

export interface AppUpdateStatus {
  support: AppUpdateSupportStatus;
  lastCheck: AppUpdateLastCheck | null;
}

export interface AppUpdateCheckResult {
  support: AppUpdateSupportStatus;
  lastCheck: AppUpdateLastCheck;
}

export interface AppUpdateAvailableEvent {
  update: AppUpdateInfo;
}

export type AppUpdateInstallEvent =
  | { type: 'started' }
  | { type: 'progress'; downloaded: number; total: number | null }
  | { type: 'downloadFinished' }
  | { type: 'installing' };

export function stringErrorOr(error: unknown, fallback: string): string {
  return typeof error === 'string' ? error : fallback;
}

export function formatMegabytes(bytes: number): string {
  if (!Number.isFinite(bytes) || !(bytes > 0)) return '0 MB';
  const exact = bytes / 1048576;
  let shown = Math.floor(exact * 10 + 0.5) / 10;
  if (exact < 1) shown = Math.max(shown, 0.1);
  return `${String(shown)} MB`;
}

export function describeInstallEvent(event: AppUpdateInstallEvent): string {
  switch (event.type) {
    case 'started':
      return 'Starting download...';
    case 'progress': {
      const done = formatMegabytes(event.downloaded);
      return event.total ? `${done} of ${formatMegabytes(event.total)}` : done;
    }
    case 'downloadFinished':
      return 'Download complete.';
    case 'installing':
      return 'Installing update...';
    default:
      return '';
  }
}

// Resolves when the backend answers (which, on success, it normally does not:
// the application restarts first); rejects with the backend's text.
export async function installAppUpdate(onMessage: (event: AppUpdateInstallEvent) => void): Promise<void> {
  const onEvent = new Channel<AppUpdateInstallEvent>(onMessage);
  await invoke('install_app_update', { onEvent });
}

// The downloaded state of a version survives a later report of that same
// version without it; a report of another version always replaces.
function mergeUpdate(current: AppUpdateInfo | null, next: AppUpdateInfo): AppUpdateInfo {
  if (current && current.version === next.version && current.downloaded && !next.downloaded) return current;
  return next;
}

export function useAvailableAppUpdate(): { update: AppUpdateInfo | null; support: AppUpdateSupportStatus | null } {
  const [update, setUpdate] = useState<AppUpdateInfo | null>(null);
  const [support, setSupport] = useState<AppUpdateSupportStatus | null>(null);
  const mounted = useRef(true);

  useEffect(() => {
    mounted.current = true;
    invoke<AppUpdateStatus>('get_app_update_status').then(
      (status) => {
        if (!mounted.current) return;
        setSupport(status.support);
        const found = status.lastCheck?.update;
        if (found) setUpdate((current) => current ?? found);
      },
      (error) => console.error('[useAvailableAppUpdate] Failed to read update status:', error),
    );
    const pending = listen<AppUpdateAvailableEvent>(APP_UPDATE_AVAILABLE_EVENT, (message) => {
      const next = message.payload?.update;
      if (!mounted.current || !next) return;
      setUpdate((current) => mergeUpdate(current, next));
    });
    return () => {
      mounted.current = false;
      unsubscribe(pending);
    };
  }, []);

  return { update, support };
}

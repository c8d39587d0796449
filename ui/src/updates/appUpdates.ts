// What the badge and the About tab share of the update records: the live
// update state and the texts of the install's progress. The records and the
// calls themselves are the api's.
import { useEffect, useRef, useState } from 'react';

import { listen, unsubscribe } from '../api/core';
import {
  type AppUpdateInfo,
  type AppUpdateInstallEvent,
  type AppUpdateSupportStatus,
  getAppUpdateStatus,
} from '../api/updates';

export const APP_UPDATE_AVAILABLE_EVENT = 'app-updates://available';
export const SOURCE_REPOSITORY_URL = 'https://github.com/velk-app/velk';
export const LATEST_RELEASE_URL = 'https://github.com/velk-app/velk/releases/latest';

export type {
  AppUpdateAvailableEvent,
  AppUpdateCheckResult,
  AppUpdateInfo,
  AppUpdateInstallEvent,
  AppUpdateLastCheck,
  AppUpdateStatus,
  AppUpdateSupportStatus,
} from '../api/updates';
export { installAppUpdate } from '../api/updates';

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
    getAppUpdateStatus().then(
      (status) => {
        if (!mounted.current) return;
        setSupport(status.support);
        const found = status.lastCheck?.update;
        if (found) setUpdate((current) => current ?? found);
      },
      (error) => console.error('[useAvailableAppUpdate] Failed to read update status:', error),
    );
    const pending = listen(APP_UPDATE_AVAILABLE_EVENT, (message) => {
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

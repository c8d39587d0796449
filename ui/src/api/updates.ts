// The application's own updates: what this install may do about them, the
// last check, the check itself and the install with its progress channel.
import { Channel, invoke } from './core';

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

export const appVersionDetail = () => invoke<string>('app_version_detail');

export const getAppUpdateStatus = () => invoke<AppUpdateStatus>('get_app_update_status');

export const checkForAppUpdate = () => invoke<AppUpdateCheckResult>('check_for_app_update');

// Resolves when the backend answers (which, on success, it normally does not:
// the application restarts first); rejects with the backend's text.
export async function installAppUpdate(onMessage: (event: AppUpdateInstallEvent) => void): Promise<void> {
  const onEvent = new Channel<AppUpdateInstallEvent>(onMessage);
  await invoke('install_app_update', { onEvent });
}

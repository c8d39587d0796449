// The update prompts: the progress texts, the About tab's status line and
// actions, and the top bar's badge, through the shell's real bridge.
import { act, fireEvent, render, screen } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';

import { AboutSettings } from '../src/updates/AboutSettings';
import {
  type AppUpdateInfo,
  type AppUpdateInstallEvent,
  type AppUpdateSupportStatus,
  describeInstallEvent,
  formatMegabytes,
  LATEST_RELEASE_URL,
} from '../src/updates/appUpdates';
import { UpdateAvailableBadge } from '../src/updates/UpdateAvailableBadge';
import { flush, installFakeShell } from './fakeShell';

const shell = installFakeShell();

const settle = async () => {
  await act(flush);
  await act(flush);
};

const support = (over: Partial<AppUpdateSupportStatus> = {}): AppUpdateSupportStatus => ({
  supported: false,
  canCheck: false,
  platform: 'linux',
  arch: 'x86_64',
  channel: 'package_manager',
  bundleType: null,
  reason: 'This Linux install is not managed by a VELK self-updater bundle.',
  ...over,
});

const linuxPkg = support({
  canCheck: true,
  channel: 'linux_pkg',
  bundleType: 'deb',
  reason: 'This Linux install should be updated by its package manager.',
});
const selfUpdating = support({ supported: true, channel: 'package_manager', bundleType: 'appimage', reason: null });

const release = (over: Partial<AppUpdateInfo> = {}): AppUpdateInfo => ({
  currentVersion: '26.8.14',
  version: '26.9.0',
  date: null,
  body: null,
  installable: false,
  downloaded: false,
  ...over,
});

const checked = (update: AppUpdateInfo | null, error: string | null = null) => ({
  checkedAt: '2026-12-16T10:00:00+00:00',
  update,
  error,
});

const statusLine = () => screen.getByRole('status').textContent;

// The channel of the last install call, fed as the backend would.
function installChannel() {
  const calls = shell.callsOf('install_app_update');
  const id = (calls[calls.length - 1].onEvent as { __velkChannel: number }).__velkChannel;
  let seq = 0;
  return (...messages: AppUpdateInstallEvent[]) =>
    act(() => shell.channelBatch(messages.map((m) => ({ c: id, i: seq++, m }))));
}

beforeEach(() => {
  shell.reset();
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

describe('install progress texts', () => {
  it.each([
    [0, '0 MB'],
    [-5, '0 MB'],
    [Number.NaN, '0 MB'],
    [1000, '0.1 MB'],
    [1048576, '1 MB'],
    [1572864, '1.5 MB'],
    [1048576 * 2.25, '2.3 MB'],
    [1048576 * 0.96, '1 MB'],
  ])('formatMegabytes(%s) is %s', (bytes, text) => {
    expect(formatMegabytes(bytes)).toBe(text);
  });

  it('describes each message, the total only when it is known and not zero', () => {
    expect(describeInstallEvent({ type: 'started' })).toBe('Starting download...');
    expect(describeInstallEvent({ type: 'progress', downloaded: 1572864, total: null })).toBe('1.5 MB');
    expect(describeInstallEvent({ type: 'progress', downloaded: 1572864, total: 0 })).toBe('1.5 MB');
    expect(describeInstallEvent({ type: 'progress', downloaded: 1572864, total: 3145728 })).toBe('1.5 MB of 3 MB');
    expect(describeInstallEvent({ type: 'downloadFinished' })).toBe('Download complete.');
    expect(describeInstallEvent({ type: 'installing' })).toBe('Installing update...');
    expect(describeInstallEvent({ type: 'other' } as unknown as AppUpdateInstallEvent)).toBe('');
  });
});

describe('the About tab', () => {
  it('shows the version and the last check: none yet, up to date, or its error', async () => {
    shell.answer('app_version_detail', '26.8.14').answer('get_app_update_status', { support: linuxPkg, lastCheck: null });
    const first = render(<AboutSettings />);
    await settle();
    expect(screen.getByRole('img', { name: 'VELK logo' })).toBeTruthy();
    expect(screen.getByText('v26.8.14')).toBeTruthy();
    expect(statusLine()).toBe('Not checked yet.');
    expect(screen.getByText('Notify only')).toBeTruthy();
    expect(screen.getByText('This Linux install should be updated by its package manager.')).toBeTruthy();
    first.unmount();

    for (const [lastCheck, line] of [
      [checked(null), 'VELK is up to date.'],
      [checked(null, 'Release manifest request failed with status 404 Not Found.'), 'Release manifest request failed with status 404 Not Found.'],
    ] as const) {
      shell.answer('get_app_update_status', { support: linuxPkg, lastCheck });
      const view = render(<AboutSettings />);
      await settle();
      expect(statusLine()).toBe(line);
      view.unmount();
    }
  });

  it('hides the updates panel where nothing can be checked, and shows it with the error when the status fails', async () => {
    shell.answer('app_version_detail', '26.8.14').answer('get_app_update_status', { support: support(), lastCheck: null });
    const view = render(<AboutSettings />);
    await settle();
    expect(screen.queryByRole('region', { name: 'Updates' })).toBeNull();
    view.unmount();

    shell.fail('get_app_update_status', 'status exploded');
    render(<AboutSettings />);
    await settle();
    expect(screen.getByRole('region', { name: 'Updates' })).toBeTruthy();
    expect(screen.getByText('Checking')).toBeTruthy();
    expect(screen.getByText('Checking update support...')).toBeTruthy();
    expect(screen.getByText('status exploded')).toBeTruthy();
  });

  it('a check that finds a package-manager release offers the release notes page', async () => {
    shell
      .answer('app_version_detail', '26.8.14')
      .answer('get_app_update_status', { support: linuxPkg, lastCheck: null })
      .answer('check_for_app_update', { support: linuxPkg, lastCheck: checked(release()) })
      .answer('plugin:opener|open_url', null);
    render(<AboutSettings />);
    await settle();
    fireEvent.click(screen.getByRole('button', { name: 'Check for updates' }));
    expect(screen.getByRole('button', { name: 'Checking...' }).hasAttribute('disabled')).toBe(true);
    await settle();
    expect(statusLine()).toBe('VELK v26.9.0 is available. Use your package manager to install it.');
    fireEvent.click(screen.getByRole('button', { name: 'Open release notes' }));
    await settle();
    expect(shell.callsOf('plugin:opener|open_url')).toEqual([{ url: LATEST_RELEASE_URL }]);
    expect(screen.queryByRole('button', { name: 'Install and restart' })).toBeNull();
  });

  it('a failed check shows the backend text, or the fallback for a non-text rejection', async () => {
    shell.answer('app_version_detail', '26.8.14').answer('get_app_update_status', { support: linuxPkg, lastCheck: null });
    shell.fail('check_for_app_update', 'lock broken');
    render(<AboutSettings />);
    await settle();
    fireEvent.click(screen.getByRole('button', { name: 'Check for updates' }));
    await settle();
    expect(screen.getByText('lock broken')).toBeTruthy();
    shell.fail('check_for_app_update', { code: 1 });
    fireEvent.click(screen.getByRole('button', { name: 'Check for updates' }));
    await settle();
    expect(screen.getByText('Failed to check for updates.')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Check for updates' }).hasAttribute('disabled')).toBe(false);
  });

  it('installs with live progress, and on failure shows the error and returns to the update line', async () => {
    let reject: (error: unknown) => void = () => {};
    shell
      .answer('app_version_detail', '26.8.14')
      .answer('get_app_update_status', { support: selfUpdating, lastCheck: checked(release({ installable: true })) })
      .answer('install_app_update', () => new Promise((_, no) => (reject = no)));
    render(<AboutSettings />);
    await settle();
    expect(screen.getByText('Available')).toBeTruthy();
    expect(screen.getByText('linux appimage')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Install and restart' }));
    expect(statusLine()).toBe('Starting download...');
    expect(screen.getByRole('button', { name: 'Installing...' }).hasAttribute('disabled')).toBe(true);
    await settle();
    const send = installChannel();
    await send({ type: 'started' }, { type: 'progress', downloaded: 1572864, total: 3145728 });
    expect(statusLine()).toBe('1.5 MB of 3 MB');
    await send({ type: 'downloadFinished' });
    expect(statusLine()).toBe('Download complete.');
    await send({ type: 'installing' });
    expect(statusLine()).toBe('Installing update...');
    await act(async () => reject('Failed to install VELK v26.9.0: disk full'));
    await settle();
    expect(screen.getByText('Failed to install VELK v26.9.0: disk full')).toBeTruthy();
    expect(statusLine()).toBe('VELK v26.9.0 is available.');
    expect(screen.getByRole('button', { name: 'Install and restart' })).toBeTruthy();
  });
});

describe('the update badge', () => {
  const pill = () => screen.queryByRole('button', { name: /^Update available: / });
  const action = () => screen.queryByRole('button', { name: /Restart|Install failed/ });

  it('shows nothing without an update, whatever the support, then follows the status and the events', async () => {
    shell.answer('get_app_update_status', { support: selfUpdating, lastCheck: checked(null) });
    render(<UpdateAvailableBadge />);
    await settle();
    expect(pill()).toBeNull();

    await act(async () => shell.emit('app-updates://available', { update: release({ installable: true, downloaded: true }) }));
    expect(pill()!.textContent).toBe('Update available · v26.9.0');
    expect(pill()!.getAttribute('title')).toBe('VELK v26.9.0 is downloaded — restart to install it');
    expect(action()!.textContent).toBe('Restart to install');

    // A later report of the same version without the package keeps it.
    await act(async () => shell.emit('app-updates://available', { update: release({ installable: true }) }));
    expect(action()!.textContent).toBe('Restart to install');

    // Another version replaces it, downloaded or not.
    await act(async () => shell.emit('app-updates://available', { update: release({ version: '26.10.0' }) }));
    expect(pill()!.getAttribute('title')).toBe('VELK v26.10.0 is available — click for details');
    expect(action()).toBeNull();
  });

  it('the pill opens the About tab; a failed restart offers a retry until another version arrives', async () => {
    shell
      .answer('get_app_update_status', { support: selfUpdating, lastCheck: checked(release({ installable: true, downloaded: true })) })
      .fail('install_app_update', 'No update is available.');
    const opened = vi.fn();
    window.addEventListener('open-global-settings', opened);
    render(<UpdateAvailableBadge />);
    await settle();
    fireEvent.click(pill()!);
    expect((opened.mock.calls[0][0] as CustomEvent).detail).toEqual({ tab: 'about' });
    window.removeEventListener('open-global-settings', opened);

    fireEvent.click(action()!);
    expect(action()!.textContent).toBe('Restarting...');
    await settle();
    expect(action()!.textContent).toBe('Install failed - retry');
    expect(action()!.getAttribute('title')).toBe('No update is available.');
    expect(screen.getByRole('alert').textContent).toBe('No update is available.');

    shell.fail('install_app_update', { not: 'text' });
    fireEvent.click(action()!);
    await settle();
    expect(screen.getByRole('alert').textContent).toBe('Could not install the update.');

    await act(async () =>
      shell.emit('app-updates://available', { update: release({ version: '26.9.1', installable: true, downloaded: true }) }),
    );
    expect(action()!.textContent).toBe('Restart to install');
    expect(screen.queryByRole('alert')).toBeNull();
  });
});

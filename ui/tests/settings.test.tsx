// The settings dialog, its Appearance and Applications tabs, through the
// shell's real bridge.
import { act, fireEvent, render, screen } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';

import { ConfirmDialog } from '../src/dialogs/ConfirmDialog';
import { SettingsModal } from '../src/dialogs/SettingsModal';
import { flush, installFakeShell } from './fakeShell';

const shell = installFakeShell();

const settle = async () => {
  await act(flush);
  await act(flush);
};

const activeTab = () => document.querySelector('.settings-sidebar__tab.is-active')?.textContent;

const unset = { editor: null, editorCustomCommand: null, terminal: null, terminalCustomCommand: null };

beforeEach(() => {
  shell.reset();
  window.matchMedia = vi.fn().mockReturnValue({ matches: false, addEventListener() {} });
  shell
    .answer('provider_connection_list', [])
    .answer('provider_connection_list_available', [])
    .answer('provider_catalog_list', []);
});

describe('the settings dialog', () => {
  it('starts every opening on the requested tab and follows a new request while open', async () => {
    const onClose = vi.fn();
    const view = render(<SettingsModal isOpen initialTab="about" onClose={onClose} />);
    await settle();
    expect(Array.from(document.querySelectorAll('.settings-sidebar__tab')).map((t) => t.textContent)).toEqual([
      'AI Provider',
      'Skills',
      'MCP Servers',
      'Applications',
      'Appearance',
      'About',
    ]);
    expect(activeTab()).toBe('About');
    fireEvent.click(screen.getByRole('button', { name: 'Appearance' }));
    expect(activeTab()).toBe('Appearance');

    view.rerender(<SettingsModal isOpen={false} initialTab="about" onClose={onClose} />);
    expect(screen.queryByRole('dialog')).toBeNull();
    view.rerender(<SettingsModal isOpen initialTab="skills" onClose={onClose} />);
    expect(activeTab()).toBe('Skills');
    view.rerender(<SettingsModal isOpen initialTab="appearance" onClose={onClose} />);
    expect(activeTab()).toBe('Appearance');
    // Reopening on the same tab after choosing another starts there again.
    fireEvent.click(screen.getByRole('button', { name: 'Skills' }));
    view.rerender(<SettingsModal isOpen={false} initialTab="appearance" onClose={onClose} />);
    view.rerender(<SettingsModal isOpen initialTab="appearance" onClose={onClose} />);
    expect(activeTab()).toBe('Appearance');
  });

  it('Escape, the close button and the backdrop close it; the page behind does not scroll meanwhile', async () => {
    document.body.style.overflow = 'auto';
    const onClose = vi.fn();
    const view = render(<SettingsModal isOpen initialTab="appearance" onClose={onClose} />);
    expect(document.body.style.overflow).toBe('hidden');
    fireEvent.keyDown(document, { key: 'Escape' });
    fireEvent.click(screen.getByTitle('Close'));
    fireEvent.mouseDown(document.querySelector('.settings-backdrop')!);
    fireEvent.mouseDown(screen.getByRole('dialog'));
    expect(onClose).toHaveBeenCalledTimes(3);
    view.rerender(<SettingsModal isOpen={false} initialTab="appearance" onClose={onClose} />);
    expect(document.body.style.overflow).toBe('auto');
  });

  it('Appearance applies and stores the theme at once, without closing', async () => {
    window.localStorage.setItem('velk.theme', 'light');
    render(<SettingsModal isOpen initialTab="appearance" onClose={() => {}} />);
    expect(screen.getByRole('radio', { name: /Light/ }).getAttribute('aria-checked')).toBe('true');
    fireEvent.click(screen.getByRole('radio', { name: /Dark/ }));
    expect(document.documentElement.getAttribute('data-theme')).toBe('dark');
    expect(window.localStorage.getItem('velk.theme')).toBe('dark');
    expect(screen.getByRole('radio', { name: /Dark/ }).getAttribute('aria-checked')).toBe('true');
    expect(screen.getByRole('dialog')).toBeTruthy();
  });
});

describe('the Applications tab', () => {
  const openTab = async () => {
    render(<SettingsModal isOpen initialTab="applications" onClose={() => {}} />);
    await settle();
  };

  it('offers the detected apps and sends the whole record on every change, keystrokes included', async () => {
    shell
      .answer('system_apps_detect', {
        editors: [{ id: 'vscode', name: 'Visual Studio Code' }],
        terminals: [{ id: 'kitty', name: 'kitty' }],
        systemEditorName: 'TextEditor',
      })
      .answer('get_system_apps_settings', { ...unset, terminal: 'kitty' })
      .answer('set_system_apps_settings', null);
    render(<SettingsModal isOpen initialTab="applications" onClose={() => {}} />);
    expect(screen.getByText('Detecting applications…')).toBeTruthy();
    await settle();

    const editor = screen.getByLabelText('Editor') as HTMLSelectElement;
    const terminal = screen.getByLabelText('Terminal') as HTMLSelectElement;
    expect(Array.from(editor.options).map((o) => [o.value, o.text])).toEqual([
      ['system', 'System default (TextEditor)'],
      ['vscode', 'Visual Studio Code'],
      ['custom', 'Custom…'],
    ]);
    expect(editor.value).toBe('system');
    expect(terminal.value).toBe('kitty');
    expect(screen.queryByText(/No known editors/)).toBeNull();

    // "Custom…" is stored before anything is typed; then every character.
    fireEvent.change(editor, { target: { value: 'custom' } });
    const command = screen.getByPlaceholderText('e.g. code --goto {path}');
    fireEvent.change(command, { target: { value: 'z' } });
    fireEvent.change(command, { target: { value: 'ze' } });
    fireEvent.change(terminal, { target: { value: 'auto' } });
    fireEvent.change(editor, { target: { value: 'system' } });
    expect(shell.callsOf('set_system_apps_settings').map((a) => a.settings)).toEqual([
      { ...unset, terminal: 'kitty', editor: 'custom' },
      { ...unset, terminal: 'kitty', editor: 'custom', editorCustomCommand: 'z' },
      { ...unset, terminal: 'kitty', editor: 'custom', editorCustomCommand: 'ze' },
      { ...unset, editor: 'custom', editorCustomCommand: 'ze' },
      { ...unset, editorCustomCommand: 'ze' },
    ]);
    expect(screen.queryByPlaceholderText('e.g. code --goto {path}')).toBeNull();
  });

  it('says so when nothing was detected, and names no system editor it does not know', async () => {
    shell
      .answer('system_apps_detect', { editors: [], terminals: [], systemEditorName: null })
      .answer('get_system_apps_settings', { ...unset, terminal: 'custom', terminalCustomCommand: 'foot -D {dir}' });
    await openTab();
    expect(screen.getByText(/No known editors or terminals were detected on this system/)).toBeTruthy();
    expect((screen.getByLabelText('Editor') as HTMLSelectElement).options[0].text).toBe('System default');
    expect((screen.getByPlaceholderText('e.g. kitty --directory {dir}') as HTMLInputElement).value).toBe(
      'foot -D {dir}',
    );
  });

  it('a failed load or save replaces the tab with the failure', async () => {
    for (const [failure, shown] of [
      ['Config lock poisoned: boom', 'Config lock poisoned: boom'],
      [{ odd: true }, 'Failed to load applications.'],
    ] as const) {
      shell.reset();
      shell.answer('system_apps_detect', { editors: [], terminals: [], systemEditorName: null });
      shell.fail('get_system_apps_settings', failure);
      const view = render(<SettingsModal isOpen initialTab="applications" onClose={() => {}} />);
      await settle();
      expect(screen.getByRole('alert').textContent).toBe(shown);
      expect(screen.queryByLabelText('Editor')).toBeNull();
      view.unmount();
    }

    shell.reset();
    shell
      .answer('system_apps_detect', { editors: [], terminals: [], systemEditorName: null })
      .answer('get_system_apps_settings', unset)
      .fail('set_system_apps_settings', 'Failed to save settings: disk full');
    await openTab();
    fireEvent.change(screen.getByLabelText('Terminal'), { target: { value: 'custom' } });
    await settle();
    expect(screen.getByRole('alert').textContent).toBe('Failed to save settings: disk full');
    expect(screen.queryByLabelText('Terminal')).toBeNull();
  });
});

describe('the confirmation dialog', () => {
  it('focuses cancel first; while busy it ignores Escape and the backdrop and disables both buttons', () => {
    const onCancel = vi.fn();
    const props = { open: true, title: 'Delete?', body: 'Gone for good.', confirmLabel: 'Delete', onConfirm() {}, onCancel };
    const view = render(<ConfirmDialog {...props} />);
    expect(document.activeElement?.textContent).toBe('Cancel');
    view.rerender(<ConfirmDialog {...props} busy />);
    fireEvent.keyDown(window, { key: 'Escape' });
    fireEvent.mouseDown(document.querySelector('.dialog-backdrop')!);
    expect(onCancel).not.toHaveBeenCalled();
    const buttons = screen.getAllByRole('button') as HTMLButtonElement[];
    expect(buttons.map((b) => [b.textContent, b.disabled])).toEqual([
      ['Cancel', true],
      ['Working…', true],
    ]);
    view.rerender(<ConfirmDialog {...props} />);
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(onCancel).toHaveBeenCalledTimes(1);
  });
});

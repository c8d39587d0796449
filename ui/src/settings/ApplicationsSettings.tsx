// The Applications tab: which editor and terminal emulator the "open in…"
// actions start. Every change is sent whole at once, without waiting.
import { useEffect, useState } from 'react';

import { getSystemAppsSettings, setSystemAppsSettings, systemAppsDetect } from '../api/commands';
import type { SystemAppsConfig, SystemAppsStatus } from '../api/types';
import { Select } from '../components/Select';

type Loaded = { status: SystemAppsStatus; settings: SystemAppsConfig };

const failureText = (error: unknown, fallback: string) => (typeof error === 'string' ? error : fallback);

export function ApplicationsSettings() {
  const [loaded, setLoaded] = useState<Loaded | null>(null);
  const [failure, setFailure] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    Promise.all([systemAppsDetect(), getSystemAppsSettings()]).then(
      ([status, settings]) => {
        if (live) setLoaded({ status, settings });
      },
      (error) => {
        if (live) setFailure(failureText(error, 'Failed to load applications.'));
      },
    );
    return () => {
      live = false;
    };
  }, []);

  if (failure !== null) {
    return (
      <section className="settings-tab">
        <div className="banner banner--error" role="alert">
          {failure}
        </div>
      </section>
    );
  }
  if (!loaded) {
    return (
      <section className="settings-tab">
        <p className="settings-loading">
          <span className="settings-spinner" aria-hidden="true" />
          Detecting applications…
        </p>
      </section>
    );
  }

  const { status, settings } = loaded;
  const change = (patch: Partial<SystemAppsConfig>) => {
    const next = { ...settings, ...patch };
    setLoaded({ status, settings: next });
    setSystemAppsSettings(next).catch((error) => setFailure(failureText(error, 'Failed to save.')));
  };
  const editors = status.editors ?? [];
  const terminals = status.terminals ?? [];

  return (
    <section className="settings-tab">
      <header className="settings-tab__header">
        <h3>Applications</h3>
        <p>Used by the “open in…” actions on workspace artifacts. Detected from the apps installed on this system.</p>
      </header>
      {editors.length === 0 && terminals.length === 0 && (
        <p className="settings-note">
          No known editors or terminals were detected on this system. Install one (e.g. VS Code or Windows Terminal)
          and reopen Settings, or pick “Custom…” below to point at any command.
        </p>
      )}
      <div className="settings-row">
        <div className="settings-row__text">
          <label htmlFor="settings-editor">Editor</label>
          <p>Opens artifact files and workspace folders.</p>
        </div>
        <div className="settings-row__control">
          <Select
            id="settings-editor"
            wrapperClassName="settings-select"
            value={settings.editor ?? 'system'}
            onChange={(event) => change({ editor: event.target.value === 'system' ? null : event.target.value })}
          >
            <option value="system">
              {status.systemEditorName ? `System default (${status.systemEditorName})` : 'System default'}
            </option>
            {editors.map((entry) => (
              <option key={entry.id} value={entry.id}>
                {entry.name}
              </option>
            ))}
            <option value="custom">Custom…</option>
          </Select>
          {settings.editor === 'custom' && (
            <input
              className="settings-input settings-input--mono"
              aria-label="Custom editor command"
              placeholder="e.g. code --goto {path}"
              spellCheck={false}
              value={settings.editorCustomCommand ?? ''}
              onChange={(event) => change({ editorCustomCommand: event.target.value })}
            />
          )}
        </div>
      </div>
      <div className="settings-row">
        <div className="settings-row__text">
          <label htmlFor="settings-terminal">Terminal</label>
          <p>Opens at the workspace folder.</p>
        </div>
        <div className="settings-row__control">
          <Select
            id="settings-terminal"
            wrapperClassName="settings-select"
            value={settings.terminal ?? 'auto'}
            onChange={(event) => change({ terminal: event.target.value === 'auto' ? null : event.target.value })}
          >
            <option value="auto">Automatic</option>
            {terminals.map((entry) => (
              <option key={entry.id} value={entry.id}>
                {entry.name}
              </option>
            ))}
            <option value="custom">Custom…</option>
          </Select>
          {settings.terminal === 'custom' && (
            <input
              className="settings-input settings-input--mono"
              aria-label="Custom terminal command"
              placeholder="e.g. kitty --directory {dir}"
              spellCheck={false}
              value={settings.terminalCustomCommand ?? ''}
              onChange={(event) => change({ terminalCustomCommand: event.target.value })}
            />
          )}
        </div>
      </div>
    </section>
  );
}

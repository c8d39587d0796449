// The global settings dialog. For now it holds the appearance choice; the
// provider, MCP, skills and applications tabs join it with their screens.
import { useState } from 'react';

import { readThemePreference, setThemePreference, type ThemePreference } from '../theme';
import { Dialog } from './Dialog';

const THEMES: { value: ThemePreference; label: string }[] = [
  { value: 'light', label: 'Light' },
  { value: 'dark', label: 'Deep Space' },
  { value: 'system', label: 'System' },
];

export function ThemeSwitch() {
  const [preference, setPreference] = useState<ThemePreference>(readThemePreference);
  return (
    <div className="theme-switch" role="radiogroup" aria-label="Theme">
      {THEMES.map((theme) => (
        <button
          key={theme.value}
          type="button"
          role="radio"
          aria-checked={preference === theme.value}
          data-theme-choice={theme.value}
          className={preference === theme.value ? 'theme-switch__option is-selected' : 'theme-switch__option'}
          onClick={() => {
            setThemePreference(theme.value);
            setPreference(theme.value);
          }}
        >
          {theme.label}
        </button>
      ))}
    </div>
  );
}

interface SettingsModalProps {
  isOpen: boolean;
  initialTab?: string;
  providerAction?: string | null;
  onClose(): void;
}

export function SettingsModal({ isOpen, onClose }: SettingsModalProps) {
  return (
    <Dialog
      open={isOpen}
      title="Settings"
      onClose={onClose}
      className="dialog--settings"
      footer={
        <button type="button" className="button" onClick={onClose}>
          Close
        </button>
      }
    >
      <section className="settings-section">
        <h3>Appearance</h3>
        <ThemeSwitch />
      </section>
    </Dialog>
  );
}

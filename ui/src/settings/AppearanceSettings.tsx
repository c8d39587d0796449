// The Appearance tab: the colour theme, applied the moment it is chosen.
import { useState } from 'react';

import { rovingKeyDown } from '../components/useRovingFocus';
import { readThemePreference, setThemePreference, type ThemePreference } from '../theme';

const CHOICES: { value: ThemePreference; label: string; description: string }[] = [
  { value: 'light', label: 'Light', description: 'Always use the light theme.' },
  { value: 'dark', label: 'Dark', description: 'Always use the dark “Deep Space” theme.' },
  { value: 'system', label: 'System', description: 'Follow your operating system setting.' },
];

export function AppearanceSettings() {
  const [preference, setPreference] = useState<ThemePreference>(readThemePreference);
  const choose = (value: ThemePreference) => {
    setThemePreference(value);
    setPreference(value);
  };
  return (
    <section className="settings-tab">
      <header className="settings-tab__header">
        <h3>Appearance</h3>
        <p>Choose how velk looks. Applies instantly.</p>
      </header>
      <div
        className="theme-choices"
        role="radiogroup"
        aria-label="Theme"
        onKeyDown={(event) => rovingKeyDown(event, '[role="radio"]', 'both', (item) => choose(item.dataset.themeChoice as ThemePreference))}
      >
        {CHOICES.map((choice) => (
          <button
            key={choice.value}
            type="button"
            role="radio"
            aria-checked={preference === choice.value}
            tabIndex={preference === choice.value ? 0 : -1}
            data-theme-choice={choice.value}
            className={preference === choice.value ? 'theme-choice is-selected' : 'theme-choice'}
            onClick={() => choose(choice.value)}
          >
            <span className={`theme-choice__swatch theme-choice__swatch--${choice.value}`} aria-hidden="true" />
            <span className="theme-choice__label">{choice.label}</span>
            <span className="theme-choice__description">{choice.description}</span>
          </button>
        ))}
      </div>
    </section>
  );
}

// The Appearance tab: the colour theme, applied the moment it is chosen.
import { useState } from 'react';

import { readThemePreference, setThemePreference, type ThemePreference } from '../theme';

const CHOICES: { value: ThemePreference; label: string; description: string }[] = [
  { value: 'light', label: 'Light', description: 'Always use the light theme.' },
  { value: 'dark', label: 'Dark', description: 'Always use the dark “Deep Space” theme.' },
  { value: 'system', label: 'System', description: 'Follow your operating system setting.' },
];

export function AppearanceSettings() {
  const [preference, setPreference] = useState<ThemePreference>(readThemePreference);
  return (
    <section className="settings-tab">
      <header className="settings-tab__header">
        <h3>Appearance</h3>
        <p>Choose how velk looks. Applies instantly.</p>
      </header>
      <div className="theme-choices" role="radiogroup" aria-label="Theme">
        {CHOICES.map((choice) => (
          <button
            key={choice.value}
            type="button"
            role="radio"
            aria-checked={preference === choice.value}
            data-theme-choice={choice.value}
            className={preference === choice.value ? 'theme-choice is-selected' : 'theme-choice'}
            onClick={() => {
              setThemePreference(choice.value);
              setPreference(choice.value);
            }}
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

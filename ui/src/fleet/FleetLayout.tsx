// The frame of the fleet pages: the top bar over the matched page. The rail,
// counters and fleet actions come with the fleet screens; until then the
// top bar carries the theme choice.
import { useState } from 'react';
import { Outlet } from 'react-router';

import { readThemePreference, setThemePreference, type ThemePreference } from '../theme';
import './FleetLayout.css';

const THEMES: { value: ThemePreference; label: string }[] = [
  { value: 'light', label: 'Light' },
  { value: 'dark', label: 'Deep Space' },
  { value: 'system', label: 'System' },
];

function ThemeSwitch() {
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

export function FleetLayout() {
  return (
    <div className="fleet-layout">
      <header className="fleet-topbar">
        <img src="/icon.svg" alt="Velk" className="fleet-topbar__icon" />
        <span className="fleet-topbar__name">VELK</span>
        <span className="fleet-topbar__spacer" />
        <ThemeSwitch />
      </header>
      <main className="fleet-content">
        <Outlet />
      </main>
    </div>
  );
}

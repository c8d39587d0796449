import { beforeEach, describe, expect, it, vi } from 'vitest';

import {
  initTheme,
  readThemePreference,
  resetThemeListenerForTests,
  setThemePreference,
} from '../src/theme';

// A system colour scheme the test can switch while the UI runs.
function fakeColourScheme(dark: boolean, legacy = false) {
  const listeners: (() => void)[] = [];
  const query = {
    get matches() {
      return dark;
    },
    ...(legacy
      ? { addListener: (fn: () => void) => listeners.push(fn) }
      : { addEventListener: (_: string, fn: () => void) => listeners.push(fn) }),
  };
  window.matchMedia = vi.fn().mockReturnValue(query);
  return {
    switchTo(next: boolean) {
      dark = next;
      listeners.forEach((fn) => fn());
    },
    listeners,
  };
}

const theme = () => document.documentElement.getAttribute('data-theme');

beforeEach(() => {
  resetThemeListenerForTests();
  document.documentElement.removeAttribute('data-theme');
});

describe('theme preference', () => {
  it.each([
    [null, 'system'],
    ['light', 'light'],
    ['dark', 'dark'],
    ['system', 'system'],
    ['Dark', 'system'],
    ['auto', 'system'],
  ])('stored %s reads as %s', (stored, expected) => {
    if (stored !== null) window.localStorage.setItem('velk.theme', stored);
    expect(readThemePreference()).toBe(expected);
  });

  it('follows the system while the preference is system, and only then', () => {
    const system = fakeColourScheme(false);
    initTheme();
    expect(theme()).toBe('light');
    system.switchTo(true);
    expect(theme()).toBe('dark');
    setThemePreference('light');
    system.switchTo(false);
    system.switchTo(true);
    expect(theme()).toBe('light');
    expect(window.localStorage.getItem('velk.theme')).toBe('light');
  });

  it('subscribes once, with the legacy listener where that is all there is', () => {
    const system = fakeColourScheme(true, true);
    initTheme();
    initTheme();
    expect(system.listeners).toHaveLength(1);
    expect(theme()).toBe('dark');
  });

  it('without matchMedia, system is light', () => {
    (window as { matchMedia?: unknown }).matchMedia = undefined;
    initTheme();
    expect(theme()).toBe('light');
  });

  it('storage that throws never breaks the theme', () => {
    fakeColourScheme(false);
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new Error('SecurityError');
    });
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('QuotaExceededError');
    });
    expect(readThemePreference()).toBe('system');
    expect(() => setThemePreference('dark')).not.toThrow();
    expect(theme()).toBe('dark');
  });
});

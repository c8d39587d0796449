// The UI's own layering, read from its sources: backend calls go through
// api/ alone, and a screen changes a store only through the actions of the
// store modules, never through the store's own changes.
import { readdirSync, readFileSync } from 'node:fs';
import { join, relative, resolve } from 'node:path';
import { describe, expect, it } from 'vitest';

import * as activeRuns from '../src/stores/activeRunsStore';
import * as assistant from '../src/stores/assistantStore';

const SRC = resolve(__dirname, '../src');

function sources(dir: string): { path: string; text: string }[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const full = join(dir, entry.name);
    if (entry.isDirectory()) return sources(full);
    if (!/\.tsx?$/.test(entry.name)) return [];
    return [{ path: relative(SRC, full), text: readFileSync(full, 'utf8') }];
  });
}

const FILES = sources(SRC);

// Each line of `text` that matches, as "path:line: text".
function hits(path: string, text: string, pattern: RegExp): string[] {
  return text.split('\n').flatMap((line, i) => (pattern.test(line) ? [`${path}:${i + 1}: ${line.trim()}`] : []));
}

// A zustand store is a hook that also carries getState and setState; its
// changes are the functions its state holds.
function storeChanges(modules: Record<string, unknown>[]): string[] {
  const names = new Set<string>();
  for (const module of modules) {
    for (const value of Object.values(module)) {
      if (typeof value !== 'function') continue;
      const store = value as { getState?: () => Record<string, unknown>; setState?: unknown };
      if (typeof store.getState !== 'function' || typeof store.setState !== 'function') continue;
      for (const [name, member] of Object.entries(store.getState())) if (typeof member === 'function') names.add(name);
    }
  }
  return [...names];
}

describe('the sources of the UI', () => {
  it('call the backend only from api/', () => {
    const call = /\binvoke\s*(<[^>]*>)?\s*\(|\bimport\b[^;]*\binvoke\b[^;]*from\s*'[^']*api\/core'/;
    const found = FILES.filter((f) => !f.path.startsWith('api/')).flatMap((f) => hits(f.path, f.text, call));
    expect(found).toEqual([]);
  });

  it('change no store from a screen', () => {
    const changes = storeChanges([assistant, activeRuns]);
    // The stores are found at all, with the changes the event stream uses.
    expect(changes).toEqual(expect.arrayContaining(['addMessage', 'setRunStatus', 'markRunStarted']));
    const write = new RegExp(`\\.\\s*(setState|${changes.join('|')})\\b`);
    const found = FILES.filter((f) => f.path.endsWith('.tsx')).flatMap((f) => hits(f.path, f.text, write));
    expect(found).toEqual([]);
  });
});

// The events the UI listens to against the ones the backend emits, read
// from the backend's sources: an event name is a "scheme://name" string
// literal there, and the assistant event types are the list its event
// codec writes.
import { readdirSync, readFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { describe, expect, it } from 'vitest';

import { ASSISTANT_EVENT_TYPES, BACKEND_EVENT_NAMES } from '../src/api/events';

function backendSources(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const full = join(dir, entry.name);
    if (entry.isDirectory()) return backendSources(full);
    return /\.(h|cpp)$/.test(entry.name) ? [readFileSync(full, 'utf8')] : [];
  });
}

const BACKEND = backendSources(resolve(__dirname, '../../src'));

describe('the backend events the UI knows', () => {
  it('are all emitted by the backend', () => {
    const literals = new Set(BACKEND.flatMap((text) => [...text.matchAll(/"([a-z][a-z-]*:\/\/[a-z][a-z-]*)"/g)].map((m) => m[1])));
    expect(BACKEND_EVENT_NAMES.length).toBeGreaterThan(0);
    expect(BACKEND_EVENT_NAMES.filter((name) => !literals.has(name))).toEqual([]);
  });

  it('include every assistant event type, and no other', () => {
    const codec = BACKEND.map((text) => /Codec<[\w:]*AssistantUiEvent>\s*\{[\s\S]*?types\s*=\s*\{([^}]*)\}/.exec(text))
      .filter((m) => m !== null)
      .map((m) => [...m[1].matchAll(/"([a-z_]+)"/g)].map((t) => t[1]));
    expect(codec).toHaveLength(1);
    expect([...ASSISTANT_EVENT_TYPES].sort()).toEqual([...codec[0]].sort());
  });
});

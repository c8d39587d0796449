import { describe, expect, it } from 'vitest';

import type { WorkspaceListEntry } from '../src/api/types';
import {
  applyAttentionCount,
  fleetCounters,
  parseDraggedArtifact,
  railGroups,
  railRowsToDraw,
  readForkPrompts,
  scheduleLabel,
  showGroupHeadings,
  storeForkPrompt,
  takeForkPrompt,
  workspaceStatus,
} from '../src/fleet/fleetModel';
import { isStopRunShortcut, isUsageLimitError, latestRunOf, scheduleSummary } from '../src/workspace/workspaceModel';

const row = (id: string, extra: Partial<WorkspaceListEntry> = {}): WorkspaceListEntry => ({ id, title: id, ...extra });

describe('attention counts', () => {
  it.each([
    ['a missing payload', { a: 1 }, null, { a: 1 }],
    ['a count that is not a number', { a: 1 }, { workspaceId: 'a', pendingCount: '2' }, { a: 1 }],
    ['no workspace id counts under __null', {}, { workspaceId: null, pendingCount: 2 }, { __null: 2 }],
    ['0 for an absent key', { a: 1 }, { workspaceId: 'b', pendingCount: 0 }, { a: 1 }],
    ['0 removes the key', { a: 1, b: 4 }, { workspaceId: 'b', pendingCount: 0 }, { a: 1 }],
    ['3 sets the key', { a: 1 }, { workspaceId: 'b', pendingCount: 3 }, { a: 1, b: 3 }],
  ])('%s', (_name, map, payload, expected) => {
    expect(applyAttentionCount(map, payload as never)).toEqual(expected);
  });

  it('leaves the map object as it was when nothing changes', () => {
    const map = { a: 2 };
    expect(applyAttentionCount(map, { workspaceId: 'a', pendingCount: 2 })).toBe(map);
    expect(applyAttentionCount(map, { workspaceId: 'x', pendingCount: -1 })).toBe(map);
  });
});

describe('fleet counters and status', () => {
  it('counts with null numbers as 0, run-now markers as running and __null for no row', () => {
    const rows = [
      row('a', { scheduleEnabled: true, runningTaskCount: null }),
      row('b', { attentionTaskCount: 2 }),
      row('c', { runningTaskCount: 1, failedTaskCount: 1 }),
    ];
    expect(fleetCounters(rows, { a: 1 }, { __null: 5 })).toEqual({ total: 3, periodic: 1, running: 2, attention: 1 });
    expect(fleetCounters([], {}, {})).toEqual({ total: 0, periodic: 0, running: 0, attention: 0 });
  });

  it.each([
    [row('a', { failedTaskCount: 1 }), false, true, 'critical'],
    [row('a', { blockedTaskCount: 1 }), true, false, 'attention'],
    [row('a'), true, true, 'attention'],
    [row('a'), true, false, 'running'],
    [row('a', { runningTaskCount: null }), false, false, 'idle'],
  ])('status of %o (running %s, approval %s) is %s', (ws, running, approval, status) => {
    expect(workspaceStatus(ws, running, approval)).toBe(status);
  });
});

describe('rail groups', () => {
  const titles = (groups: ReturnType<typeof railGroups>) => groups.map((g) => [g.key, g.rows.map((r) => r.id)]);

  it('sorts newest first, keeping the backend order among equals, and groups by need', () => {
    const rows = [
      row('old', { updatedAt: 1 }),
      row('tie1', { updatedAt: 5 }),
      row('tie2', { updatedAt: 5, starred: true }),
      row('blocked-star', { updatedAt: 9, starred: true, blockedTaskCount: 1 }),
      row('approval', { updatedAt: null }),
    ];
    const groups = railGroups(rows, '', false, { approval: 1 });
    expect(titles(groups)).toEqual([
      ['attention', ['blocked-star', 'approval']],
      ['starred', ['tie2']],
      ['recent', ['tie1', 'old']],
    ]);
    expect(showGroupHeadings(groups)).toBe(true);
  });

  it('shows headings only when there is more than a plain recent list', () => {
    expect(showGroupHeadings(railGroups([row('a'), row('b')], '', false, {}))).toBe(false);
    expect(showGroupHeadings(railGroups([row('a', { starred: true })], '', false, {}))).toBe(true);
    expect(showGroupHeadings(railGroups([row('a'), row('b', { starred: true })], '', false, {}))).toBe(true);
  });

  it('filters by trimmed lower-cased title only while expanded', () => {
    const rows = [row('a', { title: 'Weekly Report' }), row('b', { title: 'Builds' })];
    expect(titles(railGroups(rows, '  REPORT ', false, {}))).toEqual([['recent', ['a']]]);
    expect(railGroups(rows, ' xyz ', false, {})).toEqual([]);
    expect(titles(railGroups(rows, 'xyz', true, {}))).toEqual([['recent', ['a', 'b']]]);
  });
});

describe('the rail\'s window of rows', () => {
  it.each([
    ['the rows in view, with the overscan', 100, 0, 0, 440, 2, [], [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11]],
    ['scrolled into the middle', 100, 0, 440, 880, 1, [], [9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20]],
    ['a group starting below the view draws nothing', 5, 1000, 0, 440, 2, [], []],
    ['a group scrolled past draws nothing', 5, 0, 1000, 1440, 2, [], []],
    ['a part of a row in view counts', 10, 0, 43, 45, 0, [], [0, 1]],
    ['pinned rows and their neighbours, clipped to the group', 50, 0, 0, 88, 0, [0, 49, 30], [0, 1, 29, 30, 31, 48, 49]],
    ['an empty group', 0, 0, 0, 440, 2, [0], []],
  ])('%s', (_, count, top, from, to, overscan, pinned, expected) => {
    expect(railRowsToDraw(count, top, 44, from, to, overscan, pinned)).toEqual(expected);
  });
});

describe('schedule texts', () => {
  it.each([
    [null, null],
    ['interval', null],
    [{ type: 'interval', intervalMinutes: 15 }, 'every 15m'],
    [{ type: 'interval', intervalMinutes: 0 }, null],
    [{ type: 'interval', intervalMinutes: Number.NaN }, null],
    [{ type: 'cron', expression: '  0 9 * * 1 ' }, 'cron: 0 9 * * 1'],
    [{ type: 'cron', expression: '  ' }, null],
    [{ type: 'other' }, null],
  ])('label of %o is %s', (kind, label) => {
    expect(scheduleLabel(kind)).toBe(label);
  });

  it('summary says paused or periodic, with the label when there is one', () => {
    expect(scheduleSummary({ type: 'interval', intervalMinutes: 5 }, true)).toBe('Paused · every 5m');
    expect(scheduleSummary({ type: 'cron', expression: '', timezone: 'UTC' }, false)).toBe('Periodic');
    expect(scheduleSummary(null, true)).toBe('Paused');
  });
});

describe('pending fork prompts', () => {
  it('stores trimmed prompts, takes each once and survives junk in storage', () => {
    storeForkPrompt('w1', '  write the summary  ');
    storeForkPrompt('w2', '   ');
    storeForkPrompt('', 'x');
    expect(readForkPrompts()).toEqual({ w1: 'write the summary' });
    expect(takeForkPrompt('w1')).toBe('write the summary');
    expect(takeForkPrompt('w1')).toBeNull();

    for (const junk of ['not json', '[1,2]', '"text"']) {
      sessionStorage.setItem('velk.pendingForkPrompts', junk);
      expect(readForkPrompts()).toEqual({});
    }
    sessionStorage.setItem('velk.pendingForkPrompts', JSON.stringify({ a: 'go', b: 3 }));
    expect(readForkPrompts()).toEqual({ a: 'go' });
  });
});

describe('dragged artifacts', () => {
  it('needs all four text fields', () => {
    const good = { workspaceId: 'w', path: 'a.md', kind: 'file', name: 'a.md' };
    expect(parseDraggedArtifact(JSON.stringify(good))).toEqual(good);
    expect(parseDraggedArtifact(JSON.stringify({ ...good, kind: 1 }))).toBeNull();
    expect(parseDraggedArtifact('{oops')).toBeNull();
  });
});

describe('workspace page rules', () => {
  it.each([
    ['Rate Limit reached', true],
    ['You have exceeded your QUOTA', true],
    ["You've hit your daily limit", true],
    ['rate_limit_error', true],
    ['limit exceeded', false],
    ['', false],
  ])('%s is a usage limit: %s', (text, expected) => {
    expect(isUsageLimitError(text)).toBe(expected);
  });

  it('the latest run is the one started last, the first among equals', () => {
    const runs = [
      { id: 'a', sessionId: 's', status: 'completed' as const, startedAt: 5 },
      { id: 'b', sessionId: 's', status: 'failed' as const, startedAt: 9 },
      { id: 'c', sessionId: 's', status: 'failed' as const, startedAt: 9 },
      { id: 'd', sessionId: 's', status: 'failed' as const },
    ];
    expect(latestRunOf(runs)?.id).toBe('b');
  });

  it('Ctrl+C stops only without other modifiers, selection or terminal focus', () => {
    const terminal = document.createElement('div');
    terminal.className = 'xterm';
    const inside = document.createElement('textarea');
    terminal.appendChild(inside);
    document.body.appendChild(terminal);
    const key = (init: KeyboardEventInit, target: EventTarget = document.body) => {
      const event = new KeyboardEvent('keydown', { key: 'c', ...init });
      Object.defineProperty(event, 'target', { value: target });
      return isStopRunShortcut(event);
    };
    expect(key({ ctrlKey: true })).toBe(true);
    expect(key({ ctrlKey: true, key: 'C' })).toBe(true);
    expect(key({ ctrlKey: true, shiftKey: true, key: 'C' })).toBe(false);
    expect(key({ ctrlKey: true, altKey: true })).toBe(false);
    expect(key({ metaKey: true })).toBe(false);
    expect(key({ ctrlKey: true }, inside)).toBe(false);

    const text = document.createElement('p');
    text.textContent = 'copy me';
    document.body.appendChild(text);
    window.getSelection()!.selectAllChildren(text);
    expect(key({ ctrlKey: true })).toBe(false);
    window.getSelection()!.removeAllRanges();
    terminal.remove();
    text.remove();
  });
});

// What the fleet screens derive from the workspace list: counters, status,
// grouping, schedule labels, attention counts and the fork prompts handed
// from the layout to a new workspace's page.
import type { AttentionPayload, ScheduleKind, WorkspaceListEntry } from '../api/types';

export type { AttentionPayload } from '../api/types';

export const LIST_POLL_MS = 5000;
export const RUN_NOW_MARKER_MS = 12000;
export const FLASH_MS = 3000;
export const RAIL_WIDTH_COLLAPSED = '52px';
export const RAIL_WIDTH_EXPANDED = '248px';
// Below this width the rail folds by itself, so that a workspace with its
// drawer open keeps a chat column wide enough to read.
export const RAIL_AUTO_COLLAPSE_QUERY = '(max-width: 999px)';
export const RAIL_COLLAPSED_KEY = 'fleet.rail.collapsed';
export const PENDING_FORK_PROMPTS_KEY = 'velk.pendingForkPrompts';
export const NULL_WORKSPACE_KEY = '__null';
export const ARTIFACT_DRAG_TYPE = 'application/x-velk-artifact';

export type CountMap = Record<string, number>;

export const workspacePath = (id: string) => `/workspace/${encodeURIComponent(id)}`;

// Backend numbers may be missing or null; both count as 0.
export function num(value: unknown): number {
  const n = Number(value ?? 0);
  return Number.isFinite(n) ? n : 0;
}

export function applyAttentionCount(map: CountMap, payload: AttentionPayload | null | undefined): CountMap {
  if (!payload || typeof payload.pendingCount !== 'number') return map;
  const key = payload.workspaceId ?? NULL_WORKSPACE_KEY;
  const count = payload.pendingCount;
  if (count <= 0) {
    if (!(key in map)) return map;
    const next = { ...map };
    delete next[key];
    return next;
  }
  if (map[key] === count) return map;
  return { ...map, [key]: count };
}

export function sumCounts(a: CountMap, b: CountMap): CountMap {
  const out: CountMap = {};
  for (const key of new Set([...Object.keys(a), ...Object.keys(b)])) out[key] = num(a[key]) + num(b[key]);
  return out;
}

export interface FleetCounters {
  total: number;
  periodic: number;
  running: number;
  attention: number;
}

export function fleetCounters(rows: WorkspaceListEntry[], activeRuns: CountMap, approvals: CountMap): FleetCounters {
  let periodic = 0;
  let running = 0;
  let attention = 0;
  for (const row of rows) {
    if (row.scheduleEnabled === true) periodic += 1;
    if (num(row.runningTaskCount) > 0 || num(activeRuns[row.id]) > 0) running += 1;
    if (num(row.attentionTaskCount) > 0 || num(approvals[row.id]) > 0) attention += 1;
  }
  return { total: rows.length, periodic, running, attention };
}

export type WorkspaceStatus = 'idle' | 'running' | 'attention' | 'critical';

export const STATUS_LABELS: Record<WorkspaceStatus, string> = {
  idle: 'Idle',
  running: 'Running',
  attention: 'Needs attention',
  critical: 'Failed task',
};

export function workspaceStatus(row: WorkspaceListEntry, running: boolean, approval: boolean): WorkspaceStatus {
  if (num(row.failedTaskCount) > 0) return 'critical';
  if (approval || num(row.blockedTaskCount) > 0) return 'attention';
  if (running) return 'running';
  return 'idle';
}

export function attentionNumber(row: WorkspaceListEntry, approvals: number): number {
  return num(approvals) + num(row.failedTaskCount) + num(row.blockedTaskCount);
}

export function scheduleLabel(kind: ScheduleKind | null | undefined | unknown): string | null {
  if (!kind || typeof kind !== 'object' || Array.isArray(kind)) return null;
  const record = kind as Record<string, unknown>;
  if (record.type === 'interval') {
    const n = record.intervalMinutes;
    return typeof n === 'number' && Number.isFinite(n) && n > 0 ? `every ${n}m` : null;
  }
  if (record.type === 'cron') {
    const expression = typeof record.expression === 'string' ? record.expression.trim() : '';
    return expression ? `cron: ${expression}` : null;
  }
  return null;
}

export type GroupKey = 'attention' | 'starred' | 'recent';

export interface RailGroup {
  key: GroupKey;
  label: string;
  rows: WorkspaceListEntry[];
}

const GROUP_LABELS: Record<GroupKey, string> = {
  attention: 'Needs attention',
  starred: 'Starred',
  recent: 'Recent',
};

// Newest first (a stable sort keeps the backend's order among equals), the
// filter applied only in the expanded rail, then split by what needs the user.
export function railGroups(
  rows: WorkspaceListEntry[],
  filter: string,
  collapsed: boolean,
  approvals: CountMap,
): RailGroup[] {
  const sorted = [...rows].sort((a, b) => num(b.updatedAt) - num(a.updatedAt));
  const needle = filter.trim().toLowerCase();
  const kept =
    !collapsed && needle ? sorted.filter((row) => (row.title ?? '').toLowerCase().includes(needle)) : sorted;
  const groups: Record<GroupKey, WorkspaceListEntry[]> = { attention: [], starred: [], recent: [] };
  for (const row of kept) {
    if (num(approvals[row.id]) > 0 || num(row.failedTaskCount) > 0 || num(row.blockedTaskCount) > 0) {
      groups.attention.push(row);
    } else if (row.starred === true) groups.starred.push(row);
    else groups.recent.push(row);
  }
  return (['attention', 'starred', 'recent'] as GroupKey[])
    .filter((key) => groups[key].length > 0)
    .map((key) => ({ key, label: GROUP_LABELS[key], rows: groups[key] }));
}

export const showGroupHeadings = (groups: RailGroup[]) =>
  groups.length > 1 || (groups.length === 1 && groups[0].key !== 'recent');

// ---- pending fork prompts (session storage)

export function readForkPrompts(): Record<string, string> {
  try {
    const raw = window.sessionStorage.getItem(PENDING_FORK_PROMPTS_KEY);
    if (!raw) return {};
    const parsed: unknown = JSON.parse(raw);
    if (!parsed || typeof parsed !== 'object' || Array.isArray(parsed)) return {};
    const out: Record<string, string> = {};
    for (const [id, prompt] of Object.entries(parsed as Record<string, unknown>)) {
      if (typeof prompt === 'string') out[id] = prompt;
    }
    return out;
  } catch {
    return {};
  }
}

function writeForkPrompts(map: Record<string, string>): void {
  try {
    window.sessionStorage.setItem(PENDING_FORK_PROMPTS_KEY, JSON.stringify(map));
  } catch {
    // a prompt that cannot be kept is simply not sent
  }
}

export function storeForkPrompt(workspaceId: string, prompt: string): void {
  const trimmed = prompt.trim();
  if (!workspaceId || !trimmed) return;
  const map = readForkPrompts();
  map[workspaceId] = trimmed;
  writeForkPrompts(map);
}

export function takeForkPrompt(workspaceId: string): string | null {
  const map = readForkPrompts();
  if (!(workspaceId in map)) return null;
  const prompt = map[workspaceId];
  delete map[workspaceId];
  writeForkPrompts(map);
  return prompt;
}

// ---- the rail's collapsed flag (local storage)

export function readRailCollapsed(): boolean {
  try {
    return window.localStorage.getItem(RAIL_COLLAPSED_KEY) === '1';
  } catch {
    return false;
  }
}

export function writeRailCollapsed(collapsed: boolean): void {
  try {
    window.localStorage.setItem(RAIL_COLLAPSED_KEY, collapsed ? '1' : '0');
  } catch {
    // the flag just does not survive a restart
  }
}

export interface DraggedArtifact {
  workspaceId: string;
  path: string;
  kind: string;
  name: string;
  pathBytes?: string | null;
}

export function parseDraggedArtifact(text: string): DraggedArtifact | null {
  try {
    const value: unknown = JSON.parse(text);
    if (!value || typeof value !== 'object') return null;
    const r = value as Record<string, unknown>;
    if ([r.workspaceId, r.path, r.kind, r.name].every((v) => typeof v === 'string')) {
      const dragged = { workspaceId: r.workspaceId, path: r.path, kind: r.kind, name: r.name } as DraggedArtifact;
      return typeof r.pathBytes === 'string' ? { ...dragged, pathBytes: r.pathBytes } : dragged;
    }
    return null;
  } catch {
    return null;
  }
}

// ---- the rail's window of rows

// Rows of every group are drawn only near the viewport; a row is this tall
// (FleetRail.css), so the rows left out stand as spacers of known height.
export const RAIL_ROW_PX = 44;
export const RAIL_OVERSCAN_ROWS = 8;

// The indices of a group's `count` rows to draw: those within `overscan`
// rows of the viewport [`from`, `to`) (px from the top of the list's
// content; the group's first row starts at `top`), and the `pinned` ones
// (a row that has the focus or its menu open, with its neighbours, so that
// Tab goes on from it). Ascending, each once.
export function railRowsToDraw(
  count: number,
  top: number,
  rowPx: number,
  from: number,
  to: number,
  overscan: number,
  pinned: readonly number[] = [],
): number[] {
  const first = Math.max(0, Math.floor((from - top) / rowPx) - overscan);
  const last = Math.min(count - 1, Math.ceil((to - top) / rowPx) - 1 + overscan);
  const out = new Set<number>();
  for (let i = first; i <= last; i++) out.add(i);
  for (const at of pinned) {
    for (const i of [at - 1, at, at + 1]) if (i >= 0 && i < count) out.add(i);
  }
  return [...out].sort((a, b) => a - b);
}

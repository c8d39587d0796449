// What the workspace page derives from its snapshot and the session's runs.
import type { AssistantRun, ScheduleKind, WorkspaceSnapshot } from '../api/types';
import { isActiveStatus } from '../stores/runStatus';

export const SNAPSHOT_POLL_MS = 5000;
export const MESSAGE_PAGE_SIZE = 100;
export const GENERIC_WORKSPACE_ID = 'default';
export const TITLE_MAX = 100;

export type PanelId = 'agents' | 'tasks' | 'memories' | 'artifacts';
export const PANELS: PanelId[] = ['agents', 'tasks', 'memories', 'artifacts'];

export function activeRunOf(runs: AssistantRun[] | undefined | null): AssistantRun | null {
  return (runs ?? []).find((run) => isActiveStatus(run.status)) ?? null;
}

export function latestRunOf(runs: AssistantRun[] | undefined | null): AssistantRun | null {
  let best: AssistantRun | null = null;
  for (const run of runs ?? []) {
    if (!best || (run.startedAt ?? 0) > (best.startedAt ?? 0)) best = run;
  }
  return best;
}

export function runErrorOf(run: AssistantRun | null): string | null {
  if (!run || run.status !== 'failed') return null;
  return (run.error ?? '').trim() || 'The run failed.';
}

export function isUsageLimitError(text: string | null | undefined): boolean {
  if (!text) return false;
  const lower = text.toLowerCase();
  if (['usage limit', 'session limit', 'rate limit', 'rate_limit', 'quota'].some((w) => lower.includes(w))) {
    return true;
  }
  return lower.includes("you've hit your") && lower.includes('limit');
}

export function scheduleSummary(kind: ScheduleKind | null | undefined, paused: boolean): string {
  let label: string | null = null;
  if (kind?.type === 'interval' && kind.intervalMinutes > 0) label = `every ${kind.intervalMinutes}m`;
  else if (kind?.type === 'cron' && (kind.expression ?? '').trim()) label = `cron: ${kind.expression.trim()}`;
  const head = paused ? 'Paused' : 'Periodic';
  return label ? `${head} · ${label}` : head;
}

export function artifactCountText(count: number, capped: boolean): string {
  return capped ? `${count.toLocaleString()}+` : String(count);
}

// Ctrl+C stops the run unless it would copy a selection or belongs to the
// terminal.
export function isStopRunShortcut(event: KeyboardEvent): boolean {
  if (!event.ctrlKey || event.metaKey || event.altKey || event.shiftKey) return false;
  if (event.key !== 'c' && event.key !== 'C') return false;
  const selection = window.getSelection?.()?.toString() ?? '';
  if (selection.length > 0) return false;
  const target = event.target as Element | null;
  if (target && typeof target.closest === 'function' && target.closest('.xterm')) return false;
  return true;
}

// A poll without the session payload keeps the transcript already held for
// the same workspace (never another workspace's).
export function mergeSnapshot(
  held: WorkspaceSnapshot | null,
  next: WorkspaceSnapshot,
  withoutPayload: boolean,
): WorkspaceSnapshot {
  if (withoutPayload && held && held.workspaceId === next.workspaceId) return { ...next, messages: held.messages ?? [], toolCalls: held.toolCalls ?? [] };
  return next;
}

// Texts the workspace's side panels derive from tasks, times and counts.
import type { WorkspaceFileEntry, WorkspaceTask } from '../api/types';

export const TASK_STATUS_LABELS: Record<string, string> = {
  queued: 'Queued',
  running: 'Running',
  completed: 'Completed',
  failed: 'Failed',
  blocked: 'Blocked',
};

export const taskStatusLabel = (status: string | null | undefined) =>
  TASK_STATUS_LABELS[status ?? ''] ?? status ?? '';

// A blocked or failed task the user has neither reviewed nor answered.
export function taskNeedsAttention(task: WorkspaceTask): boolean {
  if (task.status !== 'blocked' && task.status !== 'failed') return false;
  return !task.attentionAcknowledgedAt && !task.userResponseAt;
}

export function taskText(task: WorkspaceTask): string {
  for (const value of [task.error, task.resultSummary, task.instructions]) {
    if (typeof value === 'string' && value !== '') return value;
  }
  return '';
}

export function formatRelativeTime(ms: number | null | undefined, now = Date.now()): string {
  if (!ms) return 'Never';
  const s = Math.max(0, Math.floor((now - ms) / 1000));
  if (s < 60) return `${s}s ago`;
  if (s < 3600) return `${Math.floor(s / 60)}m ago`;
  if (s < 86400) return `${Math.floor(s / 3600)}h ago`;
  return `${Math.floor(s / 86400)}d ago`;
}

export function formatDateTime(ms: number | null | undefined): string {
  if (!ms) return 'Never';
  return new Date(ms).toLocaleString(undefined, {
    month: 'short',
    day: 'numeric',
    hour: '2-digit',
    minute: '2-digit',
  });
}

// A count with the locale's digit grouping and "+" when it was capped.
export { artifactCountText as formatCount } from './workspaceModel';

// A directory listing's entry as the preview takes it.
export interface DirEntry {
  path: string;
  name: string;
  kind: string;
  viewer?: string | null;
  size?: number | null;
  updatedAt?: number | null;
  childCount?: number | null;
  pathBytes?: string | null;
}

export const previewEntryOf = (entry: DirEntry): WorkspaceFileEntry => ({
  path: entry.path,
  ...(entry.pathBytes ? { pathBytes: entry.pathBytes } : {}),
  relativePath: entry.path,
  name: entry.name,
  viewer: entry.viewer ?? '',
  size: entry.size ?? null,
  updatedAt: entry.updatedAt ?? null,
  preview: null,
});

export const baseName = (path: string) => path.slice(path.lastIndexOf('/') + 1);
export const parentOf = (path: string) => (path.includes('/') ? path.slice(0, path.lastIndexOf('/')) : '');
export const isAtOrBelow = (path: string, root: string) => path === root || path.startsWith(`${root}/`);

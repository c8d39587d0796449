// The records behind the notification toasts, built from event payloads.
import type { PathGrantRequest, PermissionRequest, TaskAttentionEvent } from '../api/types';

export const TOAST_CAP = 4;
export const APPROVAL_TOAST_MS = 15000;
export const TASK_TOAST_MS = 10000;
const TOAST_TEXT_MAX = 80;

export interface ApprovalToast {
  id: string;
  requestId: string;
  workspaceId: string;
  title: string;
  badge: string;
  body: string;
}

export interface TaskToast {
  id: string;
  taskId: string;
  workspaceId: string;
  title: string;
  status: string;
  text: string;
}

export function shortenForToast(text: string): string {
  const chars = Array.from(text);
  if (chars.length <= TOAST_TEXT_MAX) return text;
  return chars.slice(0, TOAST_TEXT_MAX - 1).join('') + '…';
}

const textOf = (value: unknown) => (typeof value === 'string' ? value : '');

export function permissionToast(request: PermissionRequest | null | undefined): ApprovalToast | null {
  if (!request?.workspaceId || !request.requestId) return null;
  const command = textOf(request.command).trim();
  return {
    id: `perm:${request.requestId}`,
    requestId: request.requestId,
    workspaceId: request.workspaceId,
    title: textOf(request.agentName) || 'Agent',
    badge: 'Approval',
    body: command
      ? `Needs approval to run \`${shortenForToast(command)}\``
      : 'Needs approval to run a shell command.',
  };
}

export function pathGrantToast(request: PathGrantRequest | null | undefined): ApprovalToast | null {
  if (!request?.workspaceId || !request.requestId) return null;
  const path = textOf(request.requestedPath).trim();
  return {
    id: `path:${request.requestId}`,
    requestId: request.requestId,
    workspaceId: request.workspaceId,
    title: textOf(request.agentName) || 'Agent',
    badge: 'Path access',
    body: path ? `Needs filesystem access to \`${shortenForToast(path)}\`` : 'Needs filesystem access.',
  };
}

export function taskToast(event: TaskAttentionEvent | null | undefined, now = Date.now()): TaskToast | null {
  if (!event?.taskId || !event.workspaceId) return null;
  const updatedAt = event.updatedAt ?? now;
  return {
    id: `${event.taskId}:${updatedAt}`,
    taskId: event.taskId,
    workspaceId: event.workspaceId,
    title: textOf(event.title) || 'Workspace task',
    status: textOf(event.status) || 'blocked',
    text: textOf(event.error) || textOf(event.summary) || 'Open the workspace to inspect the task.',
  };
}

export function taskBadge(status: string): string {
  if (status === 'blocked') return 'Blocked';
  if (status === 'failed') return 'Failed';
  return status;
}

// The workspace shown on screen, from the router's location.
export function workspaceOnScreen(pathname: string): string | null {
  const match = /^\/workspace\/([^/]+)/.exec(pathname);
  if (!match) return null;
  try {
    return decodeURIComponent(match[1]);
  } catch {
    return match[1];
  }
}

// Newest first, one card per key, at most the cap.
export function pushToast<T>(list: T[], toast: T, sameAs: (a: T, b: T) => boolean): T[] {
  return [toast, ...list.filter((t) => !sameAs(t, toast))].slice(0, TOAST_CAP);
}

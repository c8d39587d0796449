import { useCallback, useEffect, useRef, useState } from 'react';
import { useLocation, useNavigate } from 'react-router';

import { useBackendEvent } from '../api/useBackendEvent';
import { Button } from '../components/Button';
import {
  APPROVAL_TOAST_MS,
  type ApprovalToast,
  pathGrantToast,
  permissionToast,
  pushToast,
  TASK_TOAST_MS,
  taskBadge,
  taskToast,
  type TaskToast,
  workspaceOnScreen,
} from './toasts';
import './NotificationToasts.css';

interface Keyed {
  id: string;
}

// A list of toasts, newest first, each with a timer of its own by toast id.
function useToastStack<T extends Keyed>(lifetimeMs: number) {
  const [toasts, setToasts] = useState<T[]>([]);
  const timers = useRef(new Map<string, ReturnType<typeof setTimeout>>());

  const dismiss = useCallback((id: string) => {
    const timer = timers.current.get(id);
    if (timer !== undefined) clearTimeout(timer);
    timers.current.delete(id);
    setToasts((list) => list.filter((t) => t.id !== id));
  }, []);

  const show = useCallback(
    (toast: T, sameAs: (a: T, b: T) => boolean) => {
      setToasts((list) => pushToast(list, toast, sameAs));
      const previous = timers.current.get(toast.id);
      if (previous !== undefined) clearTimeout(previous);
      timers.current.set(
        toast.id,
        setTimeout(() => dismiss(toast.id), lifetimeMs),
      );
    },
    [dismiss, lifetimeMs],
  );

  useEffect(() => {
    const all = timers.current;
    return () => {
      for (const timer of all.values()) clearTimeout(timer);
      all.clear();
    };
  }, []);

  return { toasts, show, dismiss };
}

// A quoted command or path breaks anywhere inside, but its closing quote
// stays with the text it closes instead of wrapping onto a line of its own.
function ToastText({ text }: { text: string }) {
  const quoted = /^([^`]*)`([^`]+)`$/.exec(text);
  if (!quoted) return <>{text}</>;
  const chars = Array.from(quoted[2]);
  return (
    <>
      {quoted[1]}
      <span className="toast-card__quoted">
        `{chars.slice(0, -2).join('')}
        <span className="toast-card__keep">{chars.slice(-2).join('')}`</span>
      </span>
    </>
  );
}

interface CardProps {
  title: string;
  badge: string;
  badgeTone?: 'failure' | 'default';
  text: string;
  onOpen(): void;
  onDismiss(): void;
}

function ToastCard({ title, badge, badgeTone = 'default', text, onOpen, onDismiss }: CardProps) {
  return (
    <div className="toast-card" role="status">
      <div className="toast-card__header">
        <span className="toast-card__title" title={title}>
          {title}
        </span>
        <span className={`toast-card__badge${badgeTone === 'failure' ? ' toast-card__badge--failure' : ''}`}>
          {badge}
        </span>
      </div>
      <p className="toast-card__body">
        <ToastText text={text} />
      </p>
      <div className="toast-card__actions">
        <Button variant="primary" size="sm" onClick={onOpen}>
          Open workspace
        </Button>
        <Button size="sm" aria-label="Dismiss notification" onClick={onDismiss}>
          Dismiss
        </Button>
      </div>
    </div>
  );
}

const sameId = (a: Keyed, b: Keyed) => a.id === b.id;
const sameTask = (a: TaskToast, b: TaskToast) => a.taskId === b.taskId;

export function ApprovalToasts() {
  const location = useLocation();
  const navigate = useNavigate();
  const onScreen = useRef<string | null>(null);
  onScreen.current = workspaceOnScreen(location.pathname);
  const { toasts, show, dismiss } = useToastStack<ApprovalToast>(APPROVAL_TOAST_MS);

  const offer = (toast: ApprovalToast | null) => {
    // The workspace page shows its own requests.
    if (!toast || toast.workspaceId === onScreen.current) return;
    show(toast, sameId);
  };
  useBackendEvent('permissions://request', (payload) => offer(permissionToast(payload)));
  useBackendEvent('path-grants://request', (payload) => offer(pathGrantToast(payload)));

  if (toasts.length === 0) return null;
  return (
    <div className="toast-stack toast-stack--approvals" role="region" aria-live="polite" aria-label="Permission notifications">
      {toasts.map((toast) => (
        <ToastCard
          key={toast.id}
          title={toast.title}
          badge={toast.badge}
          text={toast.body}
          onOpen={() => {
            navigate(`/workspace/${encodeURIComponent(toast.workspaceId)}`);
            dismiss(toast.id);
          }}
          onDismiss={() => dismiss(toast.id)}
        />
      ))}
    </div>
  );
}

export function TaskAttentionToasts() {
  const navigate = useNavigate();
  const { toasts, show, dismiss } = useToastStack<TaskToast>(TASK_TOAST_MS);

  useBackendEvent('workspace://task-attention', (payload) => {
    const toast = taskToast(payload);
    if (toast) show(toast, sameTask);
  });

  if (toasts.length === 0) return null;
  return (
    <div className="toast-stack toast-stack--tasks" role="region" aria-live="polite" aria-label="Workspace notifications">
      {toasts.map((toast) => (
        <ToastCard
          key={toast.id}
          title={toast.title}
          badge={taskBadge(toast.status)}
          badgeTone={toast.status === 'failed' ? 'failure' : 'default'}
          text={toast.text}
          onOpen={() => {
            navigate(`/workspace/${encodeURIComponent(toast.workspaceId)}`);
            dismiss(toast.id);
          }}
          onDismiss={() => dismiss(toast.id)}
        />
      ))}
    </div>
  );
}

export function NotificationToasts() {
  return (
    <>
      <TaskAttentionToasts />
      <ApprovalToasts />
    </>
  );
}

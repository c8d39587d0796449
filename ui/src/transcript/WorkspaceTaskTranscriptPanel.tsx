// A read-only side panel with the session of one workspace task, loaded into
// the assistant store unless the store already holds it.
import { useCallback, useEffect, useState } from 'react';

import { errorText } from '../api/core';
import { IconButton } from '../components/Button';
import { CloseIcon } from '../components/icons';
import { loadOlderMessages, loadSessionHistory } from '../stores/assistantActions';
import { useAssistantStore } from '../stores/assistantStore';
import { SessionTranscript } from './ChatTranscript';

export interface TaskRecord {
  sessionId?: string | null;
  title?: string | null;
  status?: string | null;
  assignedAgentDisplayName?: string | null;
  [key: string]: unknown;
}

const PAGE = 100;
const STATUS_LABELS: Record<string, string> = {
  pending: 'Pending',
  running: 'Running',
  completed: 'Completed',
  failed: 'Failed',
  cancelled: 'Cancelled',
};

export function WorkspaceTaskTranscriptPanel({ task, onClose }: { task: TaskRecord | null; onClose(): void }) {
  const sessionId = task?.sessionId || null;
  const state = useAssistantStore((s) => (sessionId ? s.sessions[sessionId] : undefined));
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState('');

  useEffect(() => {
    setError('');
    if (!sessionId || useAssistantStore.getState().sessions[sessionId]) return;
    let cancelled = false;
    setLoading(true);
    loadSessionHistory(sessionId, { pageSize: PAGE, cancelled: () => cancelled }).then(
      (found) => {
        if (cancelled) return;
        setLoading(false);
        if (!found) setError('Session not found.');
      },
      (failure: unknown) => {
        if (cancelled) return;
        setLoading(false);
        setError(errorText(failure, 'Failed to load transcript.'));
      },
    );
    return () => {
      cancelled = true;
    };
  }, [sessionId]);

  const loadOlder = useCallback(() => {
    if (!sessionId) return;
    loadOlderMessages(sessionId, PAGE).catch((failure: unknown) =>
      console.error('[WorkspaceTaskTranscriptPanel] Failed to load older messages:', failure),
    );
  }, [sessionId]);

  if (!task) return null;
  const title = task.title ?? '';
  const status = task.status ?? '';
  const messages = state?.messages ?? [];
  const agent = task.assignedAgentDisplayName;

  let body;
  if (!sessionId) {
    body = <p className="task-transcript__note">This task has no session transcript — it has not run yet, or its session was discarded.</p>;
  } else if (loading && messages.length === 0) {
    body = <p className="task-transcript__note">Loading transcript…</p>;
  } else if (error && messages.length === 0) {
    body = <p className="task-transcript__note is-error">{error}</p>;
  } else if (messages.length === 0) {
    body = <p className="task-transcript__note">No messages recorded for this session.</p>;
  } else {
    body = (
      <SessionTranscript
        key={sessionId}
        sessionId={sessionId}
        messages={messages}
        toolCalls={state?.toolCalls}
        isStreaming={state?.isStreaming ?? false}
        runStartedAt={state?.runStartedAt ?? null}
        userLabel="Main agent"
        hasOlderMessages={state?.hasOlderMessages ?? false}
        isLoadingOlderMessages={state?.isLoadingOlderMessages ?? false}
        onLoadOlderMessages={loadOlder}
      />
    );
  }

  return (
    <section className="task-transcript" role="region" aria-label={`Transcript for ${title}`}>
      <header className="task-transcript__header">
        <span className="task-transcript__title" title={title}>
          {title}
        </span>
        <span className={`task-transcript__status is-${status}`}>{STATUS_LABELS[status] ?? status}</span>
        <IconButton
          size="sm"
          className="task-transcript__close"
          label="Close transcript"
          tooltip="Close"
          icon={<CloseIcon size={15} />}
          onClick={onClose}
        />
      </header>
      {(agent || sessionId) && (
        <div className="task-transcript__meta">
          {agent}
          {agent && sessionId && <span className="task-transcript__sep">·</span>}
          {sessionId && <span title={sessionId}>session {sessionId.slice(0, 8)}</span>}
        </div>
      )}
      <div className="task-transcript__body">{body}</div>
    </section>
  );
}

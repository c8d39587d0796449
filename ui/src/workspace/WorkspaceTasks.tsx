// The workspace's agents, the tasks its manager delegated to them, and the
// banner that stays up while a blocked or failed task waits for review.
import { useRef, useState } from 'react';

import { workspaceAcknowledgeTask } from '../api/commands';
import { errorText } from '../api/core';
import type { WorkspaceAgentEntry, WorkspaceTask } from '../api/types';
import { Button } from '../components/Button';
import { WarningIcon } from '../components/icons';
import { readableError } from '../transcript/readableError';
import { GENERIC_WORKSPACE_ID } from './workspaceModel';
import { formatRelativeTime, taskNeedsAttention, taskStatusLabel, taskText } from './workspaceFormat';

export function TaskStatusPill({ status }: { status: string | null | undefined }) {
  const known = ['queued', 'running', 'completed', 'failed', 'blocked'].includes(status ?? '');
  return (
    <span className={`task-pill task-pill--${known ? status : 'other'}`}>{taskStatusLabel(status)}</span>
  );
}

interface AgentRosterProps {
  workspaceId: string;
  agents: WorkspaceAgentEntry[];
  busy: string;
  error: string;
  onOpenEdit(agentId: string): void;
  onRemove(agentId: string): void;
}

export function AgentRoster({ workspaceId, agents, busy, error, onOpenEdit, onRemove }: AgentRosterProps) {
  const editable = workspaceId !== GENERIC_WORKSPACE_ID;
  const entries = [...agents.filter((a) => a.isDefault), ...agents.filter((a) => !a.isDefault)];
  if (!editable && entries.length === 0) return null;
  return (
    <section className="roster" aria-label="Workspace agents">
      {error && (
        <p className="panel-error" role="alert">
          {error}
        </p>
      )}
      {entries.length === 0 && (
        <p className="workspace-drawer__empty">
          The workspace itself is the entry-point agent — its configuration is edited via the gear icon next to the
          workspace title. Agents added here are optional helpers the workspace can call as tools.
        </p>
      )}
      {entries.map((agent) => (
        <div className="roster__row" key={agent.id}>
          <div className="roster__text">
            <span className="roster__name">{agent.isDefault ? 'Main' : agent.displayName}</span>
            {typeof agent.agentDescription === 'string' && agent.agentDescription && (
              <span className="roster__description">{agent.agentDescription}</span>
            )}
          </div>
          {editable && (
            <div className="roster__actions">
              <Button size="sm" disabled={busy !== ''} onClick={() => onOpenEdit(agent.id)}>
                Edit
              </Button>
              {!agent.isDefault && (
                <Button size="sm" variant="ghost" disabled={busy !== ''} onClick={() => onRemove(agent.id)}>
                  Remove
                </Button>
              )}
            </div>
          )}
        </div>
      ))}
    </section>
  );
}

interface TaskActivityProps {
  workspaceId: string;
  tasks: WorkspaceTask[];
  onChanged(): Promise<void> | void;
  onViewTask(task: WorkspaceTask): void;
}

export function TaskActivity({ workspaceId, tasks, onChanged, onViewTask }: TaskActivityProps) {
  const [error, setError] = useState('');
  const [acknowledging, setAcknowledging] = useState<string | null>(null);
  const inFlight = useRef(false);

  const markReviewed = async (taskId: string) => {
    if (inFlight.current) return;
    inFlight.current = true;
    setAcknowledging(taskId);
    setError('');
    try {
      await workspaceAcknowledgeTask(workspaceId, taskId);
      await onChanged();
    } catch (failure) {
      setError(errorText(failure, 'Failed to acknowledge task.'));
    } finally {
      inFlight.current = false;
      setAcknowledging(null);
    }
  };

  return (
    <section className="task-activity" aria-label="Workspace task activity">
      <header className="task-activity__header">
        <h3>Task Activity</h3>
        <span>{tasks.length} recent</span>
      </header>
      {error && (
        <p className="panel-error" role="alert">
          {error}
        </p>
      )}
      {tasks.length === 0 ? (
        <p className="workspace-drawer__empty">No delegated tasks yet.</p>
      ) : (
        <ul className="task-activity__list">
          {tasks.map((task) => {
            const attention = taskNeedsAttention(task);
            const text = taskText(task);
            const hasLog = typeof task.sessionId === 'string' && task.sessionId !== '';
            return (
              <li className="task-card" key={task.id}>
                <div className="task-card__top">
                  <span className="task-card__title">{task.title}</span>
                  <TaskStatusPill status={task.status} />
                </div>
                <div className="task-card__meta">
                  {String(task.assignedAgentDisplayName ?? '')} · {formatRelativeTime(task.updatedAt as number | null)}
                </div>
                {text && <p className="task-card__text">{text}</p>}
                {(attention || hasLog) && (
                  <div className="task-card__actions">
                    {attention && (
                      <Button size="sm" disabled={acknowledging === task.id} onClick={() => void markReviewed(task.id)}>
                        Mark reviewed
                      </Button>
                    )}
                    {hasLog && (
                      <Button size="sm" variant="ghost" onClick={() => onViewTask(task)}>
                        View log
                      </Button>
                    )}
                  </div>
                )}
              </li>
            );
          })}
        </ul>
      )}
    </section>
  );
}

export function AttentionBanner({ tasks }: { tasks: WorkspaceTask[] }) {
  const waiting = tasks.filter(taskNeedsAttention);
  if (waiting.length === 0) return null;
  const first = waiting[0];
  const text = taskText(first);
  return (
    <section className="attention-banner" aria-label="Workspace attention">
      <WarningIcon size={16} />
      <div className="attention-banner__body">
        <div className="attention-banner__heading">
          <strong>
            {waiting.length} task{waiting.length === 1 ? '' : 's'} need attention
          </strong>
          <TaskStatusPill status={first.status} />
        </div>
        <div className="attention-banner__task">
          <span className="attention-banner__title">{first.title}</span>
          {text && <span className="attention-banner__text">{first.error ? readableError(text).summary : text}</span>}
        </div>
      </div>
    </section>
  );
}

import { useRef, useState } from 'react';

import { workspaceSetTitle } from '../api/commands';
import type { AssistantRun, WorkspaceSnapshot } from '../api/types';
import { Button, IconButton } from '../components/Button';
import { PauseIcon, PlayIcon, StopIcon } from '../components/icons';
import { num } from '../fleet/fleetModel';
import { artifactCountText, type PanelId, scheduleSummary, TITLE_MAX } from './workspaceModel';

interface WorkspaceHeaderProps {
  workspaceId: string;
  generic: boolean;
  snapshot: WorkspaceSnapshot | null;
  messageCount: number;
  activeRun: AssistantRun | null;
  stoppingRunId: string | null;
  runNowBusy: boolean;
  pauseBusy: boolean;
  activeTaskCount: number;
  activePanel: PanelId | null;
  onTogglePanel(panel: PanelId): void;
  onStop(): void;
  onRunNow(): void;
  onSetPaused(paused: boolean): void;
  onRenamed(title: string): void;
}

function WorkspaceTitle({
  workspaceId,
  title,
  editable,
  onRenamed,
}: {
  workspaceId: string;
  title: string;
  editable: boolean;
  onRenamed(title: string): void;
}) {
  const [editing, setEditing] = useState(false);
  const [draft, setDraft] = useState('');
  const [saving, setSaving] = useState(false);
  const cancelled = useRef(false);
  const savingRef = useRef(false);

  if (!editable) return <h1 className="workspace-header__title">{title}</h1>;

  const open = () => {
    cancelled.current = false;
    setDraft(title);
    setEditing(true);
  };

  const save = async () => {
    if (savingRef.current) return;
    if (cancelled.current) {
      cancelled.current = false;
      return;
    }
    const value = draft.trim();
    if (!value || Array.from(value).length > TITLE_MAX || value === title.trim()) {
      setEditing(false);
      return;
    }
    savingRef.current = true;
    setSaving(true);
    try {
      await workspaceSetTitle(workspaceId, value);
      onRenamed(value);
      setEditing(false);
    } catch {
      // the field stays open with the typed text
    } finally {
      savingRef.current = false;
      setSaving(false);
    }
  };

  if (editing) {
    return (
      <input
        className="workspace-header__title-input"
        aria-label="Workspace title"
        maxLength={TITLE_MAX}
        value={draft}
        disabled={saving}
        autoFocus
        onFocus={(event) => event.currentTarget.select()}
        onChange={(event) => setDraft(event.target.value)}
        onBlur={() => void save()}
        onKeyDown={(event) => {
          if (event.key === 'Enter') {
            event.preventDefault();
            void save();
          } else if (event.key === 'Escape') {
            event.preventDefault();
            cancelled.current = true;
            setEditing(false);
          }
        }}
      />
    );
  }
  return (
    <h1
      className="workspace-header__title is-editable"
      title="Click to rename"
      role="button"
      tabIndex={0}
      onClick={open}
      onKeyDown={(event) => {
        if (event.key === 'Enter' || event.key === ' ') {
          event.preventDefault();
          open();
        }
      }}
    >
      {title}
    </h1>
  );
}

const PANEL_LABELS: Record<PanelId, string> = {
  agents: 'agents',
  tasks: 'tasks',
  memories: 'memories',
  artifacts: 'artifacts',
};

export function WorkspaceHeader(props: WorkspaceHeaderProps) {
  const { snapshot, activeRun, generic } = props;
  const title = snapshot?.title || (generic ? 'Workspace' : props.workspaceId);
  const scheduled = snapshot?.scheduleEnabled === true;
  const paused = snapshot?.schedulePaused === true;
  const stopping = props.stoppingRunId !== null;
  const tasksActive = props.activeTaskCount > 0;

  const counts: Record<PanelId, string> = {
    agents: String((snapshot?.assignedAgents ?? []).length),
    tasks: String((snapshot?.tasks ?? []).length),
    memories: String((snapshot?.memories ?? []).length),
    artifacts: artifactCountText(num(snapshot?.artifactCount), snapshot?.artifactCountCapped === true),
  };

  const summary = scheduled ? scheduleSummary(snapshot?.scheduleKind, paused) : '';
  const halted = typeof snapshot?.scheduleHaltedReason === 'string' ? snapshot.scheduleHaltedReason : '';
  return (
    <header className="workspace-header">
      <div className="workspace-header__left">
        <WorkspaceTitle
          key={props.workspaceId}
          workspaceId={props.workspaceId}
          title={title}
          editable={!generic && snapshot !== null}
          onRenamed={props.onRenamed}
        />
        {scheduled && !halted && (
          <span className={paused ? 'schedule-pill is-paused' : 'schedule-pill'} title={summary}>
            {summary}
          </span>
        )}
        {halted && (
          <span className="schedule-pill is-paused" title={halted}>
            {scheduled ? `${summary} — ${halted}` : halted}
          </span>
        )}
        <div className="run-controls">
          {activeRun && (
            <IconButton
              variant="danger"
              size="sm"
              className="run-control"
              label="Stop current run"
              tooltip={stopping ? 'Stopping…' : 'Stop current run (Ctrl+C)'}
              icon={<StopIcon size={13} />}
              disabled={stopping}
              onClick={props.onStop}
            />
          )}
          {scheduled && !paused && !activeRun && (
            <IconButton
              variant="secondary"
              size="sm"
              className="run-control"
              label="Run now"
              tooltip={tasksActive ? 'Already running' : props.runNowBusy ? 'Starting…' : 'Run now'}
              icon={<PlayIcon size={13} />}
              disabled={tasksActive || props.runNowBusy}
              onClick={props.onRunNow}
            />
          )}
          {scheduled && !paused && (
            <IconButton
              variant="secondary"
              size="sm"
              className="run-control"
              label="Pause schedule"
              icon={<PauseIcon size={14} />}
              tooltip={
                props.pauseBusy
                  ? 'Updating…'
                  : activeRun
                    ? 'Pause schedule (current run will keep going — use Stop to cancel it)'
                    : tasksActive
                      ? 'Pause schedule (current run will finish)'
                      : 'Pause schedule'
              }
              disabled={props.pauseBusy}
              onClick={() => props.onSetPaused(true)}
            />
          )}
          {scheduled && paused && (
            <Button
              size="sm"
              className="run-control"
              aria-label="Resume schedule"
              title={props.pauseBusy ? 'Updating…' : 'Resume schedule'}
              disabled={props.pauseBusy}
              onClick={() => props.onSetPaused(false)}
            >
              Resume
            </Button>
          )}
        </div>
      </div>
      <div className="workspace-header__right">
        <span className="workspace-header__msgs">{props.messageCount} msgs</span>
        {(Object.keys(PANEL_LABELS) as PanelId[]).map((id) => {
          const label = PANEL_LABELS[id];
          const busyTasks = id === 'tasks' && tasksActive;
          return (
            <span key={id} className="workspace-header__item">
              <span className="workspace-header__sep">·</span>
              <Button
                variant="ghost"
                size="sm"
                className={props.activePanel === id ? 'panel-button is-open' : 'panel-button'}
                aria-pressed={props.activePanel === id}
                title={busyTasks ? `${props.activeTaskCount} ${label} in flight` : `Toggle ${label} panel`}
                onClick={() => props.onTogglePanel(id)}
              >
                {busyTasks && <span className="panel-button__running" aria-hidden="true" />}
                {counts[id]} {label}
                {busyTasks && ` · ${props.activeTaskCount} active`}
              </Button>
            </span>
          );
        })}
      </div>
    </header>
  );
}

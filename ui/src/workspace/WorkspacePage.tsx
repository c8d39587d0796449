// One workspace: its header with the run controls and panel counters, the
// conversation of its session, and a drawer with one side panel. The
// snapshot is re-read every 5 s without the session payload; the
// conversation lives in the assistant store, filled here when the session
// is new to it or has changed.
import { type ReactNode, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { useParams } from 'react-router';

import {
  assistantCancelRun,
  assistantDeleteQueuedMessage,
  assistantEditQueuedMessage,
  openWorkspacePath,
  workspaceDeletePath,
  workspaceGetSnapshot,
  workspaceMarkOpened,
  workspaceRunNow,
  workspaceSetSchedulePaused,
} from '../api/commands';
import { errorText } from '../api/core';
import type { WorkspaceFileEntry, WorkspaceSnapshot, WorkspaceTask } from '../api/types';
import { AskUserPanel } from '../approvals/AskUserPanel';
import { PathGrantRequestCards } from '../approvals/PathGrantRequestCards';
import { PermissionRequestCards } from '../approvals/PermissionRequestCards';
import { Button } from '../components/Button';
import { ChatIcon, WarningIcon } from '../components/icons';
import { type WorkspaceSettingsSelection, WorkspaceSettingsModal } from '../dialogs/WorkspaceSettingsModal';
import { useFleetContext } from '../fleet/FleetLayout';
import { takeForkPrompt } from '../fleet/fleetModel';
import { keepSame } from '../sameData';
import { loadOlderMessages, loadSessionHistory, sendPrompt, showWorkspaceSession } from '../stores/assistantActions';
import { type UnreachableMcpServer, useAssistantStore } from '../stores/assistantStore';
import { isActiveStatus } from '../stores/runStatus';
import { ReadableErrorText, RunErrorNotice, SessionTranscript } from '../transcript/ChatTranscript';
import { WorkspaceTaskTranscriptPanel } from '../transcript/WorkspaceTaskTranscriptPanel';
import { WorkspaceDrawer } from './WorkspaceDrawer';
import { WorkspaceFilePreviewPanel } from './WorkspaceFilePreviewPanel';
import { baseName, isAtOrBelow } from './workspaceFormat';
import { AttentionBanner } from './WorkspaceTasks';
import { WorkspaceHeader } from './WorkspaceHeader';
import { WorkspaceSettingsContext } from './workspaceSettingsContext';
import {
  activeRunOf,
  GENERIC_WORKSPACE_ID,
  isStopRunShortcut,
  isUsageLimitError,
  latestRunOf,
  mergeSnapshot,
  MESSAGE_PAGE_SIZE,
  type PanelId,
  runErrorOf,
  SNAPSHOT_POLL_MS,
} from './workspaceModel';
import './WorkspacePage.css';

export interface PreviewEntry {
  kind: 'memory' | 'artifact';
  entry: WorkspaceFileEntry;
}

interface PanelState {
  activePanel: PanelId | null;
  previewEntry: PreviewEntry | null;
  viewingTask: WorkspaceTask | null;
}

const NO_PANEL: PanelState = { activePanel: null, previewEntry: null, viewingTask: null };
const NO_PAYLOAD = { includeSessionPayload: false };

const markOpened = (id: string) => {
  workspaceMarkOpened(id).catch(() => {});
};

export function WorkspacePage() {
  const { workspaceId: param } = useParams();
  const workspaceId = param || GENERIC_WORKSPACE_ID;
  const generic = workspaceId === GENERIC_WORKSPACE_ID;
  const fleet = useFleetContext();

  const [snapshot, setSnapshot] = useState<WorkspaceSnapshot | null>(null);
  const snapshotRef = useRef(snapshot);
  snapshotRef.current = snapshot;
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState('');
  const [panels, setPanels] = useState<Record<string, PanelState>>({});
  const [runNowBusy, setRunNowBusy] = useState(false);
  const [pauseBusy, setPauseBusy] = useState(false);
  const [stoppingRunId, setStoppingRunId] = useState<string | null>(null);
  const flight = useRef({ runNow: false, pause: false, stop: false });
  const currentId = useRef(workspaceId);
  currentId.current = workspaceId;
  const lastSeenUpdatedAt = useRef<number | null>(null);
  const takenForkPrompts = useRef(new Set<string>());
  const [settingsDialog, setSettingsDialog] = useState<{ open: boolean; selection: WorkspaceSettingsSelection }>({
    open: false,
    selection: { kind: 'general' },
  });
  const openWorkspaceSettings = useCallback(
    (selection: WorkspaceSettingsSelection = { kind: 'general' }) => setSettingsDialog({ open: true, selection }),
    [],
  );
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const hydrate = useCallback(async (id: string, snap: WorkspaceSnapshot) => {
    const session = snap.session;
    if (!session) return;
    showWorkspaceSession(id, session.id);
    const held = useAssistantStore.getState().sessions[session.id];
    const updatedAt = session.updatedAt || null;
    const changed = updatedAt !== null && updatedAt !== lastSeenUpdatedAt.current && !held?.isStreaming;
    if (held && !changed) return;
    // Remembered before the load so that polls meanwhile do not load again.
    const previous = lastSeenUpdatedAt.current;
    lastSeenUpdatedAt.current = updatedAt;
    try {
      await loadSessionHistory(session.id, {
        session,
        pageSize: MESSAGE_PAGE_SIZE,
        queuedIds: snap.queuedMessageIds ?? [],
      });
    } catch (failure) {
      if (currentId.current === id && lastSeenUpdatedAt.current === updatedAt) lastSeenUpdatedAt.current = previous;
      console.warn('Cannot load the conversation:', failure);
    }
  }, []);

  const refresh = useCallback(
    async (showLoading = false, options: { includeSessionPayload: boolean } = NO_PAYLOAD) => {
      const id = workspaceId;
      if (showLoading) setLoading(true);
      try {
        const next = await workspaceGetSnapshot(id, options);
        if (!mounted.current || currentId.current !== id || !next) return;
        setSnapshot((held) => keepSame(held, mergeSnapshot(held, next, !options.includeSessionPayload)));
        setError('');
        void hydrate(id, next);
      } catch (failure) {
        if (mounted.current && currentId.current === id) setError(errorText(failure, 'Failed to load workspace.'));
      } finally {
        if (mounted.current && currentId.current === id) setLoading(false);
      }
    },
    [workspaceId, hydrate],
  );

  useEffect(() => {
    lastSeenUpdatedAt.current = null;
    void refresh(true);
    const timer = setInterval(() => void refresh(false), SNAPSHOT_POLL_MS);
    return () => clearInterval(timer);
  }, [refresh]);

  // ---- the session as the store holds it

  const current = snapshot !== null && snapshot.workspaceId === workspaceId;
  // A workspace whose first message was just sent has its session in the
  // store before a snapshot names it.
  const tabSessionId = useAssistantStore((s) => s.activeSessionByTab[`workspace:${workspaceId}`]);
  const sessionId = current ? (snapshot.session?.id ?? tabSessionId ?? null) : null;
  const sessionState = useAssistantStore((s) => (sessionId ? s.sessions[sessionId] : undefined));
  const isStreaming = sessionState?.isStreaming ?? false;

  useEffect(() => {
    markOpened(workspaceId);
    return () => markOpened(workspaceId);
  }, [workspaceId, isStreaming]);

  const messages = sessionState?.messages ?? (current ? snapshot.messages : undefined) ?? null;
  const toolCalls = sessionState?.toolCalls ?? (current ? snapshot.toolCalls : undefined) ?? [];
  const queuedIds = sessionState?.queuedMessageIds ?? (current ? snapshot.queuedMessageIds : undefined) ?? [];
  const shownMessages = messages && messages.length > 0 ? messages : null;
  const messageCount = sessionState?.totalMessageCount ?? messages?.length ?? 0;
  const hydrating = !shownMessages && (loading || !current);

  // The store follows runs through their events; the snapshot is up to 5 s
  // old, and Stop must cancel the run that is going on now.
  // A run the snapshot still shows as active counts only while the store
  // has not seen it end.
  const liveRuns = useMemo(() => {
    if (!sessionState) return snapshot?.runs;
    const known = new Set(sessionState.runs.map((r) => r.id));
    return [...sessionState.runs, ...(snapshot?.runs ?? []).filter((r) => !known.has(r.id))];
  }, [sessionState, snapshot]);
  const activeRun = activeRunOf(liveRuns);
  const latestRun = latestRunOf(sessionState ? sessionState.runs : snapshot?.runs);
  const runError = runErrorOf(latestRun);
  const tasks = snapshot?.tasks ?? [];
  const activeTaskCount = tasks.filter((t) => t.status === 'running' || t.status === 'queued').length;

  // ---- pending fork prompt

  useEffect(() => {
    if (!snapshot || takenForkPrompts.current.has(workspaceId)) return;
    const prompt = takeForkPrompt(workspaceId);
    if (prompt === null) return;
    takenForkPrompts.current.add(workspaceId);
    const id = workspaceId;
    const startedWith = snapshot;
    const stale = () => !mounted.current || currentId.current !== id || snapshotRef.current !== startedWith;
    void (async () => {
      try {
        await sendPrompt(id, prompt, [], {
          noConnection: 'Add an enabled assistant provider connection before sending the fork prompt.',
          stale,
        });
        if (stale()) return;
        void refresh();
      } catch (failure) {
        if (!stale()) setError(errorText(failure, 'Failed to start the fork prompt.'));
      }
    })();
  }, [snapshot, workspaceId, refresh]);

  // ---- run controls

  const runNow = async () => {
    if (flight.current.runNow) return;
    flight.current.runNow = true;
    setRunNowBusy(true);
    try {
      await workspaceRunNow(workspaceId);
      setError('');
      void refresh();
    } catch (failure) {
      setError(errorText(failure, 'Failed to start run.'));
    } finally {
      flight.current.runNow = false;
      if (mounted.current) setRunNowBusy(false);
    }
  };

  const stop = useCallback(
    async (runId: string | null | undefined) => {
      if (!runId || flight.current.stop) return;
      flight.current.stop = true;
      setStoppingRunId(runId);
      try {
        await assistantCancelRun(runId);
        setError('');
        void refresh();
      } catch (failure) {
        setError(errorText(failure, 'Failed to stop run.'));
        flight.current.stop = false;
        setStoppingRunId(null);
      }
    },
    [refresh],
  );

  // A cancelled run is still "stopping" until a snapshot no longer lists it
  // as active.
  useEffect(() => {
    if (!stoppingRunId || !snapshot) return;
    const run = (liveRuns ?? []).find((r) => r.id === stoppingRunId);
    if (!run || !isActiveStatus(run.status)) {
      flight.current.stop = false;
      setStoppingRunId(null);
    }
  }, [snapshot, liveRuns, stoppingRunId]);

  const activeRunId = activeRun?.id ?? null;
  useEffect(() => {
    if (!activeRunId) return;
    const onKey = (event: KeyboardEvent) => {
      if (!isStopRunShortcut(event)) return;
      event.preventDefault();
      void stop(activeRunId);
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [activeRunId, stop]);

  const setPaused = async (paused: boolean) => {
    if (flight.current.pause) return;
    flight.current.pause = true;
    setPauseBusy(true);
    setSnapshot((s) => (s ? { ...s, schedulePaused: paused } : s));
    try {
      await workspaceSetSchedulePaused(workspaceId, paused);
      setError('');
      void refresh();
    } catch (failure) {
      setError(errorText(failure, 'Failed to update pause state.'));
      setSnapshot((s) => (s ? { ...s, schedulePaused: !paused } : s));
    } finally {
      flight.current.pause = false;
      if (mounted.current) setPauseBusy(false);
    }
  };

  // ---- panels

  const panel = panels[workspaceId] ?? NO_PANEL;
  const setActivePanel = (next: PanelId | null) =>
    setPanels((all) => {
      const was = all[workspaceId] ?? NO_PANEL;
      return {
        ...all,
        [workspaceId]: {
          activePanel: next,
          previewEntry: next === 'memories' || next === 'artifacts' ? was.previewEntry : null,
          viewingTask: next === 'tasks' ? was.viewingTask : null,
        },
      };
    });

  const onLoadOlderMessages = () => {
    if (!sessionId) return;
    loadOlderMessages(sessionId, MESSAGE_PAGE_SIZE).catch((failure: unknown) =>
      console.warn('Cannot load older messages:', failure),
    );
  };

  // ---- preview and task transcript beside the drawer

  const updatePanel = (patch: Partial<PanelState>) =>
    setPanels((all) => ({ ...all, [workspaceId]: { ...(all[workspaceId] ?? NO_PANEL), ...patch } }));
  const showPreview = (previewEntry: PreviewEntry | null) => updatePanel({ previewEntry, viewingTask: null });

  const selectEntry = (kind: 'memory' | 'artifact', entry: WorkspaceFileEntry) => {
    if (kind === 'artifact' && entry.viewer === 'external') {
      openWorkspacePath(workspaceId, entry.relativePath ?? entry.path, 'system', entry.pathBytes).catch((failure: unknown) =>
        setError(errorText(failure, `Failed to open ${entry.name ?? entry.path} with the system app.`)),
      );
      return;
    }
    showPreview({ kind, entry });
  };

  const navigatePreview = (path: string) => {
    const artifact = (snapshot?.artifacts ?? []).find((e) => e.path === path);
    const memory = (snapshot?.memories ?? []).find((e) => e.path === path);
    const entry = artifact ?? memory ?? { path, relativePath: path, name: baseName(path), viewer: '' };
    showPreview({ kind: memory && !artifact ? 'memory' : 'artifact', entry });
  };

  const deletePreviewed = async (entry: WorkspaceFileEntry) => {
    try {
      await workspaceDeletePath(workspaceId, entry.path, entry.pathBytes);
      showPreview(null);
      void refresh();
    } catch (failure) {
      console.warn('Cannot delete the file:', failure);
      window.alert(`Failed to delete “${entry.name ?? entry.path}”: ${errorText(failure, String(failure))}`);
    }
  };

  const closePreviewUnder = (path: string) => {
    const shown = panel.previewEntry?.entry.path;
    if (shown !== undefined && isAtOrBelow(shown, path)) showPreview(null);
  };

  const drawerOpen = snapshot !== null && panel.activePanel !== null;
  const preview = drawerOpen ? panel.previewEntry : null;
  const viewedTask = drawerOpen && panel.activePanel === 'tasks' ? panel.viewingTask : null;

  const page = (
    <section className="workspace-page">
      <WorkspaceHeader
        workspaceId={workspaceId}
        generic={generic}
        snapshot={snapshot}
        messageCount={messageCount}
        activeRun={activeRun}
        stoppingRunId={stoppingRunId}
        runNowBusy={runNowBusy}
        pauseBusy={pauseBusy}
        activeTaskCount={activeTaskCount}
        activePanel={panel.activePanel}
        onTogglePanel={(id) => setActivePanel(panel.activePanel === id ? null : id)}
        onStop={() => void stop(activeRun?.id)}
        onRunNow={() => void runNow()}
        onSetPaused={(paused) => void setPaused(paused)}
        onRenamed={(title) => {
          setSnapshot((s) => (s && s.workspaceId === workspaceId ? { ...s, title } : s));
          void fleet?.loadWorkspaces();
        }}
      />
      {error && (
        <div className="workspace-page__banner banner banner--error" role="alert">
          {folderGone(error) ? (
            <span className="workspace-page__gone">
              <span>
                This workspace's folder is gone: it was moved or deleted outside VELK.{' '}
                <ReadableErrorText text={error} />
              </span>
              {fleet?.requestDelete && (
                <Button size="sm" variant="danger" onClick={() => fleet.requestDelete?.(workspaceId, snapshot?.title ?? '')}>
                  Remove from list
                </Button>
              )}
            </span>
          ) : (
            <ReadableErrorText text={error} />
          )}
        </div>
      )}
      <AttentionBanner tasks={current ? tasks : []} />
      <div
        className={`workspace-body${drawerOpen ? ' has-drawer' : ''}${preview || viewedTask ? ' has-side-panel' : ''}`}
      >
        <ChatFirstContent sidePanel={preview ? 'preview' : viewedTask ? 'task' : null}>
          {shownMessages ? (
            <>
              <SessionTranscript
                key={workspaceId}
                sessionId={sessionId}
                workspaceId={workspaceId}
                messages={shownMessages}
                toolCalls={toolCalls}
                isStreaming={isStreaming}
                runError={runError}
                runErrorIsLimit={isUsageLimitError(runError)}
                runStartedAt={sessionState?.runStartedAt ?? null}
                queuedMessageIds={queuedIds}
                onDeleteQueuedMessage={(messageId) => {
                  if (sessionId) assistantDeleteQueuedMessage(sessionId, messageId).catch((e) => console.warn(e));
                }}
                onEditQueuedMessage={(messageId, text) => {
                  if (sessionId) assistantEditQueuedMessage(sessionId, messageId, text).catch((e) => console.warn(e));
                }}
                hasOlderMessages={sessionState?.hasOlderMessages ?? false}
                isLoadingOlderMessages={sessionState?.isLoadingOlderMessages ?? false}
                onLoadOlderMessages={onLoadOlderMessages}
              />
              <UnreachableMcpNotice servers={sessionState?.unreachableMcpServers ?? NO_UNREACHABLE} />
              <div className="approvals-region">
                <AskUserPanel sessionId={sessionId} />
                <PermissionRequestCards workspaceId={workspaceId} />
                <PathGrantRequestCards workspaceId={workspaceId} />
              </div>
            </>
          ) : hydrating ? (
            <div className="chat-loading" role="status" aria-live="polite" aria-busy="true">
              <span className="chat-loading__dot" />
              Loading conversation…
            </div>
          ) : (
            <div className="chat-empty">
              <ChatIcon size={30} />
              <h2>Start a conversation</h2>
              <p>
                Type a message in the terminal below to begin. This workspace can search the web, create documents,
                and use any attached MCP servers.
              </p>
              {runError && <RunErrorNotice text={runError} isLimit={isUsageLimitError(runError)} />}
            </div>
          )}
        </ChatFirstContent>
        {drawerOpen && snapshot && panel.activePanel && (
          <WorkspaceDrawer
            panel={panel.activePanel}
            workspaceId={workspaceId}
            snapshot={snapshot}
            onClose={() => setActivePanel(null)}
            onChanged={() => refresh()}
            onError={setError}
            onViewTask={(task) => updatePanel({ viewingTask: task, previewEntry: null })}
            onSelect={selectEntry}
            onPathGone={closePreviewUnder}
          />
        )}
        {preview && (
          <div className="workspace-side-panel">
            <WorkspaceFilePreviewPanel
              workspaceId={workspaceId}
              kind={preview.kind}
              entry={preview.entry}
              onClose={() => showPreview(null)}
              onNavigate={navigatePreview}
              onDelete={preview.kind === 'artifact' ? () => void deletePreviewed(preview.entry) : undefined}
            />
          </div>
        )}
        {viewedTask && (
          <WorkspaceTaskTranscriptPanel task={viewedTask} onClose={() => updatePanel({ viewingTask: null })} />
        )}
      </div>
      <WorkspaceSettingsModal
        isOpen={settingsDialog.open}
        onClose={() => setSettingsDialog((s) => ({ ...s, open: false }))}
        workspaceId={workspaceId}
        snapshot={current ? snapshot : null}
        initialSelection={settingsDialog.selection}
        onChanged={() => refresh()}
      />
    </section>
  );
  // The roster's Edit and "+ Add Agent" open the dialog through the context.
  return <WorkspaceSettingsContext.Provider value={openWorkspaceSettings}>{page}</WorkspaceSettingsContext.Provider>;
}

const NO_UNREACHABLE: UnreachableMcpServer[] = [];

// The backend's answer for a workspace whose folder (and so its settings
// file) no longer exists.
const folderGone = (text: string) => /\.velk\/config\.json\b[^]*No such file or directory/.test(text);

// The selected MCP servers the latest run had to do without: the model
// answered without their tools, and the user is told so under its answer.
function UnreachableMcpNotice({ servers }: { servers: UnreachableMcpServer[] }) {
  if (servers.length === 0) return null;
  return (
    <div className="mcp-unreachable" role="status">
      {servers.map((server) => (
        <p key={server.id} className="mcp-unreachable__line" title={server.error || undefined}>
          <WarningIcon size={14} aria-hidden="true" />
          <span>
            <strong>{server.name}</strong> could not be reached; its tools were not offered.
          </span>
        </p>
      ))}
    </div>
  );
}

// Narrower than this, the chat column and its composer are not drawn beside
// a side panel: the panel lies over them (WorkspacePanels.css).
const CHAT_MIN_WIDTH = 420;

// The chat column publishes where it is, for the composer floating over it,
// and whether a side panel covers it, when the composer gives way.
function ChatFirstContent({ children, sidePanel }: { children: ReactNode; sidePanel: 'preview' | 'task' | null }) {
  const column = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const el = column.current;
    if (!el) return;
    const html = document.documentElement;
    const root = html.style;
    const panel = sidePanel
      ? el.parentElement?.querySelector(':scope > .workspace-side-panel, :scope > .task-transcript')
      : null;
    const publish = () => {
      const own = el.getBoundingClientRect();
      const parent = el.parentElement?.getBoundingClientRect();
      const left = Math.max(own.left, parent?.left ?? own.left);
      // The column's own width: beside an open drawer the composer must
      // not reach over it.
      const width = Math.max(own.right - left, 0);
      root.setProperty('--chat-card-center', `${Math.round(left + width / 2)}px`);
      root.setProperty('--chat-card-width', `${Math.round(width)}px`);
      const panelLeft = panel?.getBoundingClientRect().left ?? Infinity;
      html.toggleAttribute('data-chat-covered', panelLeft < left + CHAT_MIN_WIDTH - 0.5);
    };
    publish();
    let frame = 0;
    const observer =
      typeof ResizeObserver === 'function'
        ? new ResizeObserver(() => {
            if (frame) return;
            frame = requestAnimationFrame(() => {
              frame = 0;
              publish();
            });
          })
        : null;
    observer?.observe(el);
    if (el.parentElement) observer?.observe(el.parentElement);
    // A preview maximised or restored moves over the column or off it.
    if (panel) observer?.observe(panel);
    return () => {
      observer?.disconnect();
      if (frame) cancelAnimationFrame(frame);
      root.removeProperty('--chat-card-center');
      root.removeProperty('--chat-card-width');
      html.removeAttribute('data-chat-covered');
    };
  }, [sidePanel]);
  return (
    <div className="chat-column" ref={column}>
      {children}
    </div>
  );
}

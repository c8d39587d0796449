// One workspace: its header with the run controls and panel counters, the
// conversation of its session, and a drawer with one side panel. The
// snapshot is re-read every 5 s without the session payload; the
// conversation lives in the assistant store, filled here when the session
// is new to it or has changed.
import { type ReactNode, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { useParams } from 'react-router';

import { workspaceMarkOpened } from '../api/commands';
import { Button } from '../components/Button';
import { type WorkspaceSettingsSelection, WorkspaceSettingsModal } from '../dialogs/WorkspaceSettingsModal';
import { type FleetContext, useFleetContext } from '../fleet/FleetLayout';
import { useAssistantStore } from '../stores/assistantStore';
import { ReadableErrorText } from '../transcript/ChatTranscript';
import { WorkspaceTaskTranscriptPanel } from '../transcript/WorkspaceTaskTranscriptPanel';
import { useForkPrompt } from './useForkPrompt';
import { useRunControls } from './useRunControls';
import { useWorkspacePanels } from './useWorkspacePanels';
import { useWorkspaceSnapshot } from './useWorkspaceSnapshot';
import { WorkspaceConversation } from './WorkspaceConversation';
import { WorkspaceDrawer } from './WorkspaceDrawer';
import { WorkspaceFilePreviewPanel } from './WorkspaceFilePreviewPanel';
import { AttentionBanner } from './WorkspaceTasks';
import { WorkspaceHeader } from './WorkspaceHeader';
import { WorkspaceSettingsContext } from './workspaceSettingsContext';
import { activeRunOf, GENERIC_WORKSPACE_ID, latestRunOf, runErrorOf } from './workspaceModel';
import './WorkspacePage.css';

export type { PreviewEntry } from './useWorkspacePanels';

const markOpened = (id: string) => {
  workspaceMarkOpened(id).catch(() => {});
};

export function WorkspacePage() {
  const { workspaceId: param } = useParams();
  const workspaceId = param || GENERIC_WORKSPACE_ID;
  const generic = workspaceId === GENERIC_WORKSPACE_ID;
  const fleet = useFleetContext();

  const workspace = useWorkspaceSnapshot(workspaceId);
  const { snapshot, setSnapshot, loading, error, setError, refresh } = workspace;
  const [settingsDialog, setSettingsDialog] = useState<{ open: boolean; selection: WorkspaceSettingsSelection }>({
    open: false,
    selection: { kind: 'general' },
  });
  const openWorkspaceSettings = useCallback(
    (selection: WorkspaceSettingsSelection = { kind: 'general' }) => setSettingsDialog({ open: true, selection }),
    [],
  );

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

  useForkPrompt(workspaceId, workspace);
  const controls = useRunControls(workspaceId, workspace, liveRuns, activeRun?.id ?? null);
  const panels = useWorkspacePanels(workspaceId, snapshot, refresh, setError);
  const { drawerOpen, preview, viewedTask } = panels;

  const page = (
    <section className="workspace-page">
      <WorkspaceHeader
        workspaceId={workspaceId}
        generic={generic}
        snapshot={snapshot}
        messageCount={messageCount}
        activeRun={activeRun}
        stoppingRunId={controls.stoppingRunId}
        runNowBusy={controls.runNowBusy}
        pauseBusy={controls.pauseBusy}
        activeTaskCount={activeTaskCount}
        activePanel={panels.activePanel}
        onTogglePanel={panels.togglePanel}
        onStop={() => void controls.stop(activeRun?.id)}
        onRunNow={() => void controls.runNow()}
        onSetPaused={(paused) => void controls.setPaused(paused)}
        onRenamed={(title) => {
          setSnapshot((s) => (s && s.workspaceId === workspaceId ? { ...s, title } : s));
          void fleet?.loadWorkspaces();
        }}
      />
      {error && <WorkspaceErrorBanner error={error} fleet={fleet} workspaceId={workspaceId} title={snapshot?.title ?? ''} />}
      <AttentionBanner tasks={current ? tasks : []} />
      <div
        className={`workspace-body${drawerOpen ? ' has-drawer' : ''}${preview || viewedTask ? ' has-side-panel' : ''}`}
      >
        <ChatFirstContent sidePanel={preview ? 'preview' : viewedTask ? 'task' : null}>
          <WorkspaceConversation
            workspaceId={workspaceId}
            sessionId={sessionId}
            sessionState={sessionState}
            messages={shownMessages}
            toolCalls={toolCalls}
            queuedIds={queuedIds}
            isStreaming={isStreaming}
            hydrating={hydrating}
            runError={runError}
          />
        </ChatFirstContent>
        {drawerOpen && snapshot && panels.activePanel && (
          <WorkspaceDrawer
            panel={panels.activePanel}
            workspaceId={workspaceId}
            snapshot={snapshot}
            onClose={() => panels.setActivePanel(null)}
            onChanged={() => refresh()}
            onError={setError}
            onViewTask={panels.viewTask}
            onSelect={panels.selectEntry}
            onPathGone={panels.closePreviewUnder}
          />
        )}
        {preview && (
          <div className="workspace-side-panel">
            <WorkspaceFilePreviewPanel
              workspaceId={workspaceId}
              kind={preview.kind}
              entry={preview.entry}
              onClose={() => panels.showPreview(null)}
              onNavigate={panels.navigatePreview}
              onDelete={preview.kind === 'artifact' ? () => void panels.deletePreviewed(preview.entry) : undefined}
            />
          </div>
        )}
        {viewedTask && <WorkspaceTaskTranscriptPanel task={viewedTask} onClose={panels.closeTask} />}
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

// An error of the page, above the chat; a folder gone outside VELK offers
// to take the workspace off the list.
function WorkspaceErrorBanner({
  error,
  fleet,
  workspaceId,
  title,
}: {
  error: string;
  fleet: FleetContext | undefined;
  workspaceId: string;
  title: string;
}) {
  return (
    <div className="workspace-page__banner banner banner--error" role="alert">
      {folderGone(error) ? (
        <span className="workspace-page__gone">
          <span>
            This workspace's folder is gone: it was moved or deleted outside VELK.{' '}
            <ReadableErrorText text={error} />
          </span>
          {fleet?.requestDelete && (
            <Button size="sm" variant="danger" onClick={() => fleet.requestDelete?.(workspaceId, title)}>
              Remove from list
            </Button>
          )}
        </span>
      ) : (
        <ReadableErrorText text={error} />
      )}
    </div>
  );
}

// The backend's answer for a workspace whose folder (and so its settings
// file) no longer exists.
const folderGone = (text: string) => /\.velk\/config\.json\b[^]*No such file or directory/.test(text);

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

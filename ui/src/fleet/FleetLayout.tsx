// The frame of the fleet pages: the top bar with the fleet's counters, the
// rail of workspaces, and the page of the matched route beside it. Every
// fleet-level action is the layout's, from its hooks; the rail only calls
// back.
import { useMemo } from 'react';
import { Outlet, useMatch, useNavigate, useOutletContext } from 'react-router';

import type { WorkspaceListEntry } from '../api/types';
import { BusyOverlay } from '../dialogs/BusyOverlay';
import { ConfirmDialog } from '../dialogs/ConfirmDialog';
import { SettingsModal } from '../dialogs/SettingsModal';
import { WorkspaceSettingsModal } from '../dialogs/WorkspaceSettingsModal';
import { useDeleteWorkspace, useSchedulerPause, useWorkspaceActions, useWorkspaceSettingsDialog } from './fleetActions';
import {
  useActiveRunCounts,
  useFlash,
  useFleetWindowEvents,
  useGlobalSettingsDialog,
  usePendingApprovalCounts,
} from './fleetHooks';
import { fleetCounters, workspacePath } from './fleetModel';
import { FleetRail } from './FleetRail';
import { FleetTopBar } from './FleetTopBar';
import { useFleetList } from './useFleetList';
import { useFleetDocumentProperties, useRailCollapsed } from './useRailLayout';
import './FleetLayout.css';

export interface FleetContext {
  workspaces: WorkspaceListEntry[];
  loadWorkspaces(): Promise<void>;
  // Asks, with the rail's own confirmation, to delete a workspace.
  requestDelete?(id: string, title: string): void;
}

export const useFleetContext = () => useOutletContext<FleetContext | undefined>();

export function FleetLayout() {
  const navigate = useNavigate();
  const match = useMatch('/workspace/:workspaceId');
  const selectedId = match?.params.workspaceId ?? null;

  const { collapsed, toggleCollapsed } = useRailCollapsed();
  const activeRuns = useActiveRunCounts();
  const approvalCounts = usePendingApprovalCounts();
  const list = useFleetList();
  const { workspaces, listed, error, loadWorkspaces } = list;
  const counters = useMemo(
    () => fleetCounters(workspaces, activeRuns, approvalCounts),
    [workspaces, activeRuns, approvalCounts],
  );
  const scheduler = useSchedulerPause(list);
  const { flash, showFlash } = useFlash();
  const body = useFleetDocumentProperties(collapsed, error);

  const actions = useWorkspaceActions(list, navigate, showFlash);
  const removal = useDeleteWorkspace(list, selectedId, navigate);
  const { wsSettings, openWorkspaceSettings, workspaceSettingsChanged, closeWorkspaceSettings } =
    useWorkspaceSettingsDialog(list);
  const { settings, openSettings, closeSettings } = useGlobalSettingsDialog();
  useFleetWindowEvents(openSettings, openWorkspaceSettings, actions.fork);

  const { requestDelete } = removal;
  const context: FleetContext = useMemo(
    () => ({ workspaces, loadWorkspaces, requestDelete }),
    [workspaces, loadWorkspaces, requestDelete],
  );

  return (
    <div className="fleet-layout">
      <FleetTopBar counters={counters} onOpenSettings={() => openSettings({})} />
      <div className="fleet-body" ref={body}>
        <FleetRail
          workspaces={workspaces}
          listed={listed}
          selectedId={selectedId}
          attentionCounts={approvalCounts}
          activeRuns={activeRuns}
          collapsed={collapsed}
          onToggleCollapsed={toggleCollapsed}
          onSelect={(id) => navigate(workspacePath(id))}
          onCreate={() => void actions.create()}
          onRunNow={(id) => void actions.runNow(id)}
          onTogglePause={(id, paused) => void actions.togglePause(id, paused)}
          onToggleStar={(id, starred) => void actions.toggleStar(id, starred)}
          onSettings={(id) => void openWorkspaceSettings(id)}
          onFork={(id) => void actions.fork(id)}
          onDelete={requestDelete}
          runNowBusyId={actions.runNowBusyId}
          forkBusyId={actions.forkBusyId}
          pauseBusyId={actions.pauseBusyId}
          schedulerPaused={scheduler.schedulerPaused}
          schedulerPauseBusy={scheduler.schedulerPauseBusy}
          onToggleSchedulerPaused={() => void scheduler.toggleSchedulerPaused()}
          onArtifactDrop={(id, artifact) => void actions.artifactDrop(id, artifact)}
        />
        <main className="fleet-content">
          {(error || flash) && (
            <div className="fleet-banners">
              {error && (
                <div className="banner banner--error" role="alert">
                  {error}
                </div>
              )}
              {flash && (
                <div className="banner banner--flash" role="status">
                  {flash}
                </div>
              )}
            </div>
          )}
          <Outlet context={context} />
        </main>
      </div>
      <WorkspaceSettingsModal
        isOpen={wsSettings.open}
        onClose={closeWorkspaceSettings}
        workspaceId={wsSettings.id ?? ''}
        snapshot={wsSettings.snapshot}
        initialSelection={{ kind: 'general' }}
        onChanged={() => void workspaceSettingsChanged()}
      />
      <SettingsModal
        isOpen={settings.open}
        initialTab={settings.tab}
        initialProviderAction={settings.providerAction}
        onClose={closeSettings}
      />
      <BusyOverlay
        open={actions.forkBusyId !== null}
        title="Forking workspace…"
        body="Copying agents, settings, and artifacts into the new workspace."
      />
      <ConfirmDialog
        open={removal.deleteTarget !== null}
        title="Delete workspace?"
        body={
          <>
            <strong>{removal.deleteTarget?.title}</strong> will be permanently deleted, along with its agents, chat history,
            schedules, and artifacts. This cannot be undone.
          </>
        }
        confirmLabel="Delete workspace"
        cancelLabel="Cancel"
        tone="danger"
        busy={removal.deleteBusy}
        onConfirm={() => void removal.confirmDelete()}
        onCancel={removal.cancelDelete}
      />
    </div>
  );
}

// The frame of the fleet pages: the top bar with the fleet's counters, the
// rail of workspaces, and the page of the matched route beside it. Every
// fleet-level action lives here; the rail only calls back.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { Outlet, useMatch, useNavigate, useOutletContext } from 'react-router';

import {
  getSchedulerPaused,
  setSchedulerPaused as sendSchedulerPaused,
  workspaceCopyPath,
  workspaceCreate,
  workspaceDelete,
  workspaceFork,
  workspaceGetSnapshot,
  workspaceList,
  workspaceRunNow,
  workspaceSetSchedulePaused,
  workspaceSetStarred,
} from '../api/commands';
import { errorText } from '../api/core';
import type { WorkspaceListEntry, WorkspaceSnapshot } from '../api/types';
import { IconButton } from '../components/Button';
import { GearIcon } from '../components/icons';
import { useMediaQuery } from '../components/useMediaQuery';
import { BusyOverlay } from '../dialogs/BusyOverlay';
import { ConfirmDialog } from '../dialogs/ConfirmDialog';
import { SettingsModal } from '../dialogs/SettingsModal';
import { WorkspaceSettingsModal } from '../dialogs/WorkspaceSettingsModal';
import { showRunRequested } from '../stores/activeRunsStore';
import { useActiveRunCounts, usePendingApprovalCounts } from './fleetHooks';
import {
  type DraggedArtifact,
  FLASH_MS,
  fleetCounters,
  LIST_POLL_MS,
  RAIL_AUTO_COLLAPSE_QUERY,
  RAIL_WIDTH_COLLAPSED,
  RAIL_WIDTH_EXPANDED,
  readRailCollapsed,
  RUN_NOW_MARKER_MS,
  storeForkPrompt,
  writeRailCollapsed,
} from './fleetModel';
import { FleetRail } from './FleetRail';
import { keepSame } from '../sameData';
import { UpdateAvailableBadge } from '../updates/UpdateAvailableBadge';
import './FleetLayout.css';

export interface FleetContext {
  workspaces: WorkspaceListEntry[];
  loadWorkspaces(): Promise<void>;
  // Asks, with the rail's own confirmation, to delete a workspace.
  requestDelete?(id: string, title: string): void;
}

export const useFleetContext = () => useOutletContext<FleetContext | undefined>();

export const workspacePath = (id: string) => `/workspace/${encodeURIComponent(id)}`;

interface WorkspaceUiCommand {
  action?: string;
  workspaceId?: string;
  prompt?: string;
}

export function FleetLayout() {
  const navigate = useNavigate();
  const match = useMatch('/workspace/:workspaceId');
  const selectedId = match?.params.workspaceId ?? null;

  const [workspaces, setWorkspaces] = useState<WorkspaceListEntry[]>([]);
  // Until the first list arrives, an empty rail means nothing yet.
  const [listed, setListed] = useState(false);
  const [error, setError] = useState('');
  const [flash, setFlashText] = useState('');
  const flashTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const [storedCollapsed, setStoredCollapsed] = useState(readRailCollapsed);
  // A narrow window folds the rail by itself; opening it there lasts until
  // the window is wide again, and the stored choice stays as it was.
  const narrow = useMediaQuery(RAIL_AUTO_COLLAPSE_QUERY);
  const [openWhileNarrow, setOpenWhileNarrow] = useState(false);
  if (!narrow && openWhileNarrow) setOpenWhileNarrow(false);
  const collapsed = narrow ? !openWhileNarrow : storedCollapsed;
  const [wsSettings, setWsSettings] = useState<{ open: boolean; id: string | null; snapshot: WorkspaceSnapshot | null }>(
    { open: false, id: null, snapshot: null },
  );
  const wsSettingsId = useRef<string | null>(null);
  wsSettingsId.current = wsSettings.open ? wsSettings.id : null;
  const [deleteTarget, setDeleteTarget] = useState<{ id: string; title: string } | null>(null);
  const [deleteBusy, setDeleteBusy] = useState(false);
  const [settings, setSettings] = useState<{ open: boolean; tab: string; providerAction: string | null }>({
    open: false,
    tab: 'provider',
    providerAction: null,
  });
  const [forkBusyId, setForkBusyId] = useState<string | null>(null);
  const [runNowBusyId, setRunNowBusyId] = useState<string | null>(null);
  const [pauseBusyId, setPauseBusyId] = useState<string | null>(null);
  // Mirrors of the busy markers: a second click in the same tick must see
  // the first one's marker.
  const busy = useRef({ fork: null as string | null, runNow: null as string | null, pause: null as string | null });
  const [schedulerPaused, setSchedulerPausedFlag] = useState(false);
  const [schedulerPauseBusy, setSchedulerPauseBusy] = useState(false);
  const schedulerBusy = useRef(false);

  const activeRuns = useActiveRunCounts();
  const approvalCounts = usePendingApprovalCounts();
  const counters = useMemo(
    () => fleetCounters(workspaces, activeRuns, approvalCounts),
    [workspaces, activeRuns, approvalCounts],
  );

  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const fail = useCallback((failure: unknown, fallback: string) => {
    if (mounted.current) setError(errorText(failure, fallback));
  }, []);

  const loadWorkspaces = useCallback(async () => {
    try {
      const rows = await workspaceList();
      if (!mounted.current) return;
      setWorkspaces((held) => keepSame(held, rows ?? []));
      setListed(true);
      setError('');
    } catch (failure) {
      fail(failure, 'Failed to load workspaces.');
    }
  }, [fail]);

  useEffect(() => {
    void loadWorkspaces();
    const timer = setInterval(() => void loadWorkspaces(), LIST_POLL_MS);
    return () => clearInterval(timer);
  }, [loadWorkspaces]);

  useEffect(() => {
    let live = true;
    getSchedulerPaused().then(
      (paused) => {
        if (live) setSchedulerPausedFlag(paused === true);
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, []);

  const showFlash = useCallback((text: string) => {
    if (flashTimer.current) clearTimeout(flashTimer.current);
    setFlashText(text);
    flashTimer.current = setTimeout(() => {
      flashTimer.current = null;
      setFlashText('');
    }, FLASH_MS);
  }, []);

  useEffect(
    () => () => {
      if (flashTimer.current) clearTimeout(flashTimer.current);
    },
    [],
  );

  // ---- document properties for the floating composer

  useEffect(() => {
    document.documentElement.style.setProperty(
      '--fleet-rail-width',
      collapsed ? RAIL_WIDTH_COLLAPSED : RAIL_WIDTH_EXPANDED,
    );
  }, [collapsed]);

  const body = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const measure = () => {
      const top = body.current?.getBoundingClientRect().top ?? 0;
      document.documentElement.style.setProperty('--fleet-content-top', `${Math.round(top)}px`);
    };
    measure();
    window.addEventListener('resize', measure);
    return () => window.removeEventListener('resize', measure);
  }, [error]);

  useEffect(
    () => () => {
      document.documentElement.style.removeProperty('--fleet-rail-width');
      document.documentElement.style.removeProperty('--fleet-content-top');
    },
    [],
  );

  // ---- actions

  const toggleCollapsed = () => {
    if (narrow) {
      setOpenWhileNarrow((was) => !was);
      return;
    }
    setStoredCollapsed((was) => {
      writeRailCollapsed(!was);
      return !was;
    });
  };

  const create = async () => {
    try {
      const id = await workspaceCreate();
      await loadWorkspaces();
      navigate(workspacePath(id));
    } catch (failure) {
      fail(failure, 'Failed to create workspace.');
    }
  };

  const openWorkspaceSettings = useCallback(
    async (id: string) => {
      if (!id) return;
      try {
        const snapshot = await workspaceGetSnapshot(id, null);
        if (mounted.current) setWsSettings({ open: true, id, snapshot });
      } catch (failure) {
        fail(failure, 'Failed to open workspace settings.');
      }
    },
    [fail],
  );

  const workspaceSettingsChanged = async () => {
    const id = wsSettingsId.current;
    if (!id) return;
    try {
      const snapshot = await workspaceGetSnapshot(id, null);
      if (wsSettingsId.current === id) setWsSettings((s) => (s.id === id ? { ...s, snapshot } : s));
    } catch {
      // the dialog keeps what it shows
    }
    await loadWorkspaces();
  };

  const fork = useCallback(
    async (id: string, prompt?: string) => {
      if (!id || busy.current.fork) return;
      busy.current.fork = id;
      setForkBusyId(id);
      const text = (prompt ?? '').trim();
      try {
        const newId = await workspaceFork(id, text || null);
        if (text) storeForkPrompt(newId, text);
        setError('');
        await loadWorkspaces();
        navigate(workspacePath(newId));
      } catch (failure) {
        fail(failure, 'Failed to fork workspace.');
      } finally {
        busy.current.fork = null;
        if (mounted.current) setForkBusyId(null);
      }
    },
    [fail, loadWorkspaces, navigate],
  );

  const confirmDelete = async () => {
    if (!deleteTarget || deleteBusy) return;
    setDeleteBusy(true);
    try {
      await workspaceDelete(deleteTarget.id);
      await loadWorkspaces();
      setDeleteTarget(null);
      if (deleteTarget.id === selectedId) navigate('/fleet', { replace: true });
    } catch (failure) {
      fail(failure, 'Failed to delete workspace.');
    } finally {
      setDeleteBusy(false);
    }
  };

  const runNow = async (id: string) => {
    if (!id || busy.current.runNow) return;
    busy.current.runNow = id;
    setRunNowBusyId(id);
    try {
      await workspaceRunNow(id);
      setError('');
      showRunRequested(id, RUN_NOW_MARKER_MS);
    } catch (failure) {
      fail(failure, 'Failed to start run.');
    } finally {
      busy.current.runNow = null;
      if (mounted.current) setRunNowBusyId(null);
    }
  };

  const setRowField = (id: string, field: 'schedulePaused' | 'starred', value: boolean) =>
    setWorkspaces((rows) => rows.map((row) => (row.id === id ? { ...row, [field]: value } : row)));

  const togglePause = async (id: string, currentlyPaused: boolean) => {
    if (!id || busy.current.pause) return;
    busy.current.pause = id;
    setPauseBusyId(id);
    setRowField(id, 'schedulePaused', !currentlyPaused);
    try {
      await workspaceSetSchedulePaused(id, !currentlyPaused);
      setError('');
      await loadWorkspaces();
    } catch (failure) {
      fail(failure, 'Failed to update pause state.');
      if (mounted.current) setRowField(id, 'schedulePaused', currentlyPaused);
    } finally {
      busy.current.pause = null;
      if (mounted.current) setPauseBusyId(null);
    }
  };

  const toggleStar = async (id: string, currentlyStarred: boolean) => {
    setRowField(id, 'starred', !currentlyStarred);
    try {
      await workspaceSetStarred(id, !currentlyStarred);
      setError('');
      await loadWorkspaces();
    } catch (failure) {
      fail(failure, 'Failed to update star.');
      if (mounted.current) setRowField(id, 'starred', currentlyStarred);
    }
  };

  const toggleSchedulerPaused = async () => {
    if (schedulerBusy.current) return;
    schedulerBusy.current = true;
    setSchedulerPauseBusy(true);
    const next = !schedulerPaused;
    setSchedulerPausedFlag(next);
    try {
      await sendSchedulerPaused(next);
    } catch (failure) {
      if (mounted.current) setSchedulerPausedFlag(!next);
      fail(failure, 'Failed to update global pause state.');
    } finally {
      schedulerBusy.current = false;
      if (mounted.current) setSchedulerPauseBusy(false);
    }
  };

  const rowsRef = useRef(workspaces);
  rowsRef.current = workspaces;
  const artifactDrop = async (destinationId: string, artifact: DraggedArtifact) => {
    if (artifact.workspaceId === destinationId) {
      showFlash('That artifact is already in this workspace.');
      return;
    }
    try {
      await workspaceCopyPath(artifact.workspaceId, artifact.path, destinationId);
      setError('');
      const title = rowsRef.current.find((row) => row.id === destinationId)?.title || 'workspace';
      showFlash(`Copied “${artifact.name}” to ${title}.`);
    } catch (failure) {
      fail(failure, `Failed to copy “${artifact.name}”.`);
    }
  };

  // ---- window events

  useEffect(() => {
    const onOpenSettings = (event: Event) => {
      const detail = ((event as CustomEvent).detail ?? {}) as { tab?: string; providerAction?: string };
      setSettings({ open: true, tab: detail.tab || 'provider', providerAction: detail.providerAction ?? null });
    };
    const onUiCommand = (event: Event) => {
      const detail = ((event as CustomEvent).detail ?? {}) as WorkspaceUiCommand;
      if (!detail.action || !detail.workspaceId) return;
      if (detail.action === 'settings') void openWorkspaceSettings(detail.workspaceId);
      else if (detail.action === 'fork') void fork(detail.workspaceId, detail.prompt);
    };
    window.addEventListener('open-global-settings', onOpenSettings);
    window.addEventListener('velk-workspace-ui-command', onUiCommand);
    return () => {
      window.removeEventListener('open-global-settings', onOpenSettings);
      window.removeEventListener('velk-workspace-ui-command', onUiCommand);
    };
  }, [fork, openWorkspaceSettings]);

  const context: FleetContext = useMemo(
    () => ({
      workspaces,
      loadWorkspaces,
      requestDelete: (id: string, title: string) => setDeleteTarget({ id, title: title || 'this workspace' }),
    }),
    [workspaces, loadWorkspaces],
  );
  const plural = counters.total === 1 ? '' : 's';

  return (
    <div className="fleet-layout">
      <header className="fleet-topbar">
        <img src="/icon.svg" alt="Velk" className="fleet-topbar__icon" />
        <span className="fleet-topbar__name">VELK</span>
        <div className="fleet-summary" role="status" aria-label="Fleet summary">
          <strong>{counters.total}</strong> workspace{plural} <span className="fleet-summary__sep">·</span>{' '}
          <strong>{counters.periodic}</strong> periodic <span className="fleet-summary__sep">·</span>{' '}
          <strong>{counters.running}</strong> running <span className="fleet-summary__sep">·</span>{' '}
          <strong className={counters.attention > 0 ? 'is-warning' : undefined}>{counters.attention}</strong> need
          attention
        </div>
        <span className="fleet-topbar__spacer" />
        <UpdateAvailableBadge />
        <IconButton
          label="Open settings"
          tooltip="Settings"
          icon={<GearIcon size={18} />}
          onClick={() => setSettings({ open: true, tab: 'provider', providerAction: null })}
        />
      </header>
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
          onCreate={() => void create()}
          onRunNow={(id) => void runNow(id)}
          onTogglePause={(id, paused) => void togglePause(id, paused)}
          onToggleStar={(id, starred) => void toggleStar(id, starred)}
          onSettings={(id) => void openWorkspaceSettings(id)}
          onFork={(id) => void fork(id)}
          onDelete={(id, title) => setDeleteTarget({ id, title: title || 'this workspace' })}
          runNowBusyId={runNowBusyId}
          forkBusyId={forkBusyId}
          pauseBusyId={pauseBusyId}
          schedulerPaused={schedulerPaused}
          schedulerPauseBusy={schedulerPauseBusy}
          onToggleSchedulerPaused={() => void toggleSchedulerPaused()}
          onArtifactDrop={(id, artifact) => void artifactDrop(id, artifact)}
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
        onClose={() => setWsSettings({ open: false, id: null, snapshot: null })}
        workspaceId={wsSettings.id ?? ''}
        snapshot={wsSettings.snapshot}
        initialSelection={{ kind: 'general' }}
        onChanged={() => void workspaceSettingsChanged()}
      />
      <SettingsModal
        isOpen={settings.open}
        initialTab={settings.tab}
        initialProviderAction={settings.providerAction}
        onClose={() => setSettings((s) => ({ ...s, open: false, providerAction: null }))}
      />
      <BusyOverlay
        open={forkBusyId !== null}
        title="Forking workspace…"
        body="Copying agents, settings, and artifacts into the new workspace."
      />
      <ConfirmDialog
        open={deleteTarget !== null}
        title="Delete workspace?"
        body={
          <>
            <strong>{deleteTarget?.title}</strong> will be permanently deleted, along with its agents, chat history,
            schedules, and artifacts. This cannot be undone.
          </>
        }
        confirmLabel="Delete workspace"
        cancelLabel="Cancel"
        tone="danger"
        busy={deleteBusy}
        onConfirm={() => void confirmDelete()}
        onCancel={() => {
          if (!deleteBusy) setDeleteTarget(null);
        }}
      />
    </div>
  );
}

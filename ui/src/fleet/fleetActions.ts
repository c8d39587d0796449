// The fleet's actions on its workspaces, each guarded against a second
// click while the first is on its way: create, fork, run now, pause and
// star (shown at once, put back if the backend refuses), delete behind its
// confirmation, copy a dragged artifact, and pause every schedule at once.
import { useCallback, useEffect, useRef, useState } from 'react';
import type { NavigateFunction } from 'react-router';

import {
  getSchedulerPaused,
  setSchedulerPaused as sendSchedulerPaused,
  workspaceCopyPath,
  workspaceCreate,
  workspaceDelete,
  workspaceFork,
  workspaceGetSnapshot,
  workspaceRunNow,
  workspaceSetSchedulePaused,
  workspaceSetStarred,
} from '../api/commands';
import type { WorkspaceSnapshot } from '../api/types';
import { showRunRequested } from '../stores/activeRunsStore';
import { type DraggedArtifact, RUN_NOW_MARKER_MS, storeForkPrompt, workspacePath } from './fleetModel';
import type { FleetList } from './useFleetList';

export function useWorkspaceActions(list: FleetList, navigate: NavigateFunction, showFlash: (text: string) => void) {
  const { workspaces, setWorkspaces, setError, mounted, fail, loadWorkspaces } = list;
  const [forkBusyId, setForkBusyId] = useState<string | null>(null);
  const [runNowBusyId, setRunNowBusyId] = useState<string | null>(null);
  const [pauseBusyId, setPauseBusyId] = useState<string | null>(null);
  // Mirrors of the busy markers: a second click in the same tick must see
  // the first one's marker.
  const busy = useRef({ fork: null as string | null, runNow: null as string | null, pause: null as string | null });

  const create = async () => {
    try {
      const id = await workspaceCreate();
      await loadWorkspaces();
      navigate(workspacePath(id));
    } catch (failure) {
      fail(failure, 'Failed to create workspace.');
    }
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

  return { create, fork, runNow, togglePause, toggleStar, artifactDrop, forkBusyId, runNowBusyId, pauseBusyId };
}

// The pause of every schedule, read once and then changed at once on the
// button, put back if the backend refuses.
export function useSchedulerPause(list: FleetList) {
  const { mounted, fail } = list;
  const [schedulerPaused, setSchedulerPausedFlag] = useState(false);
  const [schedulerPauseBusy, setSchedulerPauseBusy] = useState(false);
  const schedulerBusy = useRef(false);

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

  return { schedulerPaused, schedulerPauseBusy, toggleSchedulerPaused };
}

// The workspace waiting for the user's confirmation of its deletion.
export function useDeleteWorkspace(list: FleetList, selectedId: string | null, navigate: NavigateFunction) {
  const { fail, loadWorkspaces } = list;
  const [deleteTarget, setDeleteTarget] = useState<{ id: string; title: string } | null>(null);
  const [deleteBusy, setDeleteBusy] = useState(false);

  const requestDelete = useCallback(
    (id: string, title: string) => setDeleteTarget({ id, title: title || 'this workspace' }),
    [],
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

  const cancelDelete = () => {
    if (!deleteBusy) setDeleteTarget(null);
  };

  return { deleteTarget, deleteBusy, requestDelete, confirmDelete, cancelDelete };
}

// The settings dialog of one workspace, its snapshot read again after every
// change the dialog makes.
export function useWorkspaceSettingsDialog(list: FleetList) {
  const { mounted, fail, loadWorkspaces } = list;
  const [wsSettings, setWsSettings] = useState<{ open: boolean; id: string | null; snapshot: WorkspaceSnapshot | null }>(
    { open: false, id: null, snapshot: null },
  );
  const wsSettingsId = useRef<string | null>(null);
  wsSettingsId.current = wsSettings.open ? wsSettings.id : null;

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

  const closeWorkspaceSettings = () => setWsSettings({ open: false, id: null, snapshot: null });

  return { wsSettings, openWorkspaceSettings, workspaceSettingsChanged, closeWorkspaceSettings };
}

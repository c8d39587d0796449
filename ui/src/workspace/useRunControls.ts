// The header's run controls: run now, pause the schedule, and stop the run
// going on (its button or Ctrl+C). Each takes one request at a time.
import { useCallback, useEffect, useRef, useState } from 'react';

import { assistantCancelRun, workspaceRunNow, workspaceSetSchedulePaused } from '../api/commands';
import { errorText } from '../api/core';
import type { AssistantRun } from '../api/types';
import { isActiveStatus } from '../stores/runStatus';
import type { WorkspaceSnapshotState } from './useWorkspaceSnapshot';
import { isStopRunShortcut } from './workspaceModel';

export function useRunControls(
  workspaceId: string,
  { snapshot, setSnapshot, setError, refresh, mounted }: WorkspaceSnapshotState,
  liveRuns: AssistantRun[] | undefined,
  activeRunId: string | null,
) {
  const [runNowBusy, setRunNowBusy] = useState(false);
  const [pauseBusy, setPauseBusy] = useState(false);
  const [stoppingRunId, setStoppingRunId] = useState<string | null>(null);
  const flight = useRef({ runNow: false, pause: false, stop: false });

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
    [refresh, setError],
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

  return { runNowBusy, pauseBusy, stoppingRunId, runNow, stop, setPaused };
}

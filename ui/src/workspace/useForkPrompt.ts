// A workspace forked from another with a prompt sends that prompt once its
// first snapshot is in, unless the page has moved on by then.
import { useEffect, useRef } from 'react';

import { errorText } from '../api/core';
import { takeForkPrompt } from '../fleet/fleetModel';
import { sendPrompt } from '../stores/assistantActions';
import type { WorkspaceSnapshotState } from './useWorkspaceSnapshot';

export function useForkPrompt(
  workspaceId: string,
  { snapshot, snapshotRef, mounted, currentId, refresh, setError }: WorkspaceSnapshotState,
) {
  const takenForkPrompts = useRef(new Set<string>());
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
  }, [snapshot, workspaceId, refresh, mounted, currentId, snapshotRef, setError]);
}

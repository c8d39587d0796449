// The workspace's snapshot, read when the page opens and every 5 s after
// without the session payload, and the conversation it names loaded into the
// assistant store when the session is new to it or has changed. An answer
// for a workspace the page has left, or after it unmounted, is dropped.
import { type Dispatch, type RefObject, type SetStateAction, useCallback, useEffect, useRef, useState } from 'react';

import { workspaceGetSnapshot } from '../api/commands';
import { errorText } from '../api/core';
import type { WorkspaceSnapshot } from '../api/types';
import { keepSame } from '../sameData';
import { loadSessionHistory, showWorkspaceSession } from '../stores/assistantActions';
import { useAssistantStore } from '../stores/assistantStore';
import { mergeSnapshot, MESSAGE_PAGE_SIZE, SNAPSHOT_POLL_MS } from './workspaceModel';

const NO_PAYLOAD = { includeSessionPayload: false };

export interface WorkspaceSnapshotState {
  snapshot: WorkspaceSnapshot | null;
  setSnapshot: Dispatch<SetStateAction<WorkspaceSnapshot | null>>;
  // The snapshot of the latest render, for a request to tell whether it is stale.
  snapshotRef: RefObject<WorkspaceSnapshot | null>;
  loading: boolean;
  error: string;
  setError(error: string): void;
  refresh(showLoading?: boolean, options?: { includeSessionPayload: boolean }): Promise<void>;
  mounted: RefObject<boolean>;
  // The workspace the page shows now.
  currentId: RefObject<string>;
}

export function useWorkspaceSnapshot(workspaceId: string): WorkspaceSnapshotState {
  const [snapshot, setSnapshot] = useState<WorkspaceSnapshot | null>(null);
  const snapshotRef = useRef(snapshot);
  snapshotRef.current = snapshot;
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState('');
  const currentId = useRef(workspaceId);
  currentId.current = workspaceId;
  const lastSeenUpdatedAt = useRef<number | null>(null);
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

  return { snapshot, setSnapshot, snapshotRef, loading, error, setError, refresh, mounted, currentId };
}

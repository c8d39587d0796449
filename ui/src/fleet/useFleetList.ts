// The fleet's list of workspaces, polled while the layout lives, with the
// layout's error banner: a failed call anywhere in the fleet sets its text,
// and an answer that arrives after the layout has gone is dropped.
import { useCallback, useEffect, useRef, useState } from 'react';

import { workspaceList } from '../api/commands';
import { errorText } from '../api/core';
import type { WorkspaceListEntry } from '../api/types';
import { keepSame } from '../sameData';
import { LIST_POLL_MS } from './fleetModel';

export function useFleetList() {
  const [workspaces, setWorkspaces] = useState<WorkspaceListEntry[]>([]);
  // Until the first list arrives, an empty rail means nothing yet.
  const [listed, setListed] = useState(false);
  const [error, setError] = useState('');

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

  return { workspaces, setWorkspaces, listed, error, setError, mounted, fail, loadWorkspaces };
}

export type FleetList = ReturnType<typeof useFleetList>;

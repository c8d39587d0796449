import { useEffect, useMemo, useState } from 'react';

import { listPendingPathGrantCounts, listPendingPermissionCounts } from '../api/commands';
import { useBackendEvent } from '../api/useBackendEvent';
import { useActiveRunsStore } from '../stores/activeRunsStore';
import { applyAttentionCount, type CountMap, sumCounts } from './fleetModel';

export function useActiveRunCounts(): CountMap {
  const byWorkspace = useActiveRunsStore((state) => state.activeRunsByWorkspace);
  return useMemo(() => {
    const out: CountMap = {};
    for (const [id, runs] of Object.entries(byWorkspace)) out[id] = runs.length;
    return out;
  }, [byWorkspace]);
}

// Command approvals and path grants waiting for the user, per workspace.
export function usePendingApprovalCounts(): CountMap {
  const [approvals, setApprovals] = useState<CountMap>({});
  const [grants, setGrants] = useState<CountMap>({});

  useEffect(() => {
    let live = true;
    Promise.all([
      listPendingPermissionCounts(),
      listPendingPathGrantCounts(),
    ]).then(
      ([first, second]) => {
        if (!live) return;
        setApprovals(first ?? {});
        setGrants(second ?? {});
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, []);

  useBackendEvent('permissions://attention', (payload) =>
    setApprovals((map) => applyAttentionCount(map, payload)),
  );
  useBackendEvent('path-grants://attention', (payload) =>
    setGrants((map) => applyAttentionCount(map, payload)),
  );

  return useMemo(() => sumCounts(approvals, grants), [approvals, grants]);
}

// Run ids that are active per workspace, for the fleet's counters. No empty
// list is kept, and an action that changes nothing leaves the state object
// as it was so that subscribers are not woken.
import { create } from 'zustand';

export interface ActiveRunsStore {
  activeRunsByWorkspace: Record<string, string[]>;
  markRunStarted(workspaceId: string, runId: string): void;
  markRunEnded(workspaceId: string, runId: string): void;
}

export const useActiveRunsStore = create<ActiveRunsStore>()((set) => ({
  activeRunsByWorkspace: {},
  markRunStarted: (workspaceId, runId) =>
    set((state) => {
      const runs = state.activeRunsByWorkspace[workspaceId] ?? [];
      if (runs.includes(runId)) return state;
      return { activeRunsByWorkspace: { ...state.activeRunsByWorkspace, [workspaceId]: [...runs, runId] } };
    }),
  markRunEnded: (workspaceId, runId) =>
    set((state) => {
      const runs = state.activeRunsByWorkspace[workspaceId];
      if (!runs || !runs.includes(runId)) return state;
      const next = { ...state.activeRunsByWorkspace };
      const left = runs.filter((id) => id !== runId);
      if (left.length === 0) delete next[workspaceId];
      else next[workspaceId] = left;
      return { activeRunsByWorkspace: next };
    }),
}));

// A run the user just asked for counts as active at once, for `forMs`,
// since its own events come later.
export function showRunRequested(workspaceId: string, forMs: number): void {
  const marker = `optimistic-runnow:${workspaceId}`;
  useActiveRunsStore.getState().markRunStarted(workspaceId, marker);
  setTimeout(() => useActiveRunsStore.getState().markRunEnded(workspaceId, marker), forMs);
}

export function resetActiveRunsStore(): void {
  useActiveRunsStore.setState({ activeRunsByWorkspace: {} });
}

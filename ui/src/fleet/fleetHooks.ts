import { useCallback, useEffect, useMemo, useRef, useState } from 'react';

import { listPendingPathGrantCounts, listPendingPermissionCounts } from '../api/commands';
import { useBackendEvent } from '../api/useBackendEvent';
import { useActiveRunsStore } from '../stores/activeRunsStore';
import { applyAttentionCount, type CountMap, FLASH_MS, sumCounts } from './fleetModel';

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

// A short notice that clears itself after a while; a new one replaces it
// and its timer.
export function useFlash() {
  const [flash, setFlashText] = useState('');
  const flashTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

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

  return { flash, showFlash };
}

export interface GlobalSettingsRequest {
  tab?: string;
  providerAction?: string;
}

// The global settings dialog: which tab it opens on, and the provider tab's
// action asked for with it.
export function useGlobalSettingsDialog() {
  const [settings, setSettings] = useState<{ open: boolean; tab: string; providerAction: string | null }>({
    open: false,
    tab: 'provider',
    providerAction: null,
  });
  const openSettings = useCallback(
    (request: GlobalSettingsRequest) =>
      setSettings({ open: true, tab: request.tab || 'provider', providerAction: request.providerAction ?? null }),
    [],
  );
  const closeSettings = () => setSettings((s) => ({ ...s, open: false, providerAction: null }));
  return { settings, openSettings, closeSettings };
}

interface WorkspaceUiCommand {
  action?: string;
  workspaceId?: string;
  prompt?: string;
}

// The requests other parts of the window send the fleet: open the global
// settings, or open a workspace's settings or fork it.
export function useFleetWindowEvents(
  openSettings: (request: GlobalSettingsRequest) => void,
  openWorkspaceSettings: (id: string) => Promise<void>,
  fork: (id: string, prompt?: string) => Promise<void>,
) {
  useEffect(() => {
    const onOpenSettings = (event: Event) => {
      openSettings(((event as CustomEvent).detail ?? {}) as GlobalSettingsRequest);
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
  }, [openSettings, openWorkspaceSettings, fork]);
}

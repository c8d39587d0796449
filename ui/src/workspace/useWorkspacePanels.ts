// Which drawer panel each workspace has open, and what it shows beside the
// drawer: a memory or artifact previewed, or a task's transcript. Each
// workspace keeps its own while the page lives.
import { useState } from 'react';

import { openWorkspacePath, workspaceDeletePath } from '../api/commands';
import { errorText } from '../api/core';
import type { WorkspaceFileEntry, WorkspaceSnapshot, WorkspaceTask } from '../api/types';
import { baseName, isAtOrBelow } from './workspaceFormat';
import type { PanelId } from './workspaceModel';

export interface PreviewEntry {
  kind: 'memory' | 'artifact';
  entry: WorkspaceFileEntry;
}

interface PanelState {
  activePanel: PanelId | null;
  previewEntry: PreviewEntry | null;
  viewingTask: WorkspaceTask | null;
}

const NO_PANEL: PanelState = { activePanel: null, previewEntry: null, viewingTask: null };

export function useWorkspacePanels(
  workspaceId: string,
  snapshot: WorkspaceSnapshot | null,
  refresh: () => Promise<void>,
  setError: (error: string) => void,
) {
  const [panels, setPanels] = useState<Record<string, PanelState>>({});
  const panel = panels[workspaceId] ?? NO_PANEL;

  const setActivePanel = (next: PanelId | null) =>
    setPanels((all) => {
      const was = all[workspaceId] ?? NO_PANEL;
      return {
        ...all,
        [workspaceId]: {
          activePanel: next,
          previewEntry: next === 'memories' || next === 'artifacts' ? was.previewEntry : null,
          viewingTask: next === 'tasks' ? was.viewingTask : null,
        },
      };
    });

  const updatePanel = (patch: Partial<PanelState>) =>
    setPanels((all) => ({ ...all, [workspaceId]: { ...(all[workspaceId] ?? NO_PANEL), ...patch } }));
  const showPreview = (previewEntry: PreviewEntry | null) => updatePanel({ previewEntry, viewingTask: null });

  const selectEntry = (kind: 'memory' | 'artifact', entry: WorkspaceFileEntry) => {
    if (kind === 'artifact' && entry.viewer === 'external') {
      openWorkspacePath(workspaceId, entry.relativePath ?? entry.path, 'system', entry.pathBytes).catch((failure: unknown) =>
        setError(errorText(failure, `Failed to open ${entry.name ?? entry.path} with the system app.`)),
      );
      return;
    }
    showPreview({ kind, entry });
  };

  const navigatePreview = (path: string) => {
    const artifact = (snapshot?.artifacts ?? []).find((e) => e.path === path);
    const memory = (snapshot?.memories ?? []).find((e) => e.path === path);
    const entry = artifact ?? memory ?? { path, relativePath: path, name: baseName(path), viewer: '' };
    showPreview({ kind: memory && !artifact ? 'memory' : 'artifact', entry });
  };

  const deletePreviewed = async (entry: WorkspaceFileEntry) => {
    try {
      await workspaceDeletePath(workspaceId, entry.path, entry.pathBytes);
      showPreview(null);
      void refresh();
    } catch (failure) {
      console.warn('Cannot delete the file:', failure);
      window.alert(`Failed to delete “${entry.name ?? entry.path}”: ${errorText(failure, String(failure))}`);
    }
  };

  const closePreviewUnder = (path: string) => {
    const shown = panel.previewEntry?.entry.path;
    if (shown !== undefined && isAtOrBelow(shown, path)) showPreview(null);
  };

  const drawerOpen = snapshot !== null && panel.activePanel !== null;
  return {
    activePanel: panel.activePanel,
    drawerOpen,
    preview: drawerOpen ? panel.previewEntry : null,
    viewedTask: drawerOpen && panel.activePanel === 'tasks' ? panel.viewingTask : null,
    setActivePanel,
    togglePanel: (id: PanelId) => setActivePanel(panel.activePanel === id ? null : id),
    showPreview,
    viewTask: (task: WorkspaceTask | null) => updatePanel({ viewingTask: task, previewEntry: null }),
    closeTask: () => updatePanel({ viewingTask: null }),
    selectEntry,
    navigatePreview,
    deletePreviewed,
    closePreviewUnder,
  };
}

// The side panel of the workspace page: the agent roster, the delegated
// tasks, the memories, or the artifact tree with its header actions.
import { useState } from 'react';

import {
  type OpenTarget,
  openWorkspacePath,
  type PickedPath,
  workspaceDeleteAgent,
  workspaceImportFiles,
} from '../api/commands';
import { errorText } from '../api/core';
import { openDialog } from '../api/plugins';
import type { WorkspaceFileEntry, WorkspaceSnapshot, WorkspaceTask } from '../api/types';
import { Button, IconButton } from '../components/Button';
import { CloseIcon, Icon, type IconProps, PencilIcon, PlusIcon, TerminalIcon } from '../components/icons';
import type { WorkspaceSettingsSelection } from '../dialogs/WorkspaceSettingsModal';
import { ArtifactTree } from './ArtifactTree';
import { DrawerEntryList } from './DrawerEntryList';
import { GENERIC_WORKSPACE_ID, type PanelId } from './workspaceModel';
import { useOpenWorkspaceSettings } from './workspaceSettingsContext';
import { AgentRoster, TaskActivity } from './WorkspaceTasks';
import './WorkspacePanels.css';

const FolderOpenIcon = (p: IconProps) => (
  <Icon {...p}>
    <path d="M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v1H7.5a2 2 0 0 0-1.9 1.4L3 19z" />
    <path d="M3 19l2.6-7.6A2 2 0 0 1 7.5 10H22l-2.7 7.8a2 2 0 0 1-1.9 1.2z" />
  </Icon>
);

const TARGET_WORDS: Record<OpenTarget, string> = { system: 'file browser', editor: 'editor', terminal: 'terminal' };

interface WorkspaceDrawerProps {
  panel: PanelId;
  workspaceId: string;
  snapshot: WorkspaceSnapshot;
  onClose(): void;
  // The snapshot is read again.
  onChanged(): Promise<void> | void;
  // A failure for the page's error banner.
  onError(text: string): void;
  onViewTask(task: WorkspaceTask): void;
  onSelect(kind: 'memory' | 'artifact', entry: WorkspaceFileEntry): void;
  // A path deleted or moved in the tree.
  onPathGone(path: string): void;
}

export function WorkspaceDrawer(props: WorkspaceDrawerProps) {
  const { panel, workspaceId, snapshot, onClose, onChanged, onError } = props;
  const openSettingsDialog = useOpenWorkspaceSettings();
  const [rosterBusy, setRosterBusy] = useState('');
  const [rosterError, setRosterError] = useState('');
  const heading = panel[0].toUpperCase() + panel.slice(1);

  const openSettings = (selection: WorkspaceSettingsSelection) => {
    setRosterError('');
    openSettingsDialog?.(selection);
  };

  const removeAgent = async (agentId: string) => {
    if (rosterBusy) return;
    setRosterBusy(`remove:${agentId}`);
    setRosterError('');
    try {
      await workspaceDeleteAgent(workspaceId, agentId);
      await onChanged();
    } catch (failure) {
      setRosterError(errorText(failure, 'Failed to remove agent.'));
    } finally {
      setRosterBusy('');
    }
  };

  const addFiles = async () => {
    try {
      const picked = await openDialog({ multiple: true, title: 'Add files to workspace' });
      const isPicked = (p: unknown): p is PickedPath =>
        typeof p === 'string' ||
        (typeof p === 'object' && p !== null && typeof (p as { bytes?: unknown }).bytes === 'string');
      const paths = ((Array.isArray(picked) ? picked : [picked]) as unknown[]).filter(isPicked);
      if (paths.length === 0) return;
      await workspaceImportFiles(workspaceId, paths);
      await onChanged();
    } catch (failure) {
      onError(errorText(failure, 'Failed to add files.'));
    }
  };

  const openWorkspace = async (target: OpenTarget) => {
    try {
      await openWorkspacePath(workspaceId, null, target);
    } catch (failure) {
      onError(errorText(failure, `Failed to open the workspace in the ${TARGET_WORDS[target]}.`));
    }
  };

  return (
    <aside className="workspace-drawer" aria-label={`${panel} drawer`}>
      <header className="workspace-drawer__header">
        <h2>{heading}</h2>
        <div className="workspace-drawer__actions">
          {panel === 'agents' && workspaceId !== GENERIC_WORKSPACE_ID && (
            <Button size="sm" disabled={rosterBusy !== ''} onClick={() => openSettings({ kind: 'new-agent' })}>
              + Add Agent
            </Button>
          )}
          {panel === 'artifacts' && (
            <>
              <IconButton size="sm" label="Add files to the workspace" icon={<PlusIcon size={15} />} onClick={() => void addFiles()} />
              <IconButton
                size="sm"
                label="Open the workspace folder in your file browser"
                icon={<FolderOpenIcon size={15} />}
                onClick={() => void openWorkspace('system')}
              />
              <IconButton
                size="sm"
                label="Open the workspace in your editor"
                icon={<PencilIcon size={15} />}
                onClick={() => void openWorkspace('editor')}
              />
              <IconButton
                size="sm"
                label="Open a terminal at the workspace folder"
                icon={<TerminalIcon size={15} />}
                onClick={() => void openWorkspace('terminal')}
              />
            </>
          )}
          <IconButton size="sm" label="Close panel" icon={<CloseIcon size={15} />} onClick={onClose} />
        </div>
      </header>
      <div className={`workspace-drawer__body workspace-drawer__body--${panel}`}>
        {panel === 'agents' && (
          <AgentRoster
            workspaceId={workspaceId}
            agents={snapshot.assignedAgents ?? []}
            busy={rosterBusy}
            error={rosterError}
            onOpenEdit={(agentId) => openSettings({ kind: 'agent', agentId })}
            onRemove={(agentId) => void removeAgent(agentId)}
          />
        )}
        {panel === 'tasks' && (
          <TaskActivity
            workspaceId={workspaceId}
            tasks={snapshot.tasks ?? []}
            onChanged={onChanged}
            onViewTask={props.onViewTask}
          />
        )}
        {panel === 'memories' && (
          <DrawerEntryList
            entries={snapshot.memories ?? []}
            emptyMessage="The workspace hasn't stored anything in memory yet."
            onSelect={(entry) => props.onSelect('memory', entry)}
          />
        )}
        {panel === 'artifacts' && (
          <ArtifactTree
            workspaceId={workspaceId}
            totalCount={snapshot.artifactCount ?? 0}
            totalCountCapped={snapshot.artifactCountCapped ?? false}
            latestModifiedAt={snapshot.artifactLatestModifiedAt ?? 0}
            onSelect={(entry) => props.onSelect('artifact', entry)}
            onDeleted={props.onPathGone}
            onMoved={props.onPathGone}
          />
        )}
      </div>
    </aside>
  );
}

// The workspace settings dialog. For now it tells what the workspace is;
// the agent, schedule and connection editors join it with their screens.
import type { WorkspaceSnapshot } from '../api/types';
import { Button } from '../components/Button';
import { Dialog } from '../components/Dialog';
import './dialogs.css';

export interface WorkspaceSettingsSelection {
  kind: 'general' | 'agent' | 'new-agent';
  agentId?: string;
}

interface WorkspaceSettingsModalProps {
  isOpen: boolean;
  onClose(): void;
  workspaceId: string;
  snapshot: WorkspaceSnapshot | null;
  initialSelection?: WorkspaceSettingsSelection;
  onChanged?(): void;
}

export function WorkspaceSettingsModal({ isOpen, onClose, workspaceId, snapshot }: WorkspaceSettingsModalProps) {
  const agents = snapshot?.assignedAgents ?? [];
  return (
    <Dialog
      open={isOpen}
      title="Workspace settings"
      onClose={onClose}
      footer={
        <Button onClick={onClose}>Close</Button>
      }
    >
      <dl className="settings-facts dialog__body">
        <dt>Title</dt>
        <dd>{snapshot?.title || workspaceId}</dd>
        {snapshot?.rootPath && (
          <>
            <dt>Folder</dt>
            <dd>
              <code>{snapshot.rootPath}</code>
            </dd>
          </>
        )}
        <dt>Agents</dt>
        <dd>{agents.map((a) => a.displayName || a.agentName || a.id).join(', ') || 'None'}</dd>
      </dl>
    </Dialog>
  );
}

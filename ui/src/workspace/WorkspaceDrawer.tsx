// The side panel of the workspace page. Each panel lists what the snapshot
// holds; the roster, task, memory and artifact screens replace the lists.
import type { WorkspaceSnapshot } from '../api/types';
import { IconButton } from '../components/Button';
import { Card } from '../components/Card';
import { CloseIcon } from '../components/icons';
import type { PanelId } from './workspaceModel';

interface WorkspaceDrawerProps {
  panel: PanelId;
  snapshot: WorkspaceSnapshot;
  onClose(): void;
}

interface Item {
  key: string;
  name: string;
  detail?: string | null;
}

function items(panel: PanelId, snapshot: WorkspaceSnapshot): Item[] {
  switch (panel) {
    case 'agents':
      return (snapshot.assignedAgents ?? []).map((a) => ({
        key: a.id,
        name: a.displayName || a.agentName || a.id,
        detail: a.role,
      }));
    case 'tasks':
      return (snapshot.tasks ?? []).map((t) => ({ key: t.id, name: t.title || t.id, detail: t.status }));
    case 'memories':
      return (snapshot.memories ?? []).map((m) => ({ key: m.path, name: m.name || m.path }));
    case 'artifacts':
      return (snapshot.artifacts ?? []).map((a) => ({ key: a.path, name: a.relativePath || a.name || a.path }));
  }
}

const EMPTY: Record<PanelId, string> = {
  agents: 'No agents in this workspace.',
  tasks: 'No tasks yet.',
  memories: 'No memories yet.',
  artifacts: 'No artifacts yet.',
};

export function WorkspaceDrawer({ panel, snapshot, onClose }: WorkspaceDrawerProps) {
  const list = items(panel, snapshot);
  const heading = panel[0].toUpperCase() + panel.slice(1);
  return (
    <aside className="workspace-drawer" aria-label={`${panel} drawer`}>
      <header className="workspace-drawer__header">
        <h2>{heading}</h2>
        <IconButton size="sm" label="Close panel" icon={<CloseIcon size={15} />} onClick={onClose} />
      </header>
      <div className="workspace-drawer__body">
        {list.length === 0 ? (
          <p className="workspace-drawer__empty">{EMPTY[panel]}</p>
        ) : (
          <ul className="workspace-drawer__list">
            {list.map((item) => (
              <Card as="li" compact key={item.key} className="workspace-drawer__item">
                <span className="workspace-drawer__name">{item.name}</span>
                {item.detail && <span className="workspace-drawer__detail">{item.detail}</span>}
              </Card>
            ))}
          </ul>
        )}
      </div>
    </aside>
  );
}

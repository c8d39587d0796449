// A list of workspace files in the drawer: memories, or artifact search
// results.
import { useId } from 'react';

import type { WorkspaceFileEntry } from '../api/types';
import { VirtualList } from '../components/VirtualList';
import { formatDateTime } from './workspaceFormat';

interface DrawerEntryListProps {
  entries: WorkspaceFileEntry[];
  emptyMessage: string;
  onSelect(entry: WorkspaceFileEntry): void;
}

export function DrawerEntryList({ entries, emptyMessage, onSelect }: DrawerEntryListProps) {
  if (entries.length === 0) return <p className="workspace-drawer__empty">{emptyMessage}</p>;
  return (
    <VirtualList
      className="drawer-entries"
      items={entries}
      itemKey={(entry) => entry.path}
      estimateSize={58}
      overscan={500}
      gap={6}
      renderItem={(entry) => <DrawerEntry entry={entry} onSelect={onSelect} />}
    />
  );
}

// Named by the file's name; its path and date are its description.
function DrawerEntry({ entry, onSelect }: { entry: WorkspaceFileEntry; onSelect(entry: WorkspaceFileEntry): void }) {
  const ids = useId();
  return (
    <button
      type="button"
      className="drawer-entry"
      aria-labelledby={`${ids}-name`}
      aria-describedby={`${ids}-path`}
      onClick={() => onSelect(entry)}
    >
      <span className="drawer-entry__name" id={`${ids}-name`}>
        {entry.name}
      </span>
      <span className="drawer-entry__path" id={`${ids}-path`}>
        {entry.path}
        {entry.updatedAt ? ` · ${formatDateTime(entry.updatedAt)}` : ''}
      </span>
    </button>
  );
}

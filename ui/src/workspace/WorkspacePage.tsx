// The workspace page's frame: which workspace is open, and what the backend
// says about it. The transcript, composer and side panels come with the
// workspace screens.
import { useEffect, useState } from 'react';
import { useParams } from 'react-router';

import { workspaceGetSnapshot } from '../api/commands';
import { errorText } from '../api/core';

interface SnapshotHead {
  title?: string;
  rootPath?: string;
}

export function WorkspacePage() {
  const { workspaceId = '' } = useParams();
  const [snapshot, setSnapshot] = useState<SnapshotHead | null>(null);
  const [error, setError] = useState('');

  useEffect(() => {
    let live = true;
    setSnapshot(null);
    setError('');
    workspaceGetSnapshot(workspaceId, { includeFiles: false, includeSessionPayload: false }).then(
      (value) => {
        if (live) setSnapshot((value ?? {}) as SnapshotHead);
      },
      (failure: unknown) => {
        if (live) setError(errorText(failure, 'Failed to load the workspace.'));
      },
    );
    return () => {
      live = false;
    };
  }, [workspaceId]);

  return (
    <section className="workspace-page">
      <h1 className="workspace-page__title">{snapshot?.title || 'Workspace'}</h1>
      {snapshot?.rootPath && <p className="workspace-page__root">{snapshot.rootPath}</p>}
      {error && (
        <div className="banner banner--error" role="alert">
          {error}
        </div>
      )}
    </section>
  );
}

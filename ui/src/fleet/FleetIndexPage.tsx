import { useEffect, useRef, useState } from 'react';
import { useNavigate } from 'react-router';

import { workspaceCreate, workspaceList } from '../api/commands';
import { errorText } from '../api/core';
import type { WorkspaceListEntry } from '../api/types';
import { Button } from '../components/Button';
import { WidePlus } from '../components/WidePlus';
import { useFleetContext } from './FleetLayout';
import { workspacePath } from './fleetModel';

type Phase = 'loading' | 'empty' | 'error';

const toNumber = (value: unknown) => (typeof value === 'number' && Number.isFinite(value) ? value : 0);

export function newestWorkspace(rows: WorkspaceListEntry[]): WorkspaceListEntry | null {
  let best: WorkspaceListEntry | null = null;
  for (const row of rows) {
    if (!best || toNumber(row.updatedAt) > toNumber(best.updatedAt)) best = row;
  }
  return best;
}

export function FleetIndexPage() {
  const navigate = useNavigate();
  const fleet = useFleetContext();
  const [phase, setPhase] = useState<Phase>('loading');
  const [error, setError] = useState('');
  const [creating, setCreating] = useState(false);
  const [createError, setCreateError] = useState('');
  const creatingRef = useRef(false);

  useEffect(() => {
    let live = true;
    workspaceList().then(
      (rows) => {
        if (!live) return;
        const newest = newestWorkspace(rows ?? []);
        if (!newest) setPhase('empty');
        else navigate(workspacePath(newest.id), { replace: true });
      },
      (failure: unknown) => {
        if (!live) return;
        setError(errorText(failure, 'Failed to load workspaces.'));
        setPhase('error');
      },
    );
    return () => {
      live = false;
    };
  }, [navigate]);

  const create = async () => {
    if (creatingRef.current) return;
    creatingRef.current = true;
    setCreating(true);
    setCreateError('');
    try {
      const id = await workspaceCreate();
      // The rail shows the new workspace at once rather than at the next poll.
      void fleet?.loadWorkspaces();
      navigate(workspacePath(id), { replace: true });
    } catch (failure) {
      setCreateError(errorText(failure, 'Failed to create workspace.'));
    } finally {
      creatingRef.current = false;
      setCreating(false);
    }
  };

  if (phase === 'loading') return <div className="page-message">Loading workspaces…</div>;
  if (phase === 'error') {
    return (
      <div className="page-message page-message--error" role="alert">
        {error}
      </div>
    );
  }
  return (
    <div className="empty-state">
      <h2>No workspaces yet</h2>
      <p>Create your first workspace to start working with an agent.</p>
      <Button variant="primary" disabled={creating} onClick={create}>
        {creating ? (
          'Creating…'
        ) : (
          <>
            <WidePlus /> New workspace
          </>
        )}
      </Button>
      {createError && (
        <p className="empty-state__error" role="alert">
          {createError}
        </p>
      )}
    </div>
  );
}

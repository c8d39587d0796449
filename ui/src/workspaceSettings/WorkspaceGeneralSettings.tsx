// The workspace's identity: its title, and its id to copy.
import { useEffect, useRef, useState } from 'react';

import { workspaceSetTitle } from '../api/commands';
import { errorText } from '../api/core';
import { RequiredTextField, SectionError } from './controls';
import { type SectionProps, type SectionResult, useDirtyReport, useSectionHandle } from './sections';

const MAX_TITLE = 100;

export function checkTitle(title: string): string | null {
  const trimmed = title.trim();
  if (trimmed === '') return 'Workspace title cannot be empty.';
  if (trimmed.length > MAX_TITLE) return 'Workspace title must be 100 characters or less.';
  return null;
}

export function WorkspaceGeneralSettings({ workspaceId, snapshot, saving, onDirtyChange, register }: SectionProps) {
  const stored = snapshot?.title ?? '';
  const [title, setTitle] = useState(stored);
  const [error, setError] = useState('');
  const [copied, setCopied] = useState(false);
  const copyTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  useEffect(() => setTitle(stored), [stored]);
  useEffect(() => () => {
    if (copyTimer.current) clearTimeout(copyTimer.current);
  }, []);

  useDirtyReport(title.trim() !== stored.trim(), onDirtyChange);

  const validate = (): SectionResult => {
    const problem = checkTitle(title);
    setError(problem ?? '');
    return problem ? { ok: false, error: problem } : { ok: true };
  };

  useSectionHandle(register, validate, async () => {
    const checked = validate();
    if (!checked.ok) return checked;
    try {
      await workspaceSetTitle(workspaceId, title.trim());
      return { ok: true };
    } catch (failure) {
      const message = errorText(failure, 'Failed to save title.');
      setError(message);
      return { ok: false, error: message };
    }
  });

  const id = snapshot?.workspaceId ?? '';
  const copy = () => {
    if (!id) return;
    navigator.clipboard?.writeText(id).then(
      () => {
        setCopied(true);
        if (copyTimer.current) clearTimeout(copyTimer.current);
        copyTimer.current = setTimeout(() => setCopied(false), 1200);
      },
      () => {},
    );
  };

  return (
    <div className="settings-tab ws-settings-section">
      <header className="settings-tab__header">
        <h3>General</h3>
        <p>Workspace identity. The title is what shows up in the Fleet view and on this workspace's page.</p>
      </header>
      <SectionError>{error}</SectionError>
      <RequiredTextField label="Title" value={title} disabled={saving} onChange={setTitle} />
      <p className="settings-hint ws-settings-id">
        Workspace ID:{' '}
        <button
          type="button"
          className="ws-settings-id__copy"
          disabled={!id}
          title={copied ? 'Copied!' : 'Click to copy'}
          aria-label={copied ? 'Workspace ID copied' : 'Copy workspace ID'}
          onClick={copy}
        >
          <code>{id}</code>
        </button>
        {copied && <span className="ws-settings-id__copied">Copied!</span>}
      </p>
    </div>
  );
}

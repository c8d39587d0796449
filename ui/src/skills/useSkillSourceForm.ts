// The Add source form's state: a local folder or a git repository, and the
// name the form suggests from the folder or the address until the user types
// one of their own. What was typed stays while the form is folded away.
import { type FormEvent, type RefObject, useState } from 'react';

import { skillSourceAdd } from '../api/commands';
import { errorText } from '../api/core';
import { openDialog } from '../api/plugins';
import { lastPathSegment, suggestedRepoName } from './skillsModel';

export type SourceKind = 'local' | 'git';

export function useSkillSourceForm(
  live: RefObject<boolean>,
  setError: (error: string) => void,
  load: () => Promise<void>,
) {
  const [formOpen, setFormOpen] = useState(false);
  const [kind, setKind] = useState<SourceKind>('local');
  const [name, setName] = useState('');
  const [directory, setDirectory] = useState('');
  const [uri, setUri] = useState('');
  const [reference, setReference] = useState('');
  // The name the form filled in itself: it follows the directory or the
  // address until the user types a name of their own.
  const [suggested, setSuggested] = useState<string | null>(null);
  const [adding, setAdding] = useState(false);

  const chooseDirectory = async () => {
    let picked: string | string[] | null;
    try {
      picked = await openDialog({ directory: true, multiple: false, title: 'Select skill source directory' });
    } catch (failure) {
      if (live.current) setError(errorText(failure, 'Failed to open the directory picker.'));
      return;
    }
    const path = Array.isArray(picked) ? picked[0] : picked;
    if (!path || !live.current) return;
    setDirectory(path);
    suggest(lastPathSegment(path));
  };

  const suggest = (next: string) => {
    if (name.trim() && name !== suggested) return;
    setName(next);
    setSuggested(next);
  };

  const switchKind = (next: SourceKind) => {
    setKind(next);
    if (next === 'git' && uri.trim()) suggest(suggestedRepoName(uri.trim()));
  };

  const typeName = (next: string) => {
    setName(next);
    setSuggested(null);
  };

  const typeUri = (next: string) => {
    setUri(next);
    suggest(suggestedRepoName(next));
  };

  const add = async (event?: FormEvent) => {
    event?.preventDefault();
    const trimmed = { name: name.trim(), path: directory.trim(), uri: uri.trim(), reference: reference.trim() };
    if (adding || !trimmed.name || !(kind === 'local' ? trimmed.path : trimmed.uri)) return;
    setAdding(true);
    setError('');
    const request: Record<string, unknown> =
      kind === 'local'
        ? { kind, name: trimmed.name, path: trimmed.path }
        : { kind, name: trimmed.name, uri: trimmed.uri, ...(trimmed.reference ? { reference: trimmed.reference } : {}) };
    try {
      await skillSourceAdd(request);
      if (!live.current) return;
      setName('');
      setDirectory('');
      setUri('');
      setReference('');
      setSuggested(null);
      setFormOpen(false);
      void load();
    } catch (failure) {
      if (live.current) setError(errorText(failure, 'Failed to add skill source.'));
    } finally {
      if (live.current) setAdding(false);
    }
  };

  const canAdd = !adding && name.trim() !== '' && (kind === 'local' ? directory.trim() : uri.trim()) !== '';

  return {
    formOpen,
    setFormOpen,
    kind,
    name,
    directory,
    uri,
    reference,
    adding,
    canAdd,
    chooseDirectory,
    switchKind,
    typeName,
    typeUri,
    setDirectory,
    setReference,
    add,
  };
}

export type SkillSourceFormState = ReturnType<typeof useSkillSourceForm>;

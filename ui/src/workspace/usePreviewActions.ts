// What the preview's header does: copy the file's name or path (marked
// "Copied" a moment), copy the raw content, open the file in the editor,
// save a copy, and delete on a second click while the button is armed.
import { useEffect, useRef, useState } from 'react';

import { openWorkspacePath, workspaceDownloadFile } from '../api/commands';
import { errorText } from '../api/core';
import { saveDialog } from '../api/plugins';
import type { LoadedFile } from './usePreviewedFile';

export const COPIED_MS = 1200;
export const PREVIEW_DELETE_ARM_MS = 3000;

export type CopiedTag = 'name' | 'path';

interface Target {
  workspaceId: string;
  path: string;
  pathBytes: string | null;
  fileName: string;
  file: LoadedFile | null;
  setError(error: string): void;
  onDelete?(): void;
}

export function usePreviewActions({ workspaceId, path, pathBytes, fileName, file, setError, onDelete }: Target) {
  const [rawCopied, setRawCopied] = useState(false);
  const [downloading, setDownloading] = useState(false);
  const [copiedTag, setCopiedTag] = useState<CopiedTag | null>(null);
  const [armedFor, setArmedFor] = useState<string | null>(null);
  const copiedTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const rawTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const armTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  useEffect(() => {
    setRawCopied(false);
    setCopiedTag(null);
  }, [path]);

  useEffect(
    () => () => {
      for (const t of [copiedTimer, rawTimer, armTimer]) if (t.current) clearTimeout(t.current);
    },
    [],
  );

  const copyTag = (tag: CopiedTag, value: string) => {
    if (!value) return;
    navigator.clipboard?.writeText(value).then(
      () => {
        setCopiedTag(tag);
        if (copiedTimer.current) clearTimeout(copiedTimer.current);
        copiedTimer.current = setTimeout(() => setCopiedTag(null), COPIED_MS);
      },
      () => {},
    );
  };

  const openInEditor = async () => {
    try {
      await openWorkspacePath(workspaceId, path, 'editor', pathBytes);
    } catch (failure) {
      setError(errorText(failure, 'Failed to open in editor.'));
    }
  };

  const copyRaw = async () => {
    if (!file) return;
    try {
      await navigator.clipboard.writeText(file.content);
      setRawCopied(true);
      if (rawTimer.current) clearTimeout(rawTimer.current);
      rawTimer.current = setTimeout(() => setRawCopied(false), COPIED_MS);
    } catch (failure) {
      setError(failure instanceof Error && failure.message ? failure.message : 'Failed to copy.');
    }
  };

  const download = async () => {
    if (downloading) return;
    setDownloading(true);
    try {
      const destination = await saveDialog({ defaultPath: fileName });
      if (!destination) return;
      await workspaceDownloadFile(workspaceId, path, destination);
    } catch (failure) {
      setError(failure instanceof Error && failure.message ? failure.message : errorText(failure, 'Failed to download.'));
    } finally {
      setDownloading(false);
    }
  };

  const armed = armedFor !== null && armedFor === path;
  const clickDelete = () => {
    if (armTimer.current) clearTimeout(armTimer.current);
    if (armed) {
      armTimer.current = null;
      setArmedFor(null);
      onDelete?.();
      return;
    }
    setArmedFor(path);
    armTimer.current = setTimeout(() => setArmedFor(null), PREVIEW_DELETE_ARM_MS);
  };

  return { copiedTag, copyTag, rawCopied, copyRaw, downloading, download, armed, clickDelete, openInEditor };
}

// The previewed file as read from the workspace, and for an HTML file in
// preview mode the page with its stylesheets, scripts and images pulled in.
// An answer for a file no longer shown is dropped.
import { useEffect, useState } from 'react';

import { workspaceReadFile } from '../api/commands';
import { fileKindOf, inlineWorkspaceAssets, workspaceAssetReader } from './previewModel';

export interface LoadedFile {
  content: string;
  viewer: string;
  path: string;
}

export type PreviewMode = 'preview' | 'source';

export function usePreviewedFile(workspaceId: string, path: string, pathBytes: string | null, viewer: string) {
  const [file, setFile] = useState<LoadedFile | null>(null);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState('');
  const [mode, setMode] = useState<PreviewMode>('preview');
  const [inlined, setInlined] = useState<string | null>(null);
  const [inlining, setInlining] = useState(false);

  useEffect(() => {
    setMode('preview');
  }, [path]);

  useEffect(() => {
    if (!path) {
      setLoading(false);
      return;
    }
    let live = true;
    setLoading(true);
    setError('');
    setFile(null);
    setInlined(null);
    workspaceReadFile(workspaceId, path, pathBytes).then(
      (result) => {
        if (!live) return;
        const r = (result ?? {}) as Partial<LoadedFile>;
        setFile({ content: r.content ?? '', viewer: r.viewer || viewer || 'text', path });
        setLoading(false);
      },
      (failure: unknown) => {
        if (!live) return;
        setError(failure instanceof Error && failure.message ? failure.message : 'Failed to read file.');
        setLoading(false);
      },
    );
    return () => {
      live = false;
    };
  }, [workspaceId, path, pathBytes, viewer]);

  const fileKind = file ? fileKindOf(file.viewer, file.path) : null;
  const isHtml = fileKindOf(file?.viewer ?? viewer, file?.path ?? path) === 'html';

  useEffect(() => {
    if (!file || fileKind !== 'html' || mode !== 'preview') return;
    let live = true;
    setInlining(true);
    setInlined(null);
    inlineWorkspaceAssets(workspaceAssetReader(workspaceId), file.path, file.content).then(
      (html) => {
        if (!live) return;
        setInlined(html);
        setInlining(false);
      },
      () => {
        if (!live) return;
        setInlined(file.content);
        setInlining(false);
      },
    );
    return () => {
      live = false;
    };
  }, [file, fileKind, mode, workspaceId]);

  return { file, loading, error, setError, mode, setMode, fileKind, isHtml, inlined, inlining };
}

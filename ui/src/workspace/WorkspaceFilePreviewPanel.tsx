// One memory or artifact file of the workspace: source highlighted, JSON
// pretty-printed, markdown rendered, HTML in a sandboxed frame (its
// stylesheets, scripts and images pulled in from the workspace) or as
// source. The panel only reads the workspace; deleting is the page's.
import { type MouseEvent, useEffect, useRef, useState } from 'react';

import { openWorkspacePath, workspaceDownloadFile, workspaceReadFile } from '../api/commands';
import { errorText } from '../api/core';
import { openExternalUrl, saveDialog } from '../api/plugins';
import type { WorkspaceFileEntry } from '../api/types';
import { IconButton } from '../components/Button';
import { CheckIcon, CloseIcon, Icon, type IconProps, PencilIcon } from '../components/icons';
import { ConfirmDialog } from '../dialogs/ConfirmDialog';
import { useNumberedCode } from '../markdown/loadHighlighter';
import { MarkdownContent } from '../markdown/MarkdownContent';
import { TrashIcon } from './ArtifactTree';
import {
  fileKindOf,
  injectLinkRouter,
  inlineWorkspaceAssets,
  isWorkspaceLink,
  previewLanguageForPath,
  resolveWorkspaceHref,
  withPreviewPolicy,
  workspaceAssetReader,
} from './previewModel';
import { formatDateTime } from './workspaceFormat';
import './WorkspacePanels.css';

export const COPIED_MS = 1200;
export const PREVIEW_DELETE_ARM_MS = 3000;

const CopyIcon = (p: IconProps) => (
  <Icon {...p}>
    <rect x="9" y="9" width="11" height="11" rx="2" />
    <path d="M5 15V5a2 2 0 0 1 2-2h10" />
  </Icon>
);
const DownloadIcon = (p: IconProps) => (
  <Icon {...p}>
    <path d="M12 4v11M7 10l5 5 5-5M5 20h14" />
  </Icon>
);
const MaximizeIcon = (p: IconProps) => (
  <Icon {...p}>
    <path d="M4 9V4h5M20 9V4h-5M4 15v5h5M20 15v5h-5" />
  </Icon>
);

export function CodeView({ content, language }: { content: string; language: string | null }) {
  const Numbered = useNumberedCode();
  if (Numbered) return <Numbered language={language ?? 'text'} text={content} />;
  return (
    <div className="code-view code-view--plain">
      <code>{content}</code>
    </div>
  );
}

interface LoadedFile {
  content: string;
  viewer: string;
  path: string;
}

interface PreviewPanelProps {
  workspaceId: string;
  kind: 'memory' | 'artifact';
  entry: WorkspaceFileEntry | null;
  onClose(): void;
  onNavigate?(path: string): void;
  onDelete?(): void;
}

const isText = (v: unknown): v is string => typeof v === 'string' && v !== '';
const isWebUrl = (url: string) => {
  try {
    const { protocol } = new URL(url);
    return protocol === 'http:' || protocol === 'https:';
  } catch {
    return false;
  }
};

export function WorkspaceFilePreviewPanel({ workspaceId, kind, entry, onClose, onNavigate, onDelete }: PreviewPanelProps) {
  const [file, setFile] = useState<LoadedFile | null>(null);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState('');
  const [mode, setMode] = useState<'preview' | 'source'>('preview');
  const [inlined, setInlined] = useState<string | null>(null);
  const [inlining, setInlining] = useState(false);
  const [rawCopied, setRawCopied] = useState(false);
  const [downloading, setDownloading] = useState(false);
  const [maximized, setMaximized] = useState(false);
  const [copiedTag, setCopiedTag] = useState<'name' | 'path' | null>(null);
  const [armedFor, setArmedFor] = useState<string | null>(null);
  const [externalAsk, setExternalAsk] = useState<string | null>(null);
  const copiedTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const rawTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const armTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const frame = useRef<HTMLIFrameElement>(null);

  const path = entry?.path ?? '';
  const pathBytes = entry?.pathBytes ?? null;
  const viewer = entry?.viewer ?? '';

  useEffect(() => {
    setMode('preview');
    setRawCopied(false);
    setCopiedTag(null);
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

  // Only the preview frame's own window is listened to: any other frame or
  // window posting the same messages is ignored.
  const currentPath = file?.path || path;
  useEffect(() => {
    const onMessage = (event: MessageEvent) => {
      if (!frame.current || event.source !== frame.current.contentWindow) return;
      const data = event.data as { type?: unknown; url?: unknown; href?: unknown } | null;
      if (!data || typeof data !== 'object') return;
      if (data.type === 'velk-html-preview-open-external' && isText(data.url)) {
        if (isWebUrl(data.url)) setExternalAsk(data.url);
        return;
      }
      if (data.type === 'velk-html-preview-open-artifact' && isText(data.href) && onNavigate && currentPath) {
        const target = resolveWorkspaceHref(currentPath, data.href);
        if (target) onNavigate(target);
      }
    };
    window.addEventListener('message', onMessage);
    return () => window.removeEventListener('message', onMessage);
  }, [onNavigate, currentPath]);

  useEffect(
    () => () => {
      for (const t of [copiedTimer, rawTimer, armTimer]) if (t.current) clearTimeout(t.current);
    },
    [],
  );

  if (!entry) return null;
  const fileName = entry.name || path.slice(path.lastIndexOf('/') + 1) || 'file';
  const contentReady = !loading && !error && !!file && file.content !== '';
  const kindLabel = kind === 'memory' ? 'Memory' : 'Artifact';

  const copyTag = (tag: 'name' | 'path', value: string) => {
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

  const captureMarkdownLink = (event: MouseEvent<HTMLDivElement>) => {
    const link = (event.target as Element).closest?.('a');
    if (!link || !onNavigate || !currentPath) return;
    const href = link.getAttribute('href') ?? '';
    if (!isWorkspaceLink(href)) return;
    const target = resolveWorkspaceHref(currentPath, href);
    if (!target) return;
    event.preventDefault();
    event.stopPropagation();
    onNavigate(target);
  };

  let body;
  if (loading) body = <p className="file-preview__note">Loading…</p>;
  else if (error) body = <p className="file-preview__error" role="alert">{error}</p>;
  else if (!file) body = null;
  else if (file.content === '') body = <p className="file-preview__note">This file is empty.</p>;
  else if (fileKind === 'markdown')
    body = (
      <div className="file-preview__markdown" onClickCapture={captureMarkdownLink} onAuxClickCapture={captureMarkdownLink}>
        <MarkdownContent content={file.content} />
      </div>
    );
  else if (fileKind === 'html' && mode === 'preview')
    body =
      inlining || inlined === null ? (
        <p className="file-preview__note">Loading preview…</p>
      ) : (
        <iframe
          ref={frame}
          className="file-preview__frame"
          title={`${file.path} preview`}
          sandbox="allow-scripts"
          referrerPolicy="no-referrer"
          srcDoc={injectLinkRouter(withPreviewPolicy(inlined))}
        />
      );
  else if (fileKind === 'html') body = <CodeView content={file.content} language="markup" />;
  else if (fileKind === 'json') {
    let pretty = file.content;
    try {
      pretty = JSON.stringify(JSON.parse(file.content), null, 2);
    } catch {
      // shown as it is
    }
    body = <CodeView content={pretty} language="json" />;
  } else body = <CodeView content={file.content} language={previewLanguageForPath(file.path)} />;

  return (
    <section className={`file-preview${maximized ? ' is-maximized' : ''}`} aria-label={`${kindLabel}: ${entry.name ?? ''}`}>
      <header className="file-preview__header">
        <button
          type="button"
          className="file-preview__name"
          title={copiedTag === 'name' ? 'Copied!' : `${entry.name ?? ''} — click to copy file name`}
          onClick={() => copyTag('name', entry.name ?? '')}
        >
          {entry.name}
        </button>
        {copiedTag === 'name' && (
          <span className="copied-tag" role="status">
            Copied
          </span>
        )}
        <span className={`file-preview__kind file-preview__kind--${kind}`}>{kindLabel}</span>
        <div className="file-preview__actions">
          <IconButton size="sm" label="Open in editor" icon={<PencilIcon size={14} />} disabled={!path} onClick={() => void openInEditor()} />
          <IconButton
            size="sm"
            label="Copy raw content"
            tooltip={rawCopied ? 'Copied!' : undefined}
            icon={rawCopied ? <CheckIcon size={14} /> : <CopyIcon size={14} />}
            disabled={!contentReady}
            onClick={() => void copyRaw()}
          />
          <IconButton
            size="sm"
            label="Download file"
            tooltip={downloading ? 'Saving…' : undefined}
            icon={<DownloadIcon size={14} />}
            disabled={!contentReady || downloading}
            onClick={() => void download()}
          />
          {onDelete && (
            <IconButton
              size="sm"
              label={armed ? 'Click again to delete' : 'Delete file'}
              variant={armed ? 'danger' : 'ghost'}
              className={armed ? 'is-armed' : undefined}
              icon={<TrashIcon size={14} />}
              disabled={!path}
              onClick={clickDelete}
            />
          )}
          <IconButton
            size="sm"
            label={maximized ? 'Restore preview size' : 'Maximize preview'}
            aria-pressed={maximized}
            icon={<MaximizeIcon size={14} />}
            onClick={() => setMaximized((m) => !m)}
          />
          <IconButton size="sm" label="Close preview" icon={<CloseIcon size={14} />} onClick={onClose} />
        </div>
      </header>
      {(path || entry.updatedAt) && (
        <div className="file-preview__meta">
          {path && (
            <button
              type="button"
              className="file-preview__path"
              title={copiedTag === 'path' ? 'Copied!' : `${path} — click to copy path`}
              onClick={() => copyTag('path', path)}
            >
              {path}
            </button>
          )}
          {copiedTag === 'path' && (
            <span className="copied-tag" role="status">
              Copied
            </span>
          )}
          {path && entry.updatedAt ? <span>·</span> : null}
          {entry.updatedAt ? <span>{formatDateTime(entry.updatedAt)}</span> : null}
          {isHtml && (
            <div className="file-preview__modes" role="group" aria-label="HTML view mode">
              {(['preview', 'source'] as const).map((m) => (
                <button
                  key={m}
                  type="button"
                  className={mode === m ? 'is-active' : undefined}
                  aria-pressed={mode === m}
                  onClick={() => setMode(m)}
                >
                  {m === 'preview' ? 'Preview' : 'Source'}
                </button>
              ))}
            </div>
          )}
        </div>
      )}
      <div className="file-preview__body">{body}</div>
      <ConfirmDialog
        open={externalAsk !== null}
        title="Open external link?"
        body={<>The previewed page wants to open {externalAsk} in your browser.</>}
        confirmLabel="Open link"
        onCancel={() => setExternalAsk(null)}
        onConfirm={() => {
          const url = externalAsk;
          setExternalAsk(null);
          if (url) openExternalUrl(url).catch((e) => console.warn('[WorkspaceFilePreviewPanel] Failed to open external URL:', e));
        }}
      />
    </section>
  );
}

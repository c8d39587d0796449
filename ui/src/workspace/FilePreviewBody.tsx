// The previewed file's content as its kind shows it: markdown rendered (its
// workspace links followed in the panel), HTML in a sandboxed frame or as
// source, JSON pretty-printed, anything else as highlighted source.
import { type MouseEvent, type RefObject, useEffect } from 'react';

import { useNumberedCode } from '../markdown/loadHighlighter';
import { MarkdownContent } from '../markdown/MarkdownContent';
import {
  type FileKind,
  injectLinkRouter,
  isWorkspaceLink,
  previewLanguageForPath,
  resolveWorkspaceHref,
  withPreviewPolicy,
} from './previewModel';
import type { LoadedFile, PreviewMode } from './usePreviewedFile';

export function CodeView({ content, language }: { content: string; language: string | null }) {
  const Numbered = useNumberedCode();
  if (Numbered) return <Numbered language={language ?? 'text'} text={content} />;
  return (
    <div className="code-view code-view--plain">
      <code>{content}</code>
    </div>
  );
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

// Only the preview frame's own window is listened to: any other frame or
// window posting the same messages is ignored.
export function useFrameMessages(
  frame: RefObject<HTMLIFrameElement | null>,
  currentPath: string,
  onNavigate: ((path: string) => void) | undefined,
  onExternal: (url: string) => void,
) {
  useEffect(() => {
    const onMessage = (event: MessageEvent) => {
      if (!frame.current || event.source !== frame.current.contentWindow) return;
      const data = event.data as { type?: unknown; url?: unknown; href?: unknown } | null;
      if (!data || typeof data !== 'object') return;
      if (data.type === 'velk-html-preview-open-external' && isText(data.url)) {
        if (isWebUrl(data.url)) onExternal(data.url);
        return;
      }
      if (data.type === 'velk-html-preview-open-artifact' && isText(data.href) && onNavigate && currentPath) {
        const target = resolveWorkspaceHref(currentPath, data.href);
        if (target) onNavigate(target);
      }
    };
    window.addEventListener('message', onMessage);
    return () => window.removeEventListener('message', onMessage);
  }, [onNavigate, currentPath, frame, onExternal]);
}

interface BodyProps {
  file: LoadedFile | null;
  fileKind: FileKind | null;
  loading: boolean;
  error: string;
  mode: PreviewMode;
  inlined: string | null;
  inlining: boolean;
  frame: RefObject<HTMLIFrameElement | null>;
  currentPath: string;
  onNavigate?(path: string): void;
}

export function FilePreviewBody({ file, fileKind, loading, error, mode, inlined, inlining, frame, currentPath, onNavigate }: BodyProps) {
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

  if (loading) return <p className="file-preview__note">Loading…</p>;
  if (error) return <p className="file-preview__error" role="alert">{error}</p>;
  if (!file) return null;
  if (file.content === '') return <p className="file-preview__note">This file is empty.</p>;
  if (fileKind === 'markdown')
    return (
      <div className="file-preview__markdown" onClickCapture={captureMarkdownLink} onAuxClickCapture={captureMarkdownLink}>
        <MarkdownContent content={file.content} />
      </div>
    );
  if (fileKind === 'html' && mode === 'preview')
    return inlining || inlined === null ? (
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
  if (fileKind === 'html') return <CodeView content={file.content} language="markup" />;
  if (fileKind === 'json') {
    let pretty = file.content;
    try {
      pretty = JSON.stringify(JSON.parse(file.content), null, 2);
    } catch {
      // shown as it is
    }
    return <CodeView content={pretty} language="json" />;
  }
  return <CodeView content={file.content} language={previewLanguageForPath(file.path)} />;
}

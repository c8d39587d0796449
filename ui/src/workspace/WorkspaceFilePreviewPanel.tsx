// One memory or artifact file of the workspace: source highlighted, JSON
// pretty-printed, markdown rendered, HTML in a sandboxed frame (its
// stylesheets, scripts and images pulled in from the workspace) or as
// source. The panel only reads the workspace; deleting is the page's.
import { useRef, useState } from 'react';

import { openExternalUrl } from '../api/plugins';
import type { WorkspaceFileEntry } from '../api/types';
import { ConfirmDialog } from '../dialogs/ConfirmDialog';
import { FilePreviewBody, useFrameMessages } from './FilePreviewBody';
import { FilePreviewHeader, FilePreviewMeta } from './FilePreviewHeader';
import { usePreviewActions } from './usePreviewActions';
import { usePreviewedFile } from './usePreviewedFile';
import './WorkspacePanels.css';

export { CodeView } from './FilePreviewBody';
export { COPIED_MS, PREVIEW_DELETE_ARM_MS } from './usePreviewActions';

interface PreviewPanelProps {
  workspaceId: string;
  kind: 'memory' | 'artifact';
  entry: WorkspaceFileEntry | null;
  onClose(): void;
  onNavigate?(path: string): void;
  onDelete?(): void;
}

export function WorkspaceFilePreviewPanel({ workspaceId, kind, entry, onClose, onNavigate, onDelete }: PreviewPanelProps) {
  const [maximized, setMaximized] = useState(false);
  const [externalAsk, setExternalAsk] = useState<string | null>(null);
  const frame = useRef<HTMLIFrameElement>(null);

  const path = entry?.path ?? '';
  const pathBytes = entry?.pathBytes ?? null;
  const viewer = entry?.viewer ?? '';
  const fileName = entry?.name || path.slice(path.lastIndexOf('/') + 1) || 'file';

  const shown = usePreviewedFile(workspaceId, path, pathBytes, viewer);
  const { file, loading, error } = shown;
  const currentPath = file?.path || path;
  useFrameMessages(frame, currentPath, onNavigate, setExternalAsk);
  const actions = usePreviewActions({ workspaceId, path, pathBytes, fileName, file, setError: shown.setError, onDelete });

  if (!entry) return null;
  const contentReady = !loading && !error && !!file && file.content !== '';
  const kindLabel = kind === 'memory' ? 'Memory' : 'Artifact';

  return (
    <section className={`file-preview${maximized ? ' is-maximized' : ''}`} aria-label={`${kindLabel}: ${entry.name ?? ''}`}>
      <FilePreviewHeader
        entry={entry}
        kind={kind}
        kindLabel={kindLabel}
        path={path}
        contentReady={contentReady}
        maximized={maximized}
        actions={actions}
        onToggleMaximized={() => setMaximized((m) => !m)}
        onClose={onClose}
        onDelete={onDelete}
      />
      {(path || entry.updatedAt) && (
        <FilePreviewMeta
          entry={entry}
          path={path}
          isHtml={shown.isHtml}
          mode={shown.mode}
          copiedTag={actions.copiedTag}
          onCopyPath={() => actions.copyTag('path', path)}
          onMode={shown.setMode}
        />
      )}
      <div className="file-preview__body">
        <FilePreviewBody
          file={file}
          fileKind={shown.fileKind}
          loading={loading}
          error={error}
          mode={shown.mode}
          inlined={shown.inlined}
          inlining={shown.inlining}
          frame={frame}
          currentPath={currentPath}
          onNavigate={onNavigate}
        />
      </div>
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

// The preview's header (the file's name, its kind and the actions) and the
// line under it (the path, the time and the HTML view mode).
import type { WorkspaceFileEntry } from '../api/types';
import { IconButton } from '../components/Button';
import { CheckIcon, CloseIcon, Icon, type IconProps, PencilIcon } from '../components/icons';
import { TrashIcon } from './ArtifactTree';
import type { PreviewMode } from './usePreviewedFile';
import type { usePreviewActions } from './usePreviewActions';
import { formatDateTime } from './workspaceFormat';

type Actions = ReturnType<typeof usePreviewActions>;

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

function CopiedTag() {
  return (
    <span className="copied-tag" role="status">
      Copied
    </span>
  );
}

interface HeaderProps {
  entry: WorkspaceFileEntry;
  kind: 'memory' | 'artifact';
  kindLabel: string;
  path: string;
  contentReady: boolean;
  maximized: boolean;
  actions: Actions;
  onToggleMaximized(): void;
  onClose(): void;
  onDelete?(): void;
}

export function FilePreviewHeader({ entry, kind, kindLabel, path, contentReady, maximized, actions, ...props }: HeaderProps) {
  const { copiedTag, rawCopied, downloading, armed } = actions;
  return (
    <header className="file-preview__header">
      <button
        type="button"
        className="file-preview__name"
        title={copiedTag === 'name' ? 'Copied!' : `${entry.name ?? ''} — click to copy file name`}
        onClick={() => actions.copyTag('name', entry.name ?? '')}
      >
        {entry.name}
      </button>
      {copiedTag === 'name' && <CopiedTag />}
      <span className={`file-preview__kind file-preview__kind--${kind}`}>{kindLabel}</span>
      <div className="file-preview__actions">
        <IconButton size="sm" label="Open in editor" icon={<PencilIcon size={14} />} disabled={!path} onClick={() => void actions.openInEditor()} />
        <IconButton
          size="sm"
          label="Copy raw content"
          tooltip={rawCopied ? 'Copied!' : undefined}
          icon={rawCopied ? <CheckIcon size={14} /> : <CopyIcon size={14} />}
          disabled={!contentReady}
          onClick={() => void actions.copyRaw()}
        />
        <IconButton
          size="sm"
          label="Download file"
          tooltip={downloading ? 'Saving…' : undefined}
          icon={<DownloadIcon size={14} />}
          disabled={!contentReady || downloading}
          onClick={() => void actions.download()}
        />
        {props.onDelete && (
          <IconButton
            size="sm"
            label={armed ? 'Click again to delete' : 'Delete file'}
            variant={armed ? 'danger' : 'ghost'}
            className={armed ? 'is-armed' : undefined}
            icon={<TrashIcon size={14} />}
            disabled={!path}
            onClick={actions.clickDelete}
          />
        )}
        <IconButton
          size="sm"
          label={maximized ? 'Restore preview size' : 'Maximize preview'}
          aria-pressed={maximized}
          icon={<MaximizeIcon size={14} />}
          onClick={props.onToggleMaximized}
        />
        <IconButton size="sm" label="Close preview" icon={<CloseIcon size={14} />} onClick={props.onClose} />
      </div>
    </header>
  );
}

interface MetaProps {
  entry: WorkspaceFileEntry;
  path: string;
  isHtml: boolean;
  mode: PreviewMode;
  copiedTag: Actions['copiedTag'];
  onCopyPath(): void;
  onMode(mode: PreviewMode): void;
}

export function FilePreviewMeta({ entry, path, isHtml, mode, copiedTag, onCopyPath, onMode }: MetaProps) {
  return (
    <div className="file-preview__meta">
      {path && (
        <button
          type="button"
          className="file-preview__path"
          title={copiedTag === 'path' ? 'Copied!' : `${path} — click to copy path`}
          onClick={onCopyPath}
        >
          {path}
        </button>
      )}
      {copiedTag === 'path' && <CopiedTag />}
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
              onClick={() => onMode(m)}
            >
              {m === 'preview' ? 'Preview' : 'Source'}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}

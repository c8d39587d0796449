// The parts of the composer card: the terminals under it, the attachment
// strip, the toolbar beside the field and the card's own messages.
import { lazy, Suspense } from 'react';

import { IconButton } from '../components/Button';
import { CheckIcon, CloseIcon, CrossIcon, GlyphIcon, PaperclipIcon, TerminalIcon } from '../components/icons';
import type { OutputMessage } from './composerModel';
import type { Attachment } from './useAttachments';

// The terminal and its emulator are a chunk of their own, fetched the first
// time a workspace opens its terminal, so the start of the window does not
// read and compile them. The panel takes its "!" command when it mounts.
const TerminalPanel = lazy(() => import('../terminal/TerminalPanel').then((module) => ({ default: module.TerminalPanel })));

interface TerminalsProps {
  workspaces: string[];
  fullscreenWorkspaces: string[];
  routeId: string | null;
  shown: boolean;
  consumeInitialCommand(): string | null;
  onToggleFullscreen(): void;
  onBackToChat(): void;
  onShellExit(id: string): void;
}

export function ComposerTerminals(props: TerminalsProps) {
  const { routeId } = props;
  return (
    <Suspense fallback={null}>
      {props.workspaces.map((id) => (
        <TerminalPanel
          key={id}
          workspaceId={id}
          visible={props.shown && id === routeId}
          fullscreen={props.fullscreenWorkspaces.includes(id) && id === routeId}
          consumeInitialCommand={props.consumeInitialCommand}
          onToggleFullscreen={props.onToggleFullscreen}
          onBackToChat={props.onBackToChat}
          onShellExit={() => props.onShellExit(id)}
        />
      ))}
    </Suspense>
  );
}

export function ComposerAttachments({
  attachments,
  attaching,
  onRemove,
}: {
  attachments: Attachment[];
  attaching: boolean;
  onRemove(index: number): void;
}) {
  if (attachments.length === 0 && !attaching) return null;
  return (
    <div className="composer-attachments" aria-label="Image attachments">
      {attachments.map((a, index) => (
        <div key={`${a.part.id}:${index}`} className="composer-attachment">
          {a.previewUrl ? (
            <img src={a.previewUrl} alt={a.part.filename || 'Attached image'} />
          ) : (
            <span className="composer-attachment__chip">{a.part.filename || 'image'}</span>
          )}
          <IconButton
            variant="secondary"
            size="sm"
            className="composer-attachment__remove"
            label="Remove image"
            icon={<CloseIcon size={12} />}
            onClick={(event) => {
              event.stopPropagation();
              onRemove(index);
            }}
          />
        </div>
      ))}
      {attaching && <span className="composer-attachments__busy">Attaching…</span>}
    </div>
  );
}

interface ToolbarProps {
  showAttach: boolean;
  showMode: boolean;
  attaching: boolean;
  onAttach(): void;
  onTerminalMode(): void;
}

export function ComposerToolbar({ showAttach, showMode, attaching, onAttach, onTerminalMode }: ToolbarProps) {
  if (!showAttach && !showMode) return null;
  return (
    <div className="composer-toolbar">
      {showAttach && (
        <IconButton
          size="sm"
          label="Attach image"
          icon={<PaperclipIcon size={15} />}
          disabled={attaching}
          onClick={(event) => {
            event.stopPropagation();
            onAttach();
          }}
        />
      )}
      {showMode && (
        <IconButton
          size="sm"
          label="Switch to terminal mode"
          tooltip="Terminal mode (Ctrl+\)"
          icon={<TerminalIcon size={15} />}
          onClick={(event) => {
            event.stopPropagation();
            onTerminalMode();
          }}
        />
      )}
    </div>
  );
}

export function ComposerOutput({
  output,
  expanded,
  onPointerOver,
}: {
  output: OutputMessage[];
  expanded: boolean;
  onPointerOver(over: boolean): void;
}) {
  if (output.length === 0) return null;
  return (
    <div
      className={expanded ? 'composer-output' : 'composer-output is-collapsed'}
      role="log"
      aria-label="Composer messages"
      onMouseEnter={() => onPointerOver(true)}
      onMouseLeave={() => onPointerOver(false)}
      ref={(el) => {
        if (el) el.scrollTop = el.scrollHeight;
      }}
    >
      {output.map((m) => (
        <div key={m.id} className={`composer-output__message is-${m.type}`}>
          <GlyphIcon
            className="composer-output__mark"
            glyph={m.type === 'error' ? '✗' : '✓'}
            icon={m.type === 'error' ? <CrossIcon size={13} /> : <CheckIcon size={13} />}
          />
          {m.text}
        </div>
      ))}
    </div>
  );
}

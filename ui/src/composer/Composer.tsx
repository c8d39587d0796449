// The one input card of the application. Over a workspace it sends typed
// messages to the workspace's session (queued while the agent works), runs
// "/" commands of the UI and "!" commands in the workspace's terminal, and
// carries image attachments and the context bar. Drafts and terminal modes
// are kept per workspace for the card's life.
import { type KeyboardEvent, useRef, useState } from 'react';

import { WorkspaceContextBar } from '../context/WorkspaceContextBar';
import { CommandHelpModal } from './CommandHelpModal';
import {
  MIN_FIELD_PX,
  useCardHeight,
  useComposerKeys,
  useComposerOutput,
  useFieldHeight,
  useRecoveredPrompt,
  useWorkspaceMemory,
} from './composerHooks';
import { parseInput, placeholderFor, routeFacts } from './composerModel';
import { ComposerAttachments, ComposerOutput, ComposerTerminals, ComposerToolbar } from './ComposerParts';
import { type ImagePart, type ImageSources, useAttachments } from './useAttachments';
import { useComposerTerminals } from './useComposerTerminals';
import './Composer.css';

export type { Attachment, ImageResult } from './useAttachments';

export interface ComposerProps extends ImageSources {
  pathname: string;
  onSendToChat?(message: string, images: ImagePart[]): Promise<{ error?: string }>;
  onAgentCommand?(command: string): Promise<{ error?: string; message?: string }>;
  agentWorking: boolean;
  recoverablePrompt: string;
  onRecoverablePromptConsumed?(): void;
}

export function Composer(props: ComposerProps) {
  const { pathname, agentWorking } = props;
  const facts = routeFacts(pathname);
  const routeId = facts.routeWorkspaceId;

  const [text, setText] = useState('');
  const { output, expanded, setPointerOver, addOutput, clearOutput } = useComposerOutput();
  const { attachments, attaching, drop: dropAttachments, ...images } = useAttachments(props, (message) =>
    addOutput(message, 'error'),
  );
  const [helpOpen, setHelpOpen] = useState(false);
  const terminals = useComposerTerminals(routeId, facts.hasWorkspace);
  const { terminalMode, setTerminalMode, terminalShown, fullscreen, openTerminal, toggleFullscreen } = terminals;
  const field = useRef<HTMLTextAreaElement>(null);
  const card = useRef<HTMLDivElement>(null);
  const live = useRef({ text, attachments, terminalMode });
  live.current = { text, attachments, terminalMode };

  useFieldHeight(field, text);
  useWorkspaceMemory(routeId, live, setText, setTerminalMode, dropAttachments);
  useRecoveredPrompt(props.recoverablePrompt, props.onRecoverablePromptConsumed, live, setText);
  useCardHeight(card);
  useComposerKeys({ field, terminalShown, hasWorkspace: facts.hasWorkspace, toggleFullscreen, openTerminal, setTerminalMode });

  const runSlash = async (rest: string, name: string, argument: string) => {
    switch (name) {
      case 'help':
        setHelpOpen(true);
        return;
      case 'compact':
      case 'clear': {
        if (!props.onAgentCommand) {
          addOutput('Assistant commands are not available here.', 'error');
          return;
        }
        const result = await props.onAgentCommand(rest);
        if (result.error) addOutput(result.error, 'error');
        else if (result.message) addOutput(result.message, 'success');
        return;
      }
      case 'settings':
      case 'fork':
        if (!facts.workspaceArea) {
          addOutput(`Open a workspace to use /${name}.`, 'error');
          return;
        }
        window.dispatchEvent(
          new CustomEvent('velk-workspace-ui-command', {
            detail: { action: name, workspaceId: routeId ?? 'default', prompt: name === 'fork' ? argument : null },
          }),
        );
        return;
      default:
        addOutput(`Unknown command: /${name || rest}. Type /help for available commands.`, 'error');
    }
  };

  const send = async () => {
    const typed = text;
    const parts = attachments.map((a) => a.part);
    const parsed = parseInput(typed, parts.length > 0);
    if (parsed.kind === 'empty') return;
    setText('');
    if (field.current) field.current.style.height = `${MIN_FIELD_PX}px`;
    if (parsed.kind === 'terminal') {
      if (!facts.hasWorkspace) {
        addOutput('Open a workspace to run terminal commands.', 'error');
        return;
      }
      terminals.runInTerminal(parsed.command);
      return;
    }
    if (parsed.kind === 'slash') {
      await runSlash(parsed.rest, parsed.name, parsed.argument);
      return;
    }
    if (!props.onSendToChat) return;
    const result = await props.onSendToChat(parsed.text, parts);
    if (result.error) {
      addOutput(result.error, 'error');
      if (live.current.text === '') setText(typed);
      return;
    }
    dropAttachments();
  };

  const onKeyDown = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    if (event.key === 'Enter' && !event.shiftKey && !event.nativeEvent.isComposing) {
      event.preventDefault();
      void send();
    } else if (event.key === 'Escape') {
      clearOutput();
    }
  };

  const showAttach = !!props.onPickImage && facts.workspaceArea;
  const showMode = facts.hasWorkspace;

  return (
    <div
      ref={card}
      className={`composer-card${terminalShown ? ' is-terminal' : ''}${fullscreen ? ' is-fullscreen' : ''}`}
      onClick={() => {
        if (!terminalShown) field.current?.focus();
      }}
    >
      <ComposerTerminals
        workspaces={terminals.terminalWorkspaces}
        fullscreenWorkspaces={terminals.fullscreenWorkspaces}
        routeId={routeId}
        shown={terminalShown}
        consumeInitialCommand={terminals.consumeInitialCommand}
        onToggleFullscreen={toggleFullscreen}
        onBackToChat={() => setTerminalMode(false)}
        onShellExit={terminals.shellExited}
      />
      {!terminalShown && (
        <>
          {facts.hasWorkspace && routeId !== null && <WorkspaceContextBar key={routeId} workspaceId={routeId} />}
          <ComposerAttachments attachments={attachments} attaching={attaching} onRemove={images.remove} />
          <div className="composer-input-row">
            <textarea
              ref={field}
              className="composer-field"
              rows={1}
              value={text}
              placeholder={placeholderFor(agentWorking, facts.workspaceArea)}
              aria-label="Message"
              aria-busy={agentWorking}
              spellCheck={false}
              autoComplete="off"
              autoCorrect="off"
              autoCapitalize="off"
              onChange={(event) => setText(event.target.value)}
              onKeyDown={onKeyDown}
              onPaste={images.onPaste}
              onClick={(event) => event.stopPropagation()}
            />
            <ComposerToolbar
              showAttach={showAttach}
              showMode={showMode}
              attaching={attaching}
              onAttach={() => void images.pick()}
              onTerminalMode={openTerminal}
            />
          </div>
          <ComposerOutput output={output} expanded={expanded} onPointerOver={setPointerOver} />
        </>
      )}
      {helpOpen && <CommandHelpModal onClose={() => setHelpOpen(false)} />}
    </div>
  );
}

// The one input card of the application. Over a workspace it sends typed
// messages to the workspace's session (queued while the agent works), runs
// "/" commands of the UI and "!" commands in the workspace's terminal, and
// carries image attachments and the context bar. Drafts and terminal modes
// are kept per workspace for the card's life.
import {
  type ClipboardEvent,
  type KeyboardEvent,
  lazy,
  Suspense,
  useCallback,
  useEffect,
  useLayoutEffect,
  useRef,
  useState,
} from 'react';

import type { ContentPart } from '../api/types';
import { IconButton } from '../components/Button';
import { CheckIcon, CloseIcon, CrossIcon, GlyphIcon, PaperclipIcon, TerminalIcon } from '../components/icons';
import { WorkspaceContextBar } from '../context/WorkspaceContextBar';
import { SCROLL_CHAT_BOTTOM_EVENT } from '../transcript/ChatTranscript';
import { CommandHelpModal } from './CommandHelpModal';
import {
  appendOutput,
  OUTPUT_COLLAPSE_MS,
  type OutputMessage,
  parseInput,
  placeholderFor,
  routeFacts,
} from './composerModel';
import './Composer.css';

type ImagePart = Extract<ContentPart, { type: 'image' }>;

export interface Attachment {
  part: ImagePart;
  previewUrl: string;
}

export type ImageResult = { error: string } | { part: ImagePart } | Record<string, never>;

export interface ComposerProps {
  pathname: string;
  onSendToChat?(message: string, images: ImagePart[]): Promise<{ error?: string }>;
  onAgentCommand?(command: string): Promise<{ error?: string; message?: string }>;
  onAttachImage?(file: File): Promise<ImageResult>;
  onPickImage?(): Promise<ImageResult>;
  onReadClipboardImage?(): Promise<File | null>;
  agentWorking: boolean;
  recoverablePrompt: string;
  onRecoverablePromptConsumed?(): void;
}

// The terminal and its emulator are a chunk of their own, fetched the first
// time a workspace opens its terminal, so the start of the window does not
// read and compile them. The panel takes its "!" command when it mounts.
const TerminalPanel = lazy(() => import('../terminal/TerminalPanel').then((module) => ({ default: module.TerminalPanel })));

const MIN_FIELD_PX = 20;
const MAX_FIELD_PX = 150;

function release(attachments: Attachment[]) {
  for (const a of attachments) if (a.previewUrl) URL.revokeObjectURL(a.previewUrl);
}

export function Composer(props: ComposerProps) {
  const { pathname, agentWorking } = props;
  const facts = routeFacts(pathname);
  const routeId = facts.routeWorkspaceId;

  const [text, setText] = useState('');
  const [attachments, setAttachments] = useState<Attachment[]>([]);
  const [attaching, setAttaching] = useState(false);
  const [output, setOutput] = useState<OutputMessage[]>([]);
  const [outputExpanded, setOutputExpanded] = useState(true);
  const [pointerOverOutput, setPointerOverOutput] = useState(false);
  const [helpOpen, setHelpOpen] = useState(false);
  const [terminalMode, setTerminalMode] = useState(false);
  const [terminalWorkspaces, setTerminalWorkspaces] = useState<string[]>([]);
  const [fullscreenWorkspaces, setFullscreenWorkspaces] = useState<string[]>([]);
  const pendingCommand = useRef<string | null>(null);
  const memory = useRef({ key: routeId ?? '', drafts: new Map<string, string>(), modes: new Map<string, boolean>() });
  const lastRecoverable = useRef('');
  const field = useRef<HTMLTextAreaElement>(null);
  const card = useRef<HTMLDivElement>(null);
  const nextId = useRef(1);
  const live = useRef({ text, attachments, terminalMode });
  live.current = { text, attachments, terminalMode };

  const terminalShown = terminalMode && facts.hasWorkspace && routeId !== null && terminalWorkspaces.includes(routeId);
  const fullscreen = terminalShown && routeId !== null && fullscreenWorkspaces.includes(routeId);

  const addOutput = useCallback((message: string, type: 'error' | 'success') => {
    setOutput((list) => appendOutput(list, { id: nextId.current++, text: message, type, timestamp: Date.now() }));
    if (type === 'error') setOutputExpanded(true);
  }, []);

  // The collapse timer runs while the area is open and the pointer is away.
  const newestErrorId = [...output].reverse().find((m) => m.type === 'error')?.id ?? 0;
  const hasOutput = output.length > 0;
  useEffect(() => {
    if (pointerOverOutput || !outputExpanded || !hasOutput) return;
    const timer = setTimeout(() => setOutputExpanded(false), OUTPUT_COLLAPSE_MS);
    return () => clearTimeout(timer);
  }, [pointerOverOutput, outputExpanded, hasOutput, newestErrorId]);

  const resizeField = useCallback(() => {
    const el = field.current;
    if (!el) return;
    el.style.height = `${MIN_FIELD_PX}px`;
    const height = Math.min(Math.max(el.scrollHeight, MIN_FIELD_PX), MAX_FIELD_PX);
    el.style.height = `${height}px`;
    el.style.overflowY = el.scrollHeight > MAX_FIELD_PX ? 'auto' : 'hidden';
  }, []);
  useLayoutEffect(resizeField, [text, resizeField]);

  const dropAttachments = useCallback(() => {
    setAttachments((list) => {
      release(list);
      return [];
    });
  }, []);

  // Per-workspace draft and terminal mode.
  useEffect(() => {
    const key = routeId ?? '';
    const held = memory.current;
    if (held.key === key) return;
    held.drafts.set(held.key, live.current.text);
    held.modes.set(held.key, live.current.terminalMode);
    setText(held.drafts.get(key) ?? '');
    setTerminalMode(held.modes.get(key) ?? false);
    held.key = key;
    dropAttachments();
  }, [routeId, dropAttachments]);

  // A queued message taken back comes back into an empty field.
  const { recoverablePrompt, onRecoverablePromptConsumed } = props;
  useEffect(() => {
    if (!recoverablePrompt) {
      lastRecoverable.current = '';
      return;
    }
    if (recoverablePrompt === lastRecoverable.current) return;
    if (live.current.text.trim() === '') setText(recoverablePrompt);
    lastRecoverable.current = recoverablePrompt;
    onRecoverablePromptConsumed?.();
  }, [recoverablePrompt, onRecoverablePromptConsumed]);

  // The card's height, for the page to keep that much room below the chat.
  useEffect(() => {
    const el = card.current;
    if (!el || typeof ResizeObserver !== 'function') return;
    const root = document.documentElement.style;
    const observer = new ResizeObserver(() => {
      root.setProperty('--terminal-height', `${Math.round(el.getBoundingClientRect().height)}px`);
    });
    observer.observe(el);
    return () => {
      observer.disconnect();
      root.removeProperty('--terminal-height');
    };
  }, []);

  const openTerminal = useCallback(() => {
    if (!facts.hasWorkspace || routeId === null) return;
    setTerminalWorkspaces((list) => (list.includes(routeId) ? list : [...list, routeId]));
    setTerminalMode(true);
  }, [facts.hasWorkspace, routeId]);

  const toggleFullscreen = useCallback(() => {
    if (routeId === null) return;
    setFullscreenWorkspaces((list) => (list.includes(routeId) ? list.filter((id) => id !== routeId) : [...list, routeId]));
  }, [routeId]);

  // Showing the terminal scrolls the chat down; hiding it gives the field back.
  const wasShown = useRef(terminalShown);
  useEffect(() => {
    const before = wasShown.current;
    wasShown.current = terminalShown;
    if (terminalShown) {
      const timer = setTimeout(() => window.dispatchEvent(new Event(SCROLL_CHAT_BOTTOM_EVENT)), 120);
      return () => clearTimeout(timer);
    }
    if (before) field.current?.focus();
  }, [terminalShown]);

  // Keys on the whole document.
  useEffect(() => {
    const onCapture = (event: globalThis.KeyboardEvent) => {
      const mod = event.ctrlKey || event.metaKey;
      if (!mod) return;
      if (event.shiftKey && event.key === 'Enter') {
        if (!terminalShown) return;
        event.preventDefault();
        event.stopPropagation();
        toggleFullscreen();
        return;
      }
      if (!event.altKey && (event.code === 'Backslash' || event.code === 'Backquote' || event.key === '\\')) {
        if (!facts.hasWorkspace) return;
        event.preventDefault();
        event.stopPropagation();
        if (terminalShown) setTerminalMode(false);
        else openTerminal();
      }
    };
    const onKey = (event: globalThis.KeyboardEvent) => {
      if ((event.ctrlKey || event.metaKey) && event.key === 'l') {
        event.preventDefault();
        field.current?.focus();
      }
    };
    document.addEventListener('keydown', onCapture, true);
    document.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('keydown', onCapture, true);
      document.removeEventListener('keydown', onKey);
    };
  }, [terminalShown, facts.hasWorkspace, toggleFullscreen, openTerminal]);

  // The field does not take the focus on its own, so that the keyboard
  // starts at the top of the page; text typed while nothing has the focus
  // goes to the field all the same.
  useEffect(() => {
    if (terminalShown) return;
    const onType = (event: globalThis.KeyboardEvent) => {
      if (event.defaultPrevented || event.ctrlKey || event.metaKey || event.altKey || event.key.length !== 1) return;
      const active = document.activeElement;
      if (active && active !== document.body && active !== document.documentElement) return;
      field.current?.focus();
    };
    document.addEventListener('keydown', onType);
    return () => document.removeEventListener('keydown', onType);
  }, [terminalShown]);

  const attachFiles = async (files: File[]) => {
    if (!props.onAttachImage || files.length === 0) return;
    setAttaching(true);
    try {
      for (const file of files) {
        const result = await props.onAttachImage(file);
        if ('error' in result && result.error) addOutput(result.error, 'error');
        else if ('part' in result && result.part) {
          const part = result.part;
          setAttachments((list) => [...list, { part, previewUrl: URL.createObjectURL(file) }]);
        }
      }
    } finally {
      setAttaching(false);
    }
  };

  const pickImage = async () => {
    if (!props.onPickImage) return;
    setAttaching(true);
    try {
      const result = await props.onPickImage();
      if ('error' in result && result.error) addOutput(result.error, 'error');
      else if ('part' in result && result.part) {
        const part = result.part;
        setAttachments((list) => [...list, { part, previewUrl: '' }]);
      }
    } finally {
      setAttaching(false);
    }
  };

  const onPaste = (event: ClipboardEvent<HTMLTextAreaElement>) => {
    const files: File[] = [];
    for (const item of Array.from(event.clipboardData?.items ?? [])) {
      if (item.kind === 'file' && item.type.startsWith('image/')) {
        const file = item.getAsFile();
        if (file) files.push(file);
      }
    }
    if (files.length > 0) {
      event.preventDefault();
      void attachFiles(files);
      return;
    }
    const read = props.onReadClipboardImage;
    if (read) {
      void read().then((file) => {
        if (file) void attachFiles([file]);
      });
    }
  };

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
      pendingCommand.current = parsed.command;
      openTerminal();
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
      setOutput([]);
    }
  };

  const consumeInitialCommand = useCallback(() => {
    const command = pendingCommand.current;
    pendingCommand.current = null;
    return command;
  }, []);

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
      <Suspense fallback={null}>
        {terminalWorkspaces.map((id) => (
          <TerminalPanel
            key={id}
            workspaceId={id}
            visible={terminalShown && id === routeId}
            fullscreen={fullscreenWorkspaces.includes(id) && id === routeId}
            consumeInitialCommand={consumeInitialCommand}
            onToggleFullscreen={toggleFullscreen}
            onBackToChat={() => setTerminalMode(false)}
            onShellExit={() => {
              setTerminalWorkspaces((list) => list.filter((x) => x !== id));
              setFullscreenWorkspaces((list) => list.filter((x) => x !== id));
              if (id === routeId) setTerminalMode(false);
            }}
          />
        ))}
      </Suspense>
      {!terminalShown && (
        <>
          {facts.hasWorkspace && routeId !== null && <WorkspaceContextBar key={routeId} workspaceId={routeId} />}
          {(attachments.length > 0 || attaching) && (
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
                      setAttachments((list) => {
                        const gone = list[index];
                        if (gone) release([gone]);
                        return list.filter((_, i) => i !== index);
                      });
                    }}
                  />
                </div>
              ))}
              {attaching && <span className="composer-attachments__busy">Attaching…</span>}
            </div>
          )}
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
              onPaste={onPaste}
              onClick={(event) => event.stopPropagation()}
            />
            {(showAttach || showMode) && (
              <div className="composer-toolbar">
                {showAttach && (
                  <IconButton
                    size="sm"
                    label="Attach image"
                    icon={<PaperclipIcon size={15} />}
                    disabled={attaching}
                    onClick={(event) => {
                      event.stopPropagation();
                      void pickImage();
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
                      openTerminal();
                    }}
                  />
                )}
              </div>
            )}
          </div>
          {output.length > 0 && (
            <div
              className={outputExpanded ? 'composer-output' : 'composer-output is-collapsed'}
              role="log"
              aria-label="Composer messages"
              onMouseEnter={() => setPointerOverOutput(true)}
              onMouseLeave={() => setPointerOverOutput(false)}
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
          )}
        </>
      )}
      {helpOpen && <CommandHelpModal onClose={() => setHelpOpen(false)} />}
    </div>
  );
}

// The conversation of one assistant session: user messages with their
// images and, while queued, editing and removal; replies with streamed text,
// reasoning and tool calls; runs of tool-only replies merged; older history
// on request; and a footer with the running indicator or the last failure.
// Rows are laid out by the virtual list, so a long history costs only what
// is on screen.
import { createContext, memo, useCallback, useContext, useEffect, useMemo, useRef, useState, useSyncExternalStore } from 'react';

import { workspaceReadFileBase64 } from '../api/commands';
import type { AssistantMessage, ContentPart, ToolInvocation } from '../api/types';
import { Button, IconButton } from '../components/Button';
import { Dialog } from '../components/Dialog';
import {
  ChevronDownIcon,
  ChevronRightIcon,
  CloseIcon,
  GlyphIcon,
  HourglassIcon,
  ListIcon,
  PencilIcon,
  PlayIcon,
  ThoughtIcon,
  WarningIcon,
} from '../components/icons';
import { VirtualList } from '../components/VirtualList';
import { MarkdownContent } from '../markdown/MarkdownContent';
import { StreamingMarkdown } from '../markdown/StreamingMarkdown';
import type { LiveText } from '../markdown/useTypewriter';
import { useAssistantStore } from '../stores/assistantStore';
import { readableError } from './readableError';
import { ToolCallList } from './ToolCallList';
import {
  buildItems,
  continuesPrevious,
  displayParts,
  forceScrollKey,
  formatElapsed,
  formatTime,
  joinedText,
  type RunStartTrigger,
  thinkingPreview,
  toolUseViews,
  type TranscriptItem,
  visibleMessages,
} from './transcriptModel';
import './ChatTranscript.css';

export const SCROLL_CHAT_BOTTOM_EVENT = 'velk-scroll-chat-bottom';
const EMPTY_TEXTS: Record<string, string> = {};
const NO_CALLS: ToolInvocation[] = [];
const NO_IDS: string[] = [];

type ImagePart = Extract<ContentPart, { type: 'image' }>;

export interface ChatTranscriptProps {
  messages: AssistantMessage[];
  workspaceId?: string;
  streamingText?: Record<string, string>;
  isStreaming?: boolean;
  toolCalls?: ToolInvocation[];
  userLabel?: string;
  runError?: string | null;
  runErrorIsLimit?: boolean;
  runStartedAt?: number | null;
  queuedMessageIds?: string[];
  onDeleteQueuedMessage?(messageId: string): void;
  onEditQueuedMessage?(messageId: string, text: string): void;
  hasOlderMessages?: boolean;
  isLoadingOlderMessages?: boolean;
  onLoadOlderMessages?(): void;
}

export function ImageLightbox({ src, alt, onClose }: { src: string; alt: string; onClose(): void }) {
  return (
    <Dialog open onClose={onClose} label={alt} className="image-lightbox" backdropClassName="image-lightbox__backdrop">
      <IconButton label="Close" icon={<CloseIcon size={20} />} variant="secondary" className="image-lightbox__close" onClick={onClose} />
      <img className="image-lightbox__image" src={src} alt={alt} />
    </Dialog>
  );
}

export const ImageAttachment = memo(function ImageAttachment({ workspaceId, part }: { workspaceId: string; part: ImagePart }) {
  const [url, setUrl] = useState<string | null>(null);
  const [failed, setFailed] = useState(false);
  const [zoomed, setZoomed] = useState(false);
  useEffect(() => {
    let cancelled = false;
    setUrl(null);
    setFailed(false);
    workspaceReadFileBase64(workspaceId, part.path).then(
      (answer) => {
        if (cancelled) return;
        const file = answer as { mime?: string; base64?: string } | null;
        if (!file?.base64) setFailed(true);
        else setUrl(`data:${file.mime};base64,${file.base64}`);
      },
      () => {
        if (!cancelled) setFailed(true);
      },
    );
    return () => {
      cancelled = true;
    };
  }, [workspaceId, part.path]);
  const alt = part.filename || 'attached image';
  const close = useCallback(() => setZoomed(false), []);
  if (failed) return <div className="image-attachment is-unavailable">Image unavailable</div>;
  if (!url) return <div className="image-attachment is-loading" aria-label="Loading image" />;
  return (
    <>
      <img
        className="image-attachment__thumb"
        src={url}
        alt={alt}
        title="Click to zoom"
        tabIndex={0}
        onClick={() => setZoomed(true)}
        onKeyDown={(event) => {
          if (event.key === 'Enter' || event.key === ' ') {
            event.preventDefault();
            setZoomed(true);
          }
        }}
      />
      {zoomed && <ImageLightbox src={url} alt={alt} onClose={close} />}
    </>
  );
});

export const ThinkingBlock = memo(function ThinkingBlock({ text }: { text: string }) {
  const [expanded, setExpanded] = useState(false);
  if (!text) return null;
  return (
    <div className={expanded ? 'thinking-block is-expanded' : 'thinking-block'}>
      <button type="button" className="thinking-block__header" aria-expanded={expanded} onClick={() => setExpanded((v) => !v)}>
        <ThoughtIcon size={15} />
        <span className="thinking-block__label">Thinking</span>
        {!expanded && <span className="thinking-block__preview">{thinkingPreview(text)}</span>}
        <GlyphIcon
          className="thinking-block__chevron"
          glyph={expanded ? '▾' : '▸'}
          icon={expanded ? <ChevronDownIcon size={13} /> : <ChevronRightIcon size={13} />}
        />
      </button>
      {expanded && <pre className="thinking-block__text">{text}</pre>}
    </div>
  );
});

export const RunningIndicator = memo(function RunningIndicator({ runStartedAt }: { runStartedAt?: number | null }) {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (runStartedAt === undefined || runStartedAt === null) return;
    setNow(Date.now());
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [runStartedAt]);
  return (
    <div className="running-indicator" role="status" aria-label="Agent is working">
      <img className="running-indicator__icon" src="/icon.svg" alt="Velk" />
      {runStartedAt !== undefined && runStartedAt !== null && (
        <span className="running-indicator__time">{formatElapsed(runStartedAt, now)}</span>
      )}
    </div>
  );
});

function QueuedEditor({ initial, onSave, onCancel }: { initial: string; onSave(text: string): void; onCancel(): void }) {
  const [text, setText] = useState(initial);
  const rows = Math.min(8, Math.max(2, text.split('\n').length));
  return (
    <div className="queued-editor">
      <textarea
        className="queued-editor__field"
        value={text}
        rows={rows}
        autoFocus
        aria-label="Edit queued message"
        onChange={(event) => setText(event.target.value)}
        onKeyDown={(event) => {
          if (event.key === 'Enter' && !event.shiftKey) {
            event.preventDefault();
            onSave(text);
          } else if (event.key === 'Escape') {
            event.preventDefault();
            onCancel();
          }
        }}
      />
      <div className="queued-editor__actions">
        <Button variant="primary" size="sm" disabled={text.trim() === ''} onClick={() => onSave(text)}>
          Save
        </Button>
        <Button size="sm" onClick={onCancel}>
          Cancel
        </Button>
      </div>
    </div>
  );
}

interface MessageRowProps {
  message: AssistantMessage;
  continues: boolean;
  followed: boolean;
  workspaceId?: string;
  userLabel: string;
  streaming?: string;
  toolCalls: Map<string, ToolInvocation>;
  queued: boolean;
  onDeleteQueuedMessage?(messageId: string): void;
  onEditQueuedMessage?(messageId: string, text: string): void;
}

const UserMessage = memo(function UserMessage(props: MessageRowProps) {
  const { message, queued, workspaceId } = props;
  const [editing, setEditing] = useState(false);
  const text = joinedText(message);
  const images = (message.content ?? []).filter((part): part is ImagePart => part.type === 'image');
  const time = formatTime(message.createdAt);
  const save = (edited: string) => {
    const trimmed = edited.trim();
    setEditing(false);
    if (!trimmed || trimmed === text.trim()) return;
    props.onEditQueuedMessage?.(message.id, trimmed);
  };
  return (
    <article className={queued ? 'chat-message chat-message--user is-queued' : 'chat-message chat-message--user'}>
      <header className="chat-message__header">
        <span className="chat-message__author">{props.userLabel}</span>
        {time && <span className="chat-message__time">{time}</span>}
        {queued && (
          <span className="chat-message__queued" title="Waiting for the agent to pick this up">
            Queued
          </span>
        )}
        {queued && !editing && (
          <span className="chat-message__queue-actions">
            {props.onEditQueuedMessage && (
              <IconButton
                size="sm"
                label="Edit queued message"
                tooltip="Edit before it's picked up"
                icon={<PencilIcon size={13} />}
                onClick={() => setEditing(true)}
              />
            )}
            {props.onDeleteQueuedMessage && (
              <IconButton
                size="sm"
                label="Remove queued message"
                tooltip="Remove before it's picked up"
                icon={<CloseIcon size={14} />}
                onClick={() => props.onDeleteQueuedMessage?.(message.id)}
              />
            )}
          </span>
        )}
      </header>
      {editing && queued ? (
        <QueuedEditor initial={text} onSave={save} onCancel={() => setEditing(false)} />
      ) : (
        <div className="chat-message__body">
          {text && <MarkdownContent content={text} />}
          {workspaceId && images.length > 0 && (
            <div className="chat-message__images">
              {images.map((part) => (
                <ImageAttachment key={part.id} workspaceId={workspaceId} part={part} />
              ))}
            </div>
          )}
        </div>
      )}
    </article>
  );
});

function AssistantHeader({ createdAt }: { createdAt?: number }) {
  const time = formatTime(createdAt);
  return (
    <header className="chat-message__header">
      <span className="chat-message__author">Velk</span>
      {time && <span className="chat-message__time">{time}</span>}
    </header>
  );
}

// One turn of the agent (its tool calls and the answer after them) spans
// several rows; they are drawn flush as the parts of one card.
function assistantCardClass(continues: boolean, followed: boolean): string {
  let name = 'chat-message chat-message--assistant';
  if (continues) name += ' is-continued';
  if (followed) name += ' is-followed';
  return name;
}

const AssistantMessageRow = memo(function AssistantMessageRow(props: MessageRowProps) {
  const parts = useMemo(() => displayParts(props.message, props.streaming), [props.message, props.streaming]);
  const texts = useContext(StreamedTexts);
  const id = props.message.id;
  const live = useMemo<LiveText | undefined>(
    () => (texts ? { read: () => texts.read(id), subscribe: (onChange) => texts.subscribe(id, onChange) } : undefined),
    [texts, id],
  );
  return (
    <article className={assistantCardClass(props.continues, props.followed)}>
      {!props.continues && <AssistantHeader createdAt={props.message.createdAt} />}
      <div className="chat-message__body">
        {parts.map((part, index) => {
          // Keyed by kind and rank, so that the streamed text and the stored
          // text that replaces it are one element and the reveal goes on.
          const key = `${part.kind}:${parts.slice(0, index).filter((p) => p.kind === part.kind).length}`;
          return part.kind === 'thinking' ? (
            <ThinkingBlock key={key} text={part.text} />
          ) : part.kind === 'text' ? (
            <StreamingMarkdown key={key} content={part.text} isStreaming={part.streaming} live={part.streaming ? live : undefined} />
          ) : (
            <ToolCallList key={key} toolUses={toolUseViews(part.uses, props.toolCalls)} />
          );
        })}
      </div>
    </article>
  );
});

const ToolCallGroup = memo(function ToolCallGroup({
  item,
  continues,
  followed,
  toolCalls,
}: {
  item: Extract<TranscriptItem, { kind: 'tool-group' }>;
  continues: boolean;
  followed: boolean;
  toolCalls: Map<string, ToolInvocation>;
}) {
  const views = useMemo(() => toolUseViews(item.toolUses, toolCalls), [item.toolUses, toolCalls]);
  return (
    <article className={assistantCardClass(continues, followed)}>
      {!continues && <AssistantHeader createdAt={item.createdAt} />}
      <div className="chat-message__body">
        <ToolCallList toolUses={views} />
      </div>
    </article>
  );
});

const RUN_START_LABELS: Record<RunStartTrigger, string> = {
  scheduled: 'Scheduled run',
  manual: 'Manual run',
  delegated: 'Delegated run',
};

function RunStartIcon({ trigger }: { trigger: RunStartTrigger }) {
  if (trigger === 'scheduled') return <GlyphIcon className="chat-run-start__icon" glyph="⏱" icon={<HourglassIcon size={13} />} />;
  if (trigger === 'manual') return <GlyphIcon className="chat-run-start__icon" glyph="▶" icon={<PlayIcon size={13} />} />;
  return <GlyphIcon className="chat-run-start__icon" glyph="↳" icon={<ListIcon size={13} />} />;
}

// The start of a run nobody asked for in the chat: a line with its kind and
// time, so that its answer does not read as part of the answer before it.
function RunStartMark({ trigger, createdAt }: { trigger: RunStartTrigger; createdAt?: number }) {
  const time = formatTime(createdAt);
  const label = RUN_START_LABELS[trigger];
  return (
    <div className="chat-run-start" role="separator" aria-label={time ? `${label}, ${time}` : label}>
      <span className="chat-run-start__label">
        <RunStartIcon trigger={trigger} />
        {label}
      </span>
      {time && <time className="chat-run-start__time">{time}</time>}
    </div>
  );
}

// A failure's sentence, and the backend's whole text behind a disclosure
// when the sentence leaves some of it out.
export function ReadableErrorText({ text }: { text: string }) {
  const { summary, details } = useMemo(() => readableError(text), [text]);
  return (
    <span className="chat-run-error__text">
      {summary}
      {details && (
        <details className="error-details">
          <summary>Details</summary>
          <pre className="error-details__text">{details}</pre>
        </details>
      )}
    </span>
  );
}

// Why the latest run failed; also shown on a page with no messages, as a
// failed first message leaves none.
export function RunErrorNotice({ text, isLimit = false }: { text: string; isLimit?: boolean }) {
  return (
    <div className={isLimit ? 'chat-run-error is-limit' : 'chat-run-error'} role="alert">
      <GlyphIcon
        className="chat-run-error__icon"
        glyph={isLimit ? '⏳' : '⚠'}
        icon={isLimit ? <HourglassIcon size={15} /> : <WarningIcon size={15} />}
      />
      <ReadableErrorText text={text} />
    </div>
  );
}

export function ChatTranscript(props: ChatTranscriptProps) {
  const {
    messages,
    workspaceId,
    streamingText = EMPTY_TEXTS,
    isStreaming = false,
    toolCalls = NO_CALLS,
    userLabel = 'You',
    runError,
    runErrorIsLimit = false,
    runStartedAt,
    queuedMessageIds = NO_IDS,
    hasOlderMessages = false,
    isLoadingOlderMessages = false,
    onLoadOlderMessages,
  } = props;

  const [bottomRequests, setBottomRequests] = useState(0);
  useEffect(() => {
    const onRequest = () => setBottomRequests((n) => n + 1);
    window.addEventListener(SCROLL_CHAT_BOTTOM_EVENT, onRequest);
    return () => window.removeEventListener(SCROLL_CHAT_BOTTOM_EVENT, onRequest);
  }, []);

  // Which messages have streamed text changes when one starts, not on every
  // delta: the rows are worked out again only then.
  const streamingKey = Object.keys(streamingText)
    .filter((id) => streamingText[id])
    .join('\n');
  const streamed = useMemo(
    () => Object.fromEntries(streamingKey ? streamingKey.split('\n').map((id) => [id, id]) : []),
    [streamingKey],
  );
  const visible = useMemo(() => visibleMessages(messages, streamed), [messages, streamed]);
  const items = useMemo(
    () => buildItems(visible, hasOlderMessages && !!onLoadOlderMessages),
    [visible, hasOlderMessages, onLoadOlderMessages],
  );
  const forceKey = useMemo(() => forceScrollKey(visible), [visible]);
  const throttled = useMemo(() => {
    const keys = new Set<string>();
    if (!isStreaming) return keys;
    for (const item of items) if (item.kind === 'message' && streamed[item.message.id]) keys.add(item.key);
    return keys;
  }, [items, isStreaming, streamed]);
  const joined = useMemo(() => {
    const keys = new Set<string>();
    items.forEach((item, index) => {
      if (continuesPrevious(items, index)) keys.add(item.key);
    });
    return keys;
  }, [items]);
  const callsById = useMemo(() => new Map(toolCalls.map((call) => [call.id, call])), [toolCalls]);
  const queued = useMemo(() => new Set(queuedMessageIds), [queuedMessageIds]);

  const live = useRef(props);
  live.current = props;
  const loadOlder = useCallback(() => live.current.onLoadOlderMessages?.(), []);
  const deleteQueued = useCallback((id: string) => live.current.onDeleteQueuedMessage?.(id), []);
  const editQueued = useCallback((id: string, text: string) => live.current.onEditQueuedMessage?.(id, text), []);

  const itemKey = useCallback((item: TranscriptItem) => item.key, []);
  const renderItem = (item: TranscriptItem, index: number) => {
    if (item.kind === 'load-earlier') {
      return (
        <div className="chat-load-earlier">
          <Button size="sm" disabled={isLoadingOlderMessages} onClick={loadOlder}>
            {isLoadingOlderMessages ? 'Loading…' : 'Load earlier'}
          </Button>
        </div>
      );
    }
    if (item.kind === 'run-start') return <RunStartMark trigger={item.trigger} createdAt={item.createdAt} />;
    const continues = continuesPrevious(items, index);
    const followed = continuesPrevious(items, index + 1);
    if (item.kind === 'tool-group')
      return <ToolCallGroup item={item} continues={continues} followed={followed} toolCalls={callsById} />;
    const message = item.message;
    const rowProps: MessageRowProps = {
      message,
      continues,
      followed,
      workspaceId,
      userLabel,
      streaming: streamingText[message.id],
      toolCalls: callsById,
      queued: queued.has(message.id),
      onDeleteQueuedMessage: props.onDeleteQueuedMessage ? deleteQueued : undefined,
      onEditQueuedMessage: props.onEditQueuedMessage ? editQueued : undefined,
    };
    if (message.role === 'user') return <UserMessage {...rowProps} />;
    if (message.role === 'assistant') return <AssistantMessageRow {...rowProps} />;
    return null;
  };

  let footer = null;
  if (isStreaming) footer = <RunningIndicator runStartedAt={runStartedAt} />;
  else if (runError) footer = <RunErrorNotice text={runError} isLimit={runErrorIsLimit} />;

  return (
    <VirtualList
      className="chat-transcript"
      role="log"
      ariaLabel="Conversation"
      items={items}
      itemKey={itemKey}
      renderItem={renderItem}
      estimateSize={48}
      overscan={1400}
      gap={12}
      joinedKeys={joined}
      footer={footer}
      footerEstimateSize={56}
      initialScrollToBottom
      scrollToBottomSignal={messages.length + 1_000_000 * bottomRequests}
      scrollToBottomBehavior="auto"
      forceScrollToBottomKey={forceKey}
      throttledMeasureKeys={throttled}
      measureThrottleMs={250}
      onApproachTop={hasOlderMessages ? loadOlder : undefined}
    />
  );
}

const NO_TEXTS: Record<string, string> = {};

// The texts of a session's messages as they stream, for the rows that draw
// them to read at their own pace.
interface StreamedTextSource {
  read(messageId: string): string | undefined;
  subscribe(messageId: string, onChange: () => void): () => void;
}

const StreamedTexts = createContext<StreamedTextSource | null>(null);

function streamedTextsOf(sessionId: string | null | undefined): Record<string, string> | undefined {
  return sessionId ? useAssistantStore.getState().streamingText[sessionId] : undefined;
}

function sameStreamedMessages(a: Record<string, string>, b: Record<string, string>): boolean {
  const streamed = (texts: Record<string, string>) => Object.keys(texts).filter((id) => texts[id]);
  const left = streamed(a);
  const right = streamed(b);
  return left.length === right.length && left.every((id, i) => id === right[i]);
}

// A session's streamed texts, read again at the next frame once a message
// starts or stops streaming, and not for the deltas between: the transcript
// lays its rows out by which messages stream, and each row reads its text
// from the source below as its typewriter steps, so the transcript is not
// drawn again for a delta.
export function useStreamedMessages(sessionId: string | null | undefined): Record<string, string> {
  const shown = useRef<Record<string, string>>(NO_TEXTS);
  const subscribe = useCallback(
    (wake: () => void) => {
      if (!sessionId) return () => {};
      let frame = 0;
      const stop = useAssistantStore.subscribe((state, before) => {
        const texts = state.streamingText[sessionId];
        if (frame || texts === before.streamingText[sessionId] || sameStreamedMessages(texts ?? NO_TEXTS, shown.current)) return;
        frame = requestAnimationFrame(() => {
          frame = 0;
          wake();
        });
      });
      return () => {
        stop();
        if (frame) cancelAnimationFrame(frame);
      };
    },
    [sessionId],
  );
  const read = () => {
    const texts = streamedTextsOf(sessionId) ?? NO_TEXTS;
    if (!sameStreamedMessages(texts, shown.current)) shown.current = texts;
    return shown.current;
  };
  return useSyncExternalStore(subscribe, read, read);
}

function useStreamedTextSource(sessionId: string | null | undefined): StreamedTextSource {
  return useMemo(
    () => ({
      read: (messageId) => streamedTextsOf(sessionId)?.[messageId],
      subscribe: (messageId, onChange) =>
        useAssistantStore.subscribe((state, before) => {
          if (!sessionId) return;
          if (state.streamingText[sessionId]?.[messageId] !== before.streamingText[sessionId]?.[messageId]) onChange();
        }),
    }),
    [sessionId],
  );
}

// The transcript of a session in the store; the rows follow its streamed
// text themselves, so the page around them is not drawn again for a delta.
export function SessionTranscript({ sessionId, ...props }: Omit<ChatTranscriptProps, 'streamingText'> & { sessionId: string | null }) {
  const streamingText = useStreamedMessages(sessionId);
  const source = useStreamedTextSource(sessionId);
  return (
    <StreamedTexts.Provider value={source}>
      <ChatTranscript {...props} streamingText={streamingText} />
    </StreamedTexts.Provider>
  );
}

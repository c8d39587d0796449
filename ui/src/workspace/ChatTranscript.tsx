// The conversation as plain text, one card per message. The full transcript
// with markdown, tool calls and virtual scrolling replaces it.
import type { AssistantMessage, ToolInvocation } from '../api/types';

export interface ChatTranscriptProps {
  workspaceId: string;
  messages: AssistantMessage[];
  toolCalls: ToolInvocation[];
  streamingText: Record<string, string>;
  isStreaming: boolean;
  runError: string | null;
  isLimitError: boolean;
  runStartedAt: number | null;
  queuedMessageIds: string[];
  onDeleteQueuedMessage(messageId: string): void;
  onEditQueuedMessage(messageId: string, text: string): void;
  hasOlderMessages: boolean;
  isLoadingOlderMessages: boolean;
  onLoadOlderMessages(): void;
}

const ROLE_LABELS: Record<string, string> = { user: 'You', assistant: 'Agent', system: 'System', tool: 'Tool' };

function messageText(message: AssistantMessage, streaming: string | undefined): string {
  const text = (message.content ?? [])
    .map((part) => (part.type === 'text' ? part.text : ''))
    .join('')
    .trim();
  return text || streaming || '';
}

export function ChatTranscript(props: ChatTranscriptProps) {
  const queued = new Set(props.queuedMessageIds);
  return (
    <div className="chat-transcript" role="log" aria-label="Conversation">
      {props.hasOlderMessages && (
        <button
          type="button"
          className="chat-transcript__older"
          disabled={props.isLoadingOlderMessages}
          onClick={props.onLoadOlderMessages}
        >
          {props.isLoadingOlderMessages ? 'Loading…' : 'Load older messages'}
        </button>
      )}
      {props.messages
        .filter((message) => message.role === 'user' || message.role === 'assistant')
        .map((message) => {
          const text = messageText(message, props.streamingText[message.id]);
          if (!text) return null;
          return (
            <article key={message.id} className={`chat-message chat-message--${message.role}`}>
              <header className="chat-message__role">
                {ROLE_LABELS[message.role] ?? message.role}
                {queued.has(message.id) && <span className="chat-message__queued">Queued</span>}
              </header>
              <p className="chat-message__text">{text}</p>
            </article>
          );
        })}
      {props.runError && (
        <div className={props.isLimitError ? 'chat-run-error is-limit' : 'chat-run-error'} role="alert">
          {props.runError}
        </div>
      )}
    </div>
  );
}

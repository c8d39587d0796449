// The chat column's content: the session's transcript with the requests
// waiting on the user below it, a note while the conversation loads, or the
// empty state with the latest run's error.
import { assistantDeleteQueuedMessage, assistantEditQueuedMessage } from '../api/commands';
import type { AssistantMessage, ToolInvocation } from '../api/types';
import { AskUserPanel } from '../approvals/AskUserPanel';
import { PathGrantRequestCards } from '../approvals/PathGrantRequestCards';
import { PermissionRequestCards } from '../approvals/PermissionRequestCards';
import { ChatIcon, WarningIcon } from '../components/icons';
import { loadOlderMessages } from '../stores/assistantActions';
import type { SessionState, UnreachableMcpServer } from '../stores/assistantStore';
import { RunErrorNotice, SessionTranscript } from '../transcript/ChatTranscript';
import { isUsageLimitError, MESSAGE_PAGE_SIZE } from './workspaceModel';

interface ConversationProps {
  workspaceId: string;
  sessionId: string | null;
  sessionState: SessionState | undefined;
  // Null while there is no message to show.
  messages: AssistantMessage[] | null;
  toolCalls: ToolInvocation[];
  queuedIds: string[];
  isStreaming: boolean;
  hydrating: boolean;
  runError: string | null;
}

export function WorkspaceConversation(props: ConversationProps) {
  const { workspaceId, sessionId, sessionState, messages, runError } = props;

  const onLoadOlderMessages = () => {
    if (!sessionId) return;
    loadOlderMessages(sessionId, MESSAGE_PAGE_SIZE).catch((failure: unknown) =>
      console.warn('Cannot load older messages:', failure),
    );
  };

  if (messages) {
    return (
      <>
        <SessionTranscript
          key={workspaceId}
          sessionId={sessionId}
          workspaceId={workspaceId}
          messages={messages}
          toolCalls={props.toolCalls}
          isStreaming={props.isStreaming}
          runError={runError}
          runErrorIsLimit={isUsageLimitError(runError)}
          runStartedAt={sessionState?.runStartedAt ?? null}
          queuedMessageIds={props.queuedIds}
          onDeleteQueuedMessage={(messageId) => {
            if (sessionId) assistantDeleteQueuedMessage(sessionId, messageId).catch((e) => console.warn(e));
          }}
          onEditQueuedMessage={(messageId, text) => {
            if (sessionId) assistantEditQueuedMessage(sessionId, messageId, text).catch((e) => console.warn(e));
          }}
          hasOlderMessages={sessionState?.hasOlderMessages ?? false}
          isLoadingOlderMessages={sessionState?.isLoadingOlderMessages ?? false}
          onLoadOlderMessages={onLoadOlderMessages}
        />
        <UnreachableMcpNotice servers={sessionState?.unreachableMcpServers ?? NO_UNREACHABLE} />
        <div className="approvals-region">
          <AskUserPanel sessionId={sessionId} />
          <PermissionRequestCards workspaceId={workspaceId} />
          <PathGrantRequestCards workspaceId={workspaceId} />
        </div>
      </>
    );
  }
  if (props.hydrating) {
    return (
      <div className="chat-loading" role="status" aria-live="polite" aria-busy="true">
        <span className="chat-loading__dot" />
        Loading conversation…
      </div>
    );
  }
  return (
    <div className="chat-empty">
      <ChatIcon size={30} />
      <h2>Start a conversation</h2>
      <p>
        Type a message in the terminal below to begin. This workspace can search the web, create documents,
        and use any attached MCP servers.
      </p>
      {runError && <RunErrorNotice text={runError} isLimit={isUsageLimitError(runError)} />}
    </div>
  );
}

const NO_UNREACHABLE: UnreachableMcpServer[] = [];

// The selected MCP servers the latest run had to do without: the model
// answered without their tools, and the user is told so under its answer.
function UnreachableMcpNotice({ servers }: { servers: UnreachableMcpServer[] }) {
  if (servers.length === 0) return null;
  return (
    <div className="mcp-unreachable" role="status">
      {servers.map((server) => (
        <p key={server.id} className="mcp-unreachable__line" title={server.error || undefined}>
          <WarningIcon size={14} aria-hidden="true" />
          <span>
            <strong>{server.name}</strong> could not be reached; its tools were not offered.
          </span>
        </p>
      ))}
    </div>
  );
}

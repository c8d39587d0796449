// The live state of every assistant session the UI has touched. Screens load
// history through commands; the one assistant event subscription of the main
// layout applies every streamed change. Id checks make the outcome the same
// whichever of a command's result and its events arrives first.
import { create } from 'zustand';
import { devtools } from 'zustand/middleware';
import { immer } from 'zustand/middleware/immer';

import type {
  AssistantMessage,
  AssistantRun,
  AssistantSession,
  MessageCursor,
  ToolInvocation,
} from '../api/types';
import { isActiveStatus, isFinishedStatus } from './runStatus';

export interface AskUserOption {
  label: string;
  description?: string | null;
}

export interface PendingAskUser {
  pendingId: string;
  question: string;
  options: AskUserOption[] | null;
  multiSelect: boolean | null;
  extraContext: string | null;
}

// A selected MCP server whose tools the session's latest run was not
// offered, as the backend named it.
export interface UnreachableMcpServer {
  id: string;
  name: string;
  error: string;
}

export interface SessionState {
  session: AssistantSession;
  messages: AssistantMessage[];
  runs: AssistantRun[];
  toolCalls: ToolInvocation[];
  isStreaming: boolean;
  runStartedAt: number | null;
  pendingAskUser: PendingAskUser | null;
  queuedMessageIds: string[];
  olderMessageCursor: MessageCursor | null;
  hasOlderMessages: boolean;
  isLoadingOlderMessages: boolean;
  totalMessageCount: number | null;
  // Kept from the run that reported them until the next run starts.
  unreachableMcpServers: UnreachableMcpServer[];
}

export const MIN_DELIVERED_KEPT = 200;

export function createSessionState(session: AssistantSession): SessionState {
  return {
    session,
    messages: [],
    runs: [],
    toolCalls: [],
    isStreaming: false,
    runStartedAt: null,
    pendingAskUser: null,
    queuedMessageIds: [],
    olderMessageCursor: null,
    hasOlderMessages: false,
    isLoadingOlderMessages: false,
    totalMessageCount: null,
    unreachableMcpServers: [],
  };
}

export interface AssistantStoreState {
  sessions: Record<string, SessionState>;
  streamingText: Record<string, Record<string, string>>;
  deliveredQueuedMessageIds: Record<string, string[]>;
  activeSessionByTab: Record<string, string>;
  recoverablePrompts: Record<string, string>;
}

export interface AssistantStoreActions {
  setActiveSessionForTab(tabKey: string, sessionId: string): void;
  initSession(session: AssistantSession): void;
  addMessage(sessionId: string, message: AssistantMessage): void;
  removeMessage(sessionId: string, messageId: string): void;
  clearRecoverablePrompt(sessionId: string): void;
  markMessageQueued(sessionId: string, messageId: string): void;
  markQueuedMessagesDelivered(sessionId: string, ids: string[]): void;
  prependMessagePage(
    sessionId: string,
    messages: AssistantMessage[],
    toolCalls: ToolInvocation[],
    cursor: MessageCursor | null | undefined,
    hasMore: boolean,
    totalCount?: number | null,
  ): void;
  setOlderMessagesLoading(sessionId: string, loading: boolean): void;
  appendDelta(sessionId: string, messageId: string, text: string): void;
  completeMessage(sessionId: string, message: AssistantMessage): void;
  updateMessageContent(sessionId: string, message: AssistantMessage): void;
  setRunStatus(sessionId: string, run: AssistantRun): void;
  setAskUserPending(sessionId: string, pending: PendingAskUser): void;
  clearAskUserPending(sessionId: string, pendingId?: string | null): void;
  setToolCall(sessionId: string, toolCall: ToolInvocation): void;
  setUnreachableMcpServers(sessionId: string, servers: UnreachableMcpServer[]): void;
  loadSessionData(
    sessionId: string,
    session: AssistantSession,
    messages: AssistantMessage[],
    runs?: AssistantRun[],
    toolCalls?: ToolInvocation[],
    queuedIds?: string[] | null,
    cursor?: MessageCursor | null,
    hasMore?: boolean | null,
    totalCount?: number | null,
  ): void;
  removeSession(sessionId: string): void;
}

export type AssistantStore = AssistantStoreState & AssistantStoreActions;

const initialState = (): AssistantStoreState => ({
  sessions: {},
  streamingText: {},
  deliveredQueuedMessageIds: {},
  activeSessionByTab: {},
  recoverablePrompts: {},
});

function joinedText(message: AssistantMessage): string {
  return (message.content ?? [])
    .map((part) => (part.type === 'text' ? part.text : ''))
    .join('')
    .trim();
}

function dropStreamingText(state: AssistantStoreState, sessionId: string, messageId: string) {
  const texts = state.streamingText[sessionId];
  if (texts && messageId in texts) delete texts[messageId];
}

function replaceMessage(state: AssistantStoreState, sessionId: string, message: AssistantMessage) {
  const session = state.sessions[sessionId];
  if (!session) return;
  const index = session.messages.findIndex((m) => m.id === message.id);
  if (index < 0) return;
  session.messages[index] = message;
  dropStreamingText(state, sessionId, message.id);
}

// The history was read before the end of a run whose event has already
// arrived: the event is the newer word.
function runsSeenEnding(loaded: AssistantRun[], known: AssistantRun[]): AssistantRun[] {
  const ended = new Map(known.filter((r) => isFinishedStatus(r.status)).map((r) => [r.id, r]));
  if (ended.size === 0) return loaded;
  return loaded.map((r) => (isActiveStatus(r.status) ? (ended.get(r.id) ?? r) : r));
}

export const useAssistantStore = create<AssistantStore>()(
  devtools(
    immer((set, get) => ({
      ...initialState(),

      setActiveSessionForTab: (tabKey, sessionId) =>
        set((state) => {
          state.activeSessionByTab[tabKey] = sessionId;
        }),

      initSession: (session) =>
        set((state) => {
          if (!state.sessions[session.id]) state.sessions[session.id] = createSessionState(session);
        }),

      addMessage: (sessionId, message) =>
        set((state) => {
          const session = state.sessions[sessionId];
          if (!session || session.messages.some((m) => m.id === message.id)) return;
          session.messages.push(message);
          if (session.totalMessageCount !== null) session.totalMessageCount += 1;
        }),

      removeMessage: (sessionId, messageId) =>
        set((state) => {
          const session = state.sessions[sessionId];
          if (!session) return;
          const index = session.messages.findIndex((m) => m.id === messageId);
          if (index >= 0) {
            const message = session.messages[index];
            if (message.role === 'user') {
              const text = joinedText(message);
              if (text) state.recoverablePrompts[sessionId] = text;
            }
            session.messages.splice(index, 1);
            if (session.totalMessageCount !== null) {
              session.totalMessageCount = Math.max(0, session.totalMessageCount - 1);
            }
          }
          session.queuedMessageIds = session.queuedMessageIds.filter((id) => id !== messageId);
          dropStreamingText(state, sessionId, messageId);
        }),

      clearRecoverablePrompt: (sessionId) =>
        set((state) => {
          delete state.recoverablePrompts[sessionId];
        }),

      markMessageQueued: (sessionId, messageId) =>
        set((state) => {
          const session = state.sessions[sessionId];
          if (!session) return;
          if (session.queuedMessageIds.includes(messageId)) return;
          if ((state.deliveredQueuedMessageIds[sessionId] ?? []).includes(messageId)) return;
          session.queuedMessageIds.push(messageId);
        }),

      markQueuedMessagesDelivered: (sessionId, ids) =>
        set((state) => {
          if (!ids || ids.length === 0) return;
          const delivered = state.deliveredQueuedMessageIds[sessionId] ?? [];
          const known = new Set(delivered);
          for (const id of ids) {
            if (!known.has(id)) {
              delivered.push(id);
              known.add(id);
            }
          }
          const keep = Math.max(MIN_DELIVERED_KEPT, ids.length);
          state.deliveredQueuedMessageIds[sessionId] =
            delivered.length > keep ? delivered.slice(delivered.length - keep) : delivered;
          const session = state.sessions[sessionId];
          if (session) {
            const done = new Set(ids);
            session.queuedMessageIds = session.queuedMessageIds.filter((id) => !done.has(id));
          }
        }),

      prependMessagePage: (sessionId, messages, toolCalls, cursor, hasMore, totalCount) =>
        set((state) => {
          const session = state.sessions[sessionId];
          if (!session) return;
          const present = new Set(session.messages.map((m) => m.id));
          const older = messages.filter((m) => !present.has(m.id));
          session.messages = [...older, ...session.messages];
          const presentCalls = new Set(session.toolCalls.map((t) => t.id));
          for (const call of toolCalls) {
            if (!presentCalls.has(call.id)) {
              session.toolCalls.push(call);
              presentCalls.add(call.id);
            }
          }
          session.olderMessageCursor = cursor ?? null;
          session.hasOlderMessages = hasMore;
          session.isLoadingOlderMessages = false;
          if (totalCount !== undefined && totalCount !== null) session.totalMessageCount = totalCount;
        }),

      setOlderMessagesLoading: (sessionId, loading) =>
        set((state) => {
          const session = state.sessions[sessionId];
          if (session) session.isLoadingOlderMessages = loading;
        }),

      // The most frequent change of all, made by hand: a draft of the whole
      // state for each delta cost more than everything else a delta does.
      appendDelta: (sessionId, messageId, text) => {
        const state = get();
        const session = state.sessions[sessionId];
        if (!session) return;
        const texts = state.streamingText[sessionId];
        const change: Partial<AssistantStoreState> = {
          streamingText: {
            ...state.streamingText,
            [sessionId]: { ...texts, [messageId]: (texts?.[messageId] ?? '') + (text ?? '') },
          },
        };
        if (!session.isStreaming) change.sessions = { ...state.sessions, [sessionId]: { ...session, isStreaming: true } };
        set(change);
      },

      completeMessage: (sessionId, message) => set((state) => replaceMessage(state, sessionId, message)),

      updateMessageContent: (sessionId, message) =>
        set((state) => replaceMessage(state, sessionId, message)),

      setRunStatus: (sessionId, run) =>
        set((state) => {
          const session = state.sessions[sessionId];
          if (!session) return;
          const index = session.runs.findIndex((r) => r.id === run.id);
          if (index >= 0) session.runs[index] = run;
          else session.runs.push(run);
          if (isFinishedStatus(run.status)) {
            session.isStreaming = false;
            delete state.streamingText[sessionId];
            session.runStartedAt = null;
            session.pendingAskUser = null;
          } else if (isActiveStatus(run.status)) {
            session.isStreaming = true;
            if (run.status === 'running' && session.runStartedAt === null) {
              session.runStartedAt = Date.now();
            }
          }
        }),

      setAskUserPending: (sessionId, pending) =>
        set((state) => {
          const session = state.sessions[sessionId];
          if (session) session.pendingAskUser = pending;
        }),

      clearAskUserPending: (sessionId, pendingId) =>
        set((state) => {
          const session = state.sessions[sessionId];
          if (!session || !session.pendingAskUser) return;
          if (pendingId && session.pendingAskUser.pendingId !== pendingId) return;
          session.pendingAskUser = null;
        }),

      setUnreachableMcpServers: (sessionId, servers) =>
        set((state) => {
          const session = state.sessions[sessionId];
          if (session) session.unreachableMcpServers = servers;
        }),

      setToolCall: (sessionId, toolCall) =>
        set((state) => {
          const session = state.sessions[sessionId];
          if (!session) return;
          const index = session.toolCalls.findIndex((t) => t.id === toolCall.id);
          if (index >= 0) session.toolCalls[index] = toolCall;
          else session.toolCalls.push(toolCall);
        }),

      loadSessionData: (
        sessionId,
        session,
        messages,
        runs = [],
        toolCalls = [],
        queuedIds,
        cursor,
        hasMore,
        totalCount,
      ) =>
        set((state) => {
          const previous = state.sessions[sessionId];
          const fresh = createSessionState(session);
          fresh.messages = messages;
          fresh.runs = previous ? runsSeenEnding(runs, previous.runs) : runs;
          fresh.toolCalls = toolCalls;
          if (previous) {
            fresh.queuedMessageIds = previous.queuedMessageIds;
          } else {
            const delivered = new Set(state.deliveredQueuedMessageIds[sessionId] ?? []);
            fresh.queuedMessageIds = (queuedIds ?? []).filter((id) => !delivered.has(id));
          }
          fresh.olderMessageCursor =
            cursor !== undefined ? cursor ?? null : previous ? previous.olderMessageCursor : null;
          fresh.hasOlderMessages =
            hasMore !== undefined && hasMore !== null
              ? hasMore
              : previous
                ? previous.hasOlderMessages
                : false;
          fresh.totalMessageCount =
            totalCount !== undefined && totalCount !== null
              ? totalCount
              : previous
                ? previous.totalMessageCount
                : null;
          fresh.isLoadingOlderMessages = false;
          if (previous) {
            fresh.isStreaming = previous.isStreaming;
            fresh.runStartedAt = previous.runStartedAt;
            fresh.pendingAskUser = previous.pendingAskUser;
            fresh.unreachableMcpServers = previous.unreachableMcpServers;
          }
          // A session opened while its run goes on has seen no run event yet.
          if (fresh.runs.some((r) => isActiveStatus(r.status))) fresh.isStreaming = true;
          if (fresh.runStartedAt === null && fresh.runs.some((r) => r.status === 'running')) {
            fresh.runStartedAt = Date.now();
          }
          state.sessions[sessionId] = fresh;
        }),

      removeSession: (sessionId) =>
        set((state) => {
          delete state.sessions[sessionId];
          delete state.streamingText[sessionId];
          delete state.deliveredQueuedMessageIds[sessionId];
          for (const [tab, id] of Object.entries(state.activeSessionByTab)) {
            if (id === sessionId) delete state.activeSessionByTab[tab];
          }
        }),
    })),
    { name: 'assistant-store', enabled: import.meta.env.DEV && import.meta.env.MODE !== 'test' },
  ),
);

export function resetAssistantStore(): void {
  useAssistantStore.setState(initialState());
}

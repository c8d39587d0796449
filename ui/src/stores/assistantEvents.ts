// Applies one assistant event envelope to the stores. Payload keys are the
// backend's, in snake_case.
import { useEffect } from 'react';

import { listen, unsubscribe } from '../api/core';
import type {
  AssistantEvent,
  AssistantEventEnvelope,
  AssistantMessage,
  AssistantRun,
  AssistantSession,
  ToolInvocation,
} from '../api/types';
import { useActiveRunsStore } from './activeRunsStore';
import { type AskUserOption, type UnreachableMcpServer, useAssistantStore } from './assistantStore';

export const ASSISTANT_EVENT = 'assistant://event';

// Events of a session that has no state yet wait here until it has one: a
// workspace opened while its run streams hears the run before its history
// arrives. Deltas of a run that ended are dropped, as the end drops them.
const HELD_PER_SESSION = 2000;
const held = new Map<string, AssistantEvent[]>();
let stopWatching: (() => void) | null = null;

const ENDS_RUN = new Set(['run_completed', 'run_failed', 'run_cancelled']);
// What changes a session's state; the rest is not worth holding.
const HELD = new Set([
  'message_created',
  'message_deleted',
  'session_compacted',
  'run_queued',
  'run_started',
  ...ENDS_RUN,
  'assistant_delta',
  'assistant_message_completed',
  'assistant_message_updated',
  'tool_call_started',
  'tool_call_completed',
  'tool_call_failed',
  'ask_user_requested',
  'ask_user_resolved',
  'mcp_servers_unreachable',
]);

function hold(sessionId: string, event: AssistantEvent): void {
  let list = held.get(sessionId);
  if (!list) held.set(sessionId, (list = []));
  else if (ENDS_RUN.has(event.type)) {
    list = list.filter((e) => e.type !== 'assistant_delta');
    held.set(sessionId, list);
  }
  list.push(event);
  if (list.length > HELD_PER_SESSION) list.splice(0, list.length - HELD_PER_SESSION);
  if (stopWatching) return;
  stopWatching = useAssistantStore.subscribe((state) => {
    for (const [id, waiting] of held) {
      if (!state.sessions[id]) continue;
      held.delete(id);
      for (const e of waiting) applyToSession(id, e);
    }
    if (held.size === 0 && stopWatching) {
      stopWatching();
      stopWatching = null;
    }
  });
}

export function forgetHeldAssistantEvents(): void {
  held.clear();
  stopWatching?.();
  stopWatching = null;
}

export function dispatchAssistantEvent(envelope: AssistantEventEnvelope): void {
  const event = envelope?.event;
  if (!event || typeof event.type !== 'string') return;
  const { sessionId, workspaceId } = envelope;
  const payload = (event.payload ?? {}) as Record<string, unknown>;
  const run = payload.run as AssistantRun | undefined;
  // The fleet's counters do not wait for a session's history.
  if (workspaceId && run && (event.type === 'run_queued' || event.type === 'run_started')) {
    useActiveRunsStore.getState().markRunStarted(workspaceId, run.id);
  } else if (workspaceId && run && ENDS_RUN.has(event.type)) {
    useActiveRunsStore.getState().markRunEnded(workspaceId, run.id);
  }
  if (event.type === 'session_created') {
    // A new session has no earlier events of its own.
    held.delete(sessionId);
  } else if (!useAssistantStore.getState().sessions[sessionId] && event.type !== 'queued_messages_delivered') {
    if (HELD.has(event.type)) hold(sessionId, event);
    return;
  }
  applyToSession(sessionId, event);
}

function applyToSession(sessionId: string, event: AssistantEvent): void {
  const payload = (event.payload ?? {}) as Record<string, unknown>;
  const store = useAssistantStore.getState();

  switch (event.type) {
    case 'session_created':
      if (payload.session) store.initSession(payload.session as AssistantSession);
      break;
    case 'message_created':
      if (payload.message) store.addMessage(sessionId, payload.message as AssistantMessage);
      break;
    case 'message_deleted':
      store.removeMessage(sessionId, payload.message_id as string);
      break;
    case 'queued_messages_delivered':
      store.markQueuedMessagesDelivered(sessionId, (payload.message_ids as string[]) ?? []);
      break;
    case 'session_compacted':
      if (payload.summary_message) store.addMessage(sessionId, payload.summary_message as AssistantMessage);
      break;
    case 'run_started':
      // A new run lists its servers again.
      if (store.sessions[sessionId]?.unreachableMcpServers.length) store.setUnreachableMcpServers(sessionId, []);
      if (payload.run) store.setRunStatus(sessionId, payload.run as AssistantRun);
      break;
    case 'run_queued':
    case 'run_completed':
    case 'run_failed':
    case 'run_cancelled':
      if (payload.run) store.setRunStatus(sessionId, payload.run as AssistantRun);
      break;
    case 'assistant_delta':
      store.appendDelta(sessionId, payload.message_id as string, (payload.text as string) ?? '');
      break;
    case 'assistant_message_completed':
      if (payload.message) store.completeMessage(sessionId, payload.message as AssistantMessage);
      break;
    case 'assistant_message_updated':
      if (payload.message) store.updateMessageContent(sessionId, payload.message as AssistantMessage);
      break;
    case 'tool_call_started':
    case 'tool_call_completed':
    case 'tool_call_failed':
      if (payload.tool_call) store.setToolCall(sessionId, payload.tool_call as ToolInvocation);
      break;
    case 'ask_user_requested':
      store.setAskUserPending(sessionId, {
        pendingId: payload.pending_id as string,
        question: (payload.question as string) ?? '',
        options: (payload.options as AskUserOption[] | undefined) ?? null,
        multiSelect: (payload.multi_select as boolean | undefined) ?? null,
        extraContext: (payload.extra_context as string | undefined) ?? null,
      });
      break;
    case 'ask_user_resolved':
      store.clearAskUserPending(sessionId, payload.pending_id as string | undefined);
      break;
    case 'mcp_servers_unreachable':
      store.setUnreachableMcpServers(sessionId, unreachableServers(payload.servers));
      break;
    default:
      // assistant_thinking_delta and types this UI does not know
      break;
  }
}

// The servers of the event, each with its id and a name; anything else in
// the payload is dropped.
function unreachableServers(value: unknown): UnreachableMcpServer[] {
  if (!Array.isArray(value)) return [];
  const out: UnreachableMcpServer[] = [];
  for (const item of value) {
    if (typeof item !== 'object' || item === null) continue;
    const { id, name, error } = item as Record<string, unknown>;
    if (typeof id !== 'string' || id === '') continue;
    out.push({ id, name: typeof name === 'string' && name !== '' ? name : id, error: typeof error === 'string' ? error : '' });
  }
  return out;
}

// Mounted once, by the main layout, for the life of the UI.
export function useAssistantEvents(): void {
  useEffect(() => {
    const pending = listen<AssistantEventEnvelope>(ASSISTANT_EVENT, (message) => {
      const envelope = message?.payload;
      if (!envelope || !envelope.event) return;
      dispatchAssistantEvent(envelope);
    });
    pending.catch((error: unknown) => console.warn('Assistant events are not available:', error));
    return () => unsubscribe(pending);
  }, []);
}

// Applies one assistant event envelope to the stores. Payload keys are the
// backend's, in snake_case.
import { useEffect } from 'react';

import { listen, unsubscribe } from '../api/core';
import { ASSISTANT_EVENT_TYPES } from '../api/events';
import type { AssistantEvent, AssistantEventEnvelope, AssistantWireEvent } from '../api/types';
import { useActiveRunsStore } from './activeRunsStore';
import { type UnreachableMcpServer, useAssistantStore } from './assistantStore';

export const ASSISTANT_EVENT = 'assistant://event';

// Events of a session that has no state yet wait here until it has one: a
// workspace opened while its run streams hears the run before its history
// arrives. Deltas of a run that ended are dropped, as the end drops them.
const HELD_PER_SESSION = 2000;
const held = new Map<string, AssistantEvent[]>();
let stopWatching: (() => void) | null = null;

const KNOWN = new Set<string>(ASSISTANT_EVENT_TYPES);
const isKnown = (event: AssistantWireEvent): event is AssistantEvent => KNOWN.has(event.type);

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

// Types this UI does not know (and a missing type) change nothing.
export function dispatchAssistantEvent(envelope: AssistantEventEnvelope): void {
  const event = envelope?.event;
  if (!event || typeof event.type !== 'string' || !isKnown(event)) return;
  const { sessionId, workspaceId } = envelope;
  const run = event.payload && 'run' in event.payload ? event.payload.run : undefined;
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
  const store = useAssistantStore.getState();

  switch (event.type) {
    case 'session_created': {
      const { session } = event.payload ?? {};
      if (session) store.initSession(session);
      break;
    }
    case 'message_created':
    case 'assistant_message_completed':
    case 'assistant_message_updated': {
      const { message } = event.payload ?? {};
      if (!message) break;
      if (event.type === 'message_created') store.addMessage(sessionId, message);
      else if (event.type === 'assistant_message_completed') store.completeMessage(sessionId, message);
      else store.updateMessageContent(sessionId, message);
      break;
    }
    case 'message_deleted':
      store.removeMessage(sessionId, event.payload?.message_id as string);
      break;
    case 'queued_messages_delivered':
      store.markQueuedMessagesDelivered(sessionId, event.payload?.message_ids ?? []);
      break;
    case 'session_compacted': {
      const { summary_message: summary } = event.payload ?? {};
      if (summary) store.addMessage(sessionId, summary);
      break;
    }
    case 'run_started':
    case 'run_queued':
    case 'run_completed':
    case 'run_failed':
    case 'run_cancelled': {
      // A new run lists its servers again.
      if (event.type === 'run_started' && store.sessions[sessionId]?.unreachableMcpServers.length) {
        store.setUnreachableMcpServers(sessionId, []);
      }
      const { run } = event.payload ?? {};
      if (run) store.setRunStatus(sessionId, run);
      break;
    }
    case 'assistant_delta':
      store.appendDelta(sessionId, event.payload?.message_id as string, event.payload?.text ?? '');
      break;
    case 'tool_call_started':
    case 'tool_call_completed':
    case 'tool_call_failed': {
      const { tool_call: call } = event.payload ?? {};
      if (call) store.setToolCall(sessionId, call);
      break;
    }
    case 'ask_user_requested': {
      const p = event.payload ?? {};
      store.setAskUserPending(sessionId, {
        pendingId: p.pending_id as string,
        question: p.question ?? '',
        options: p.options ?? null,
        multiSelect: p.multi_select ?? null,
        extraContext: p.extra_context ?? null,
      });
      break;
    }
    case 'ask_user_resolved':
      store.clearAskUserPending(sessionId, event.payload?.pending_id);
      break;
    case 'mcp_servers_unreachable':
      store.setUnreachableMcpServers(sessionId, unreachableServers(event.payload?.servers));
      break;
    case 'assistant_thinking_delta':
      // The UI does not show thinking.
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
    const pending = listen(ASSISTANT_EVENT, (message) => {
      const envelope = message?.payload;
      if (!envelope || !envelope.event) return;
      dispatchAssistantEvent(envelope);
    });
    pending.catch((error: unknown) => console.warn('Assistant events are not available:', error));
    return () => unsubscribe(pending);
  }, []);
}

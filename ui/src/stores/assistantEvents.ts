// Applies one assistant event envelope to the stores. Payload keys are the
// backend's, in snake_case.
import { useEffect } from 'react';

import { listen, unsubscribe } from '../api/core';
import type {
  AssistantEventEnvelope,
  AssistantMessage,
  AssistantRun,
  AssistantSession,
  ToolInvocation,
} from '../api/types';
import { useActiveRunsStore } from './activeRunsStore';
import { type AskUserOption, useAssistantStore } from './assistantStore';

export const ASSISTANT_EVENT = 'assistant://event';

export function dispatchAssistantEvent(envelope: AssistantEventEnvelope): void {
  const event = envelope?.event;
  if (!event || typeof event.type !== 'string') return;
  const { sessionId, workspaceId } = envelope;
  const payload = (event.payload ?? {}) as Record<string, unknown>;
  const store = useAssistantStore.getState();
  const runs = useActiveRunsStore.getState();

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
    case 'run_queued':
    case 'run_started': {
      const run = payload.run as AssistantRun | undefined;
      if (!run) break;
      store.setRunStatus(sessionId, run);
      if (workspaceId) runs.markRunStarted(workspaceId, run.id);
      break;
    }
    case 'run_completed':
    case 'run_failed':
    case 'run_cancelled': {
      const run = payload.run as AssistantRun | undefined;
      if (!run) break;
      store.setRunStatus(sessionId, run);
      if (workspaceId) runs.markRunEnded(workspaceId, run.id);
      break;
    }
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
    default:
      // assistant_thinking_delta and types this UI does not know
      break;
  }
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

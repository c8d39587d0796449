// Every event the backend emits to the page, by name, with its payload.
// Listening takes a name of this table and hands over its payload's type.
import type {
  AssistantEventEnvelope,
  AssistantEventType,
  AttentionPayload,
  PathGrantRequest,
  PermissionRequest,
  TaskAttentionEvent,
} from './types';
import type { AppUpdateAvailableEvent } from './updates';

export interface BackendEvents {
  'assistant://event': AssistantEventEnvelope;
  'permissions://request': PermissionRequest;
  'permissions://resolved': { requestId?: string };
  'permissions://attention': AttentionPayload;
  'path-grants://request': PathGrantRequest;
  'path-grants://resolved': { requestId?: string };
  'path-grants://attention': AttentionPayload;
  'workspace://task-attention': TaskAttentionEvent;
  'app-updates://available': AppUpdateAvailableEvent;
}

export type BackendEventName = keyof BackendEvents;

// The same names as values, for the check against the backend's.
export const BACKEND_EVENT_NAMES = Object.keys({
  'assistant://event': true,
  'permissions://request': true,
  'permissions://resolved': true,
  'permissions://attention': true,
  'path-grants://request': true,
  'path-grants://resolved': true,
  'path-grants://attention': true,
  'workspace://task-attention': true,
  'app-updates://available': true,
} satisfies Record<BackendEventName, true>) as BackendEventName[];

export const ASSISTANT_EVENT_TYPES = Object.keys({
  session_created: true,
  message_created: true,
  message_deleted: true,
  queued_messages_delivered: true,
  session_compacted: true,
  run_queued: true,
  run_started: true,
  assistant_delta: true,
  assistant_thinking_delta: true,
  assistant_message_completed: true,
  assistant_message_updated: true,
  tool_call_started: true,
  tool_call_completed: true,
  tool_call_failed: true,
  run_completed: true,
  run_failed: true,
  run_cancelled: true,
  ask_user_requested: true,
  ask_user_resolved: true,
  mcp_servers_unreachable: true,
} satisfies Record<AssistantEventType, true>) as AssistantEventType[];

// Records as the backend sends them: records in camelCase, content parts and
// event payloads in snake_case.

export interface AssistantSession {
  id: string;
  kind?: string;
  title?: string | null;
  context?: unknown;
  createdAt?: number;
  updatedAt?: number;
}

export type ContentPart =
  | { type: 'text'; text: string }
  | {
      type: 'image';
      id: string;
      path: string;
      media_type: string;
      filename?: string | null;
      width?: number | null;
      height?: number | null;
    }
  | { type: 'tool_use'; tool_call_id: string; tool_name: string; arguments: unknown }
  | { type: 'tool_result'; tool_call_id: string; payload: unknown; started_at?: number; completed_at?: number }
  | { type: 'thinking'; text: string; signature?: string };

export type MessageRole = 'system' | 'user' | 'assistant' | 'tool';

export interface AssistantMessage {
  id: string;
  sessionId: string;
  role: MessageRole;
  content: ContentPart[];
  createdAt: number;
  providerMetadata?: unknown;
}

export type RunStatus =
  | 'queued'
  | 'running'
  | 'waiting_for_tool'
  | 'completed'
  | 'completed_with_warnings'
  | 'failed'
  | 'cancelled';

export interface AssistantRun {
  id: string;
  sessionId: string;
  status: RunStatus;
  trigger?: string;
  connectionId?: string;
  protocolId?: string;
  modelId?: string;
  startedAt?: number;
  completedAt?: number | null;
  usage?: unknown;
  error?: string | null;
  notices?: unknown;
}

export interface ToolInvocation {
  id: string;
  runId: string;
  sessionId: string;
  toolName: string;
  params: unknown;
  status: 'pending' | 'running' | 'completed' | 'failed';
  result?: unknown;
  error?: string | null;
  startedAt?: number;
  completedAt?: number | null;
}

export interface MessageCursor {
  sessionId: string;
  createdAt: number;
  messageId: string;
}

export interface AssistantMessagePage {
  messages: AssistantMessage[];
  toolCalls: ToolInvocation[];
  nextCursor: MessageCursor | null;
  hasMore: boolean;
  totalCount: number;
}

// The payload of each assistant event type, keys as the backend writes them.
export interface AssistantEventPayloads {
  session_created: { session: AssistantSession };
  message_created: { message: AssistantMessage };
  message_deleted: { message_id: string };
  queued_messages_delivered: { message_ids: string[] };
  session_compacted: { compaction: unknown; summary_message: AssistantMessage };
  run_queued: { run: AssistantRun };
  run_started: { run: AssistantRun };
  assistant_delta: { message_id: string; text: string };
  assistant_thinking_delta: { message_id: string; text: string };
  assistant_message_completed: { message: AssistantMessage };
  assistant_message_updated: { message: AssistantMessage };
  tool_call_started: { tool_call: ToolInvocation };
  tool_call_completed: { tool_call: ToolInvocation };
  tool_call_failed: { tool_call: ToolInvocation };
  run_completed: { run: AssistantRun };
  run_failed: { run: AssistantRun };
  run_cancelled: { run: AssistantRun };
  ask_user_requested: {
    pending_id: string;
    question: string;
    options?: { label: string; description?: string | null }[];
    multi_select: boolean;
    extra_context?: string | null;
  };
  ask_user_resolved: { pending_id: string };
  // Read item by item: anything that is not a named server is dropped.
  mcp_servers_unreachable: { servers: unknown };
}

export type AssistantEventType = keyof AssistantEventPayloads;

// A payload the backend left out reads as an empty one.
export type AssistantEvent = {
  [K in AssistantEventType]: { type: K; payload?: Partial<AssistantEventPayloads[K]> | null };
}[AssistantEventType];

// An event as it arrives: its type may be one this UI does not know yet.
export interface AssistantWireEvent {
  type: string;
  payload?: unknown;
}

export interface AssistantEventEnvelope {
  sessionId: string;
  runId?: string | null;
  workspaceId?: string | null;
  timestamp?: number;
  event?: AssistantWireEvent;
}

export interface PermissionRequest {
  requestId: string | null;
  workspaceId: string | null;
  agentId?: string | null;
  agentName?: string | null;
  command?: string | null;
  segments?: { text: string; kind: 'simple' | 'opaque'; suggestedPrefix: string | null }[];
}

export interface PathGrantRequest {
  requestId: string | null;
  workspaceId: string | null;
  agentId?: string | null;
  agentName?: string | null;
  requestedPath?: string | null;
  requestedAccess?: 'read_only' | 'read_write';
  reason?: string | null;
}

// How many requests of one kind wait in a workspace now.
export interface AttentionPayload {
  workspaceId?: string | null;
  pendingCount?: unknown;
}

export interface TaskAttentionEvent {
  taskId?: string | null;
  workspaceId?: string | null;
  title?: string | null;
  status?: string | null;
  summary?: string | null;
  error?: string | null;
  updatedAt?: number | null;
}

export interface WorkspaceSessionBinding {
  session: AssistantSession;
  providerConnectionId: string | null;
}

export interface ScheduleKindInterval {
  type: 'interval';
  intervalMinutes: number;
}

export interface ScheduleKindCron {
  type: 'cron';
  expression: string;
  timezone: string;
}

export type ScheduleKind = ScheduleKindInterval | ScheduleKindCron;

export interface WorkspaceListEntry {
  id: string;
  title: string;
  updatedAt?: number | null;
  starred?: boolean;
  unread?: boolean;
  scheduleEnabled?: boolean;
  schedulePaused?: boolean;
  scheduleKind?: ScheduleKind | null;
  runningTaskCount?: number | null;
  blockedTaskCount?: number | null;
  failedTaskCount?: number | null;
  attentionTaskCount?: number | null;
  [key: string]: unknown;
}

export interface SendMessageResult {
  message: AssistantMessage;
  queued?: boolean;
  [key: string]: unknown;
}

// No compaction when the history is too short to compact.
export interface CompactSessionResult {
  compaction?: { strategy?: string } | null;
  summaryMessage?: AssistantMessage | null;
}

export interface WorkspaceTask {
  id: string;
  title?: string | null;
  status?: string | null;
  assignedAgentName?: string | null;
  [key: string]: unknown;
}

export interface WorkspaceAgentEntry {
  id: string;
  displayName?: string | null;
  agentName?: string | null;
  role?: string | null;
  enabled?: boolean;
  [key: string]: unknown;
}

export interface WorkspaceFileEntry {
  path: string;
  relativePath?: string;
  name?: string;
  viewer?: string;
  size?: number | null;
  updatedAt?: number | null;
  preview?: string | null;
  // The path's bytes in base64 when the name on disk is not UTF-8; sent back
  // in place of `path` by the commands that take one.
  pathBytes?: string | null;
  [key: string]: unknown;
}

export interface WorkspaceSnapshot {
  workspaceId: string;
  title?: string | null;
  kind?: string;
  rootPath?: string;
  session?: AssistantSession | null;
  messages?: AssistantMessage[];
  toolCalls?: ToolInvocation[];
  runs?: AssistantRun[];
  queuedMessageIds?: string[];
  tasks?: WorkspaceTask[];
  assignedAgents?: WorkspaceAgentEntry[];
  memories?: WorkspaceFileEntry[];
  artifacts?: WorkspaceFileEntry[];
  artifactCount?: number | null;
  artifactCountCapped?: boolean;
  artifactLatestModifiedAt?: number | null;
  scheduleEnabled?: boolean;
  schedulePaused?: boolean;
  scheduleKind?: ScheduleKind | null;
  scheduleHaltedReason?: string | null;
  [key: string]: unknown;
}

// ---- settings: system applications and provider connections

export interface SystemAppsConfig {
  editor: string | null;
  editorCustomCommand: string | null;
  terminal: string | null;
  terminalCustomCommand: string | null;
}

export interface SystemAppEntry {
  id: string;
  name: string;
}

export interface SystemAppsStatus {
  editors: SystemAppEntry[];
  terminals: SystemAppEntry[];
  systemEditorName: string | null;
}

export interface ProviderConnection {
  id: string;
  name: string;
  protocolId: string;
  providerId: string;
  authMode?: string | null;
  baseUrl?: string | null;
  modelId?: string | null;
  enabled: boolean;
  [key: string]: unknown;
}

export interface ProviderDescriptor {
  id: string;
  displayName: string;
  isCliBacked: boolean;
  [key: string]: unknown;
}

export interface ProviderModel {
  id: string;
  displayName: string;
}

export type ProviderCategory = 'hosted' | 'self_hosted' | 'cli' | 'custom';

export interface ProviderCatalogEntry {
  id: string;
  displayName: string;
  description: string;
  category: ProviderCategory;
  protocolId: string;
  defaultBaseUrl?: string | null;
  baseUrlLocked: boolean;
  requiresApiKey: boolean;
  curatedModels?: ProviderModel[] | null;
  docsUrl?: string | null;
  [key: string]: unknown;
}

export interface ProviderTestResult {
  success: boolean;
  error: string | null;
}

// The user's answer to an ask-user question.
export interface AskUserRequest {
  pendingId: string;
  answer: string;
  selectedOptionIndex: number | null;
  selectedOptionIndexes: number[] | null;
}

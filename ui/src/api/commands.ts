// One wrapper per backend command the screens share, with the argument
// shapes and defaults the UI always sends. Most pass a failure through as
// the backend's sentence; the agent, template, skill and MCP wrappers put a
// fixed prefix in front of it.
import { invoke, withPrefix } from './core';
import type {
  AssistantMessagePage,
  AssistantRun,
  AssistantSession,
  AskUserRequest,
  CompactSessionResult,
  ContentPart,
  MessageCursor,
  ScheduleKind,
  SendMessageResult,
  WorkspaceListEntry,
  WorkspaceSessionBinding,
  WorkspaceSnapshot,
} from './types';
import type {
  ProviderCatalogEntry,
  ProviderConnection,
  ProviderDescriptor,
  ProviderModel,
  ProviderTestResult,
  SystemAppsConfig,
  SystemAppsStatus,
} from './types';

type Request = Record<string, unknown>;

// ---- assistant

export const assistantGetSession = (sessionId: string) =>
  invoke<AssistantSession | null>('assistant_get_session', { sessionId });

export const assistantDeleteSession = (sessionId: string) =>
  invoke<null>('assistant_delete_session', { sessionId });

export const assistantLoadSessionMessagesPage = (
  sessionId: string,
  before?: MessageCursor | null,
  limit?: number | null,
  includeAncestors?: boolean | null,
) =>
  invoke<AssistantMessagePage>('assistant_load_session_messages_page', {
    request: {
      sessionId,
      before: before ?? null,
      limit: limit ?? null,
      includeAncestors: includeAncestors ?? true,
    },
  });

export const assistantSendMessage = (
  sessionId: string,
  message: string,
  connectionId: string | null,
  images: ContentPart[] = [],
) => invoke<SendMessageResult>('assistant_send_message', { sessionId, message, connectionId, images });

export const assistantConnectionSupportsImages = (connectionId: string) =>
  invoke<boolean>('assistant_connection_supports_images', { connectionId });

export const assistantCompactSession = (sessionId: string, connectionId: string | null) =>
  invoke<CompactSessionResult | null>('assistant_compact_session', { sessionId, connectionId });

export const assistantDeleteQueuedMessage = (sessionId: string, messageId: string) =>
  invoke('assistant_delete_queued_message', { sessionId, messageId });

export const assistantEditQueuedMessage = (sessionId: string, messageId: string, text: string) =>
  invoke('assistant_edit_queued_message', { sessionId, messageId, text });

export const assistantListRuns = (sessionId: string) =>
  invoke<AssistantRun[]>('assistant_list_runs', { sessionId });

export const assistantCancelRun = (runId: string) => invoke('assistant_cancel_run', { runId });

// ---- provider connections

export const providerConnectionList = () => invoke<ProviderConnection[]>('provider_connection_list');

export const providerConnectionSecretHint = (id: string) =>
  invoke<string | null>('provider_connection_secret_hint', { id });

export const providerConnectionCreate = (request: Request) =>
  invoke<ProviderConnection>('provider_connection_create', { request });

export const providerConnectionUpdate = (request: Request) =>
  invoke<ProviderConnection>('provider_connection_update', { request });

export const providerConnectionDelete = (id: string) => invoke('provider_connection_delete', { id });

export const providerDescriptorModels = (providerId: string) =>
  invoke<ProviderModel[]>('provider_descriptor_models', { providerId });

export const providerConnectionTest = (id: string) =>
  invoke<ProviderTestResult>('provider_connection_test', { id });

export const providerConnectionListAvailable = () =>
  invoke<ProviderDescriptor[]>('provider_connection_list_available');

export const providerCatalogList = () => invoke<ProviderCatalogEntry[]>('provider_catalog_list');

export const providerCatalogProbeModels = (request: Request) =>
  invoke<ProviderModel[] | null>('provider_catalog_probe_models', { request });

// ---- system applications

export const getSystemAppsSettings = () => invoke<SystemAppsConfig>('get_system_apps_settings');

export const setSystemAppsSettings = (settings: SystemAppsConfig) =>
  invoke<null>('set_system_apps_settings', { settings });

export const systemAppsDetect = () => invoke<SystemAppsStatus>('system_apps_detect');

// ---- workspaces

export const workspaceGetSnapshot = (
  workspaceId = 'default',
  options: { includeFiles?: boolean; includeSessionPayload?: boolean } | null = null,
) => invoke<WorkspaceSnapshot>('workspace_get_snapshot', { workspaceId, options });

export const workspaceGetOrCreateSession = (workspaceId = 'default') =>
  invoke<WorkspaceSessionBinding>('workspace_get_or_create_session', { workspaceId });

export const workspaceListDir = (workspaceId: string, path?: string | null) =>
  invoke<unknown[]>('workspace_list_dir', { request: { workspaceId, path: path || null } });

export const workspaceSearchArtifacts = (workspaceId: string, query: string) =>
  invoke<unknown[]>('workspace_search_artifacts', { request: { workspaceId, query } });

// A name that is not UTF-8 is named by its bytes (the listing's `pathBytes`).
const withBytes = (key: string, bytes: string | null | undefined) => (bytes ? { [key]: bytes } : {});

export const workspaceReadFile = (workspaceId: string, path: string, pathBytes?: string | null) =>
  invoke('workspace_read_file', { request: { workspaceId, path }, ...withBytes('pathBytes', pathBytes) });

export const workspaceReadFileBase64 = (workspaceId: string, path: string) =>
  invoke('workspace_read_file_base64', { request: { workspaceId, path } });

export const workspaceStoreImage = (
  workspaceId: string,
  dataBase64: string,
  mediaType: string,
  filename: string | null = null,
) =>
  invoke<ContentPart>('workspace_store_image', {
    request: { workspaceId, dataBase64, mediaType, filename },
  });

export const workspacePickAndStoreImage = (workspaceId: string) =>
  invoke<ContentPart | null>('workspace_pick_and_store_image', { workspaceId });

export const workspaceDeletePath = (workspaceId: string, path: string, pathBytes?: string | null) =>
  invoke('workspace_delete_path', { request: { workspaceId, path }, ...withBytes('pathBytes', pathBytes) });

export const workspaceCopyPath = (sourceWorkspaceId: string, path: string, destWorkspaceId: string) =>
  invoke('workspace_copy_path', { request: { sourceWorkspaceId, path, destWorkspaceId } });

export const workspaceMovePath = (
  workspaceId: string,
  path: string,
  destDirPath: string,
  pathBytes?: string | null,
  destDirPathBytes?: string | null,
) =>
  invoke('workspace_move_path', {
    request: { workspaceId, path, destDirPath },
    ...withBytes('pathBytes', pathBytes),
    ...withBytes('destDirPathBytes', destDirPathBytes),
  });

export const workspaceDownloadFile = (workspaceId: string, path: string, destination: string) =>
  invoke('workspace_download_file', { request: { workspaceId, path, destination } });

export type OpenTarget = 'system' | 'editor' | 'terminal';

export const openWorkspacePath = (
  workspaceId: string,
  relPath: string | null,
  target: OpenTarget,
  relPathBytes?: string | null,
) => invoke('open_workspace_path', { workspaceId, relPath, target, ...withBytes('relPathBytes', relPathBytes) });

// A picked path as the file dialog answers it: text, or its bytes for a name
// that is not UTF-8.
export type PickedPath = string | { path: string; bytes: string };

export const workspaceImportFiles = (workspaceId: string, sourcePaths: PickedPath[]) =>
  invoke('workspace_import_files', {
    workspaceId,
    sourcePaths: sourcePaths.map((p) => (typeof p === 'string' ? p : { bytes: p.bytes })),
    destRelPath: null,
  });

export const workspaceUpdateSessionMcp = (
  workspaceId: string,
  mcpServerIds: string[],
  disabledMcpServerIds: string[] = [],
) =>
  invoke('workspace_update_session_mcp', {
    request: { workspaceId, mcpServerIds, disabledMcpServerIds },
  });

export const workspaceSetProvider = (workspaceId: string, providerConnectionId: string) =>
  invoke('workspace_set_provider', { workspaceId, providerConnectionId });

export const workspaceAcknowledgeTask = (workspaceId: string, taskId: string) =>
  invoke('workspace_acknowledge_task', { request: { workspaceId, taskId } });

// The backend names a new workspace itself.
export const workspaceCreate = () => invoke<string>('workspace_create', { title: null });

export const workspaceFork = (workspaceId: string, prompt?: string | null) =>
  invoke<string>('workspace_fork', { request: { workspaceId, prompt: prompt || null, title: null } });

export const workspaceList = () => invoke<WorkspaceListEntry[]>('workspace_list');

export const workspaceDelete = (workspaceId: string) => invoke('workspace_delete', { workspaceId });

export const workspaceRunNow = (workspaceId: string) => invoke('workspace_run_now', { workspaceId });

export const workspaceSetSchedulePaused = (workspaceId: string, paused: boolean) =>
  invoke('workspace_set_schedule_paused', { workspaceId, paused });

export const workspaceSetStarred = (workspaceId: string, starred: boolean) =>
  invoke('workspace_set_starred', { workspaceId, starred });

export const getSchedulerPaused = () => invoke<boolean>('get_scheduler_paused');

export const setSchedulerPaused = (paused: boolean) => invoke('set_scheduler_paused', { paused });

export const workspaceSetTitle = (workspaceId: string, title: string) =>
  invoke('workspace_set_title', { workspaceId, title });

export const workspaceSetSchedule = (workspaceId: string, kind: ScheduleKind | null) =>
  invoke<null>('workspace_set_schedule', { workspaceId, kind });

export const workspacePreviewSchedule = (kind: ScheduleKind, count: number) =>
  invoke<number[]>('workspace_preview_schedule', { kind, count });

export const workspaceHostTimezone = () => invoke<string>('workspace_host_timezone');

export const workspaceMarkOpened = (workspaceId: string) =>
  invoke('workspace_mark_opened', { workspaceId });

// ---- approvals

export const listPendingPermissionCounts = () =>
  invoke<Record<string, number> | null>('list_pending_permission_counts');

export const listPendingPathGrantCounts = () =>
  invoke<Record<string, number> | null>('list_pending_path_grant_counts');

export const listPendingPermissionRequests = (workspaceId: string) =>
  invoke<unknown[]>('list_pending_permission_requests', { workspaceId });

export const submitPermissionDecision = (requestId: string, decisions: unknown) =>
  invoke('submit_permission_decision', { requestId, decisions });

export const listPendingPathGrantRequests = (workspaceId: string) =>
  invoke<unknown[]>('list_pending_path_grant_requests', { workspaceId });

export const submitPathGrantDecision = (requestId: string, decision: unknown) =>
  invoke('submit_path_grant_decision', { requestId, decision });

// The user's answer to a question the assistant asked.
export const assistantSubmitUserInput = (request: AskUserRequest) =>
  invoke('assistant_submit_user_input', { request });

// ---- agents and templates

export const agentTemplatesList = () =>
  withPrefix('Failed to get agent templates', () => invoke<unknown[]>('agent_templates_list'));

export const workspaceGetAgent = (workspaceId: string, agentId: string) =>
  withPrefix('Failed to load workspace agent', () => invoke('workspace_get_agent', { workspaceId, agentId }));

export const workspaceCreateAgent = (request: Request) =>
  withPrefix('Failed to create workspace agent', () => invoke('workspace_create_agent', { request }));

export const workspaceUpdateAgent = (request: Request) =>
  withPrefix('Failed to update workspace agent', () => invoke('workspace_update_agent', { request }));

export const workspaceDeleteAgent = (workspaceId: string, agentId: string) =>
  withPrefix('Failed to delete workspace agent', () =>
    invoke('workspace_delete_agent', { workspaceId, agentId }),
  );

export const workspaceAgentDefaultExecution = () =>
  withPrefix('Failed to load agent defaults', () => invoke('workspace_agent_default_execution'));

// ---- skills

export const skillsList = () => withPrefix('Failed to get skills', () => invoke<unknown[]>('skills_list'));

export const skillsCatalog = () => withPrefix('Failed to get skill catalog', () => invoke('skills_catalog'));

export const skillSourceAdd = (request: Request) =>
  withPrefix('Failed to add skill source', () => invoke('skill_source_add', { request }));

export const skillSourceRefresh = (id: string) =>
  withPrefix('Failed to refresh skill source', () => invoke('skill_source_refresh', { id }));

export const skillSourceSetEnabled = (id: string, enabled: boolean) =>
  withPrefix('Failed to update skill source', () =>
    invoke('skill_source_set_enabled', { request: { id, enabled } }),
  );

export const skillSourceDelete = (id: string) =>
  withPrefix('Failed to delete skill source', () => invoke('skill_source_delete', { id }));

// ---- MCP servers

export const getMcpServers = () =>
  withPrefix('Failed to get MCP servers', () => invoke<unknown[]>('get_mcp_servers'));

export const getMcpServerCatalog = () =>
  withPrefix('Failed to get MCP server catalog', () => invoke<unknown[]>('get_mcp_server_catalog'));

export const createMcpServer = (request: Request) =>
  withPrefix('Failed to create MCP server', () => invoke('create_mcp_server', { request }));

export const updateMcpServer = (request: Request) =>
  withPrefix('Failed to update MCP server', () => invoke('update_mcp_server', { request }));

export const deleteMcpServer = (id: string) =>
  withPrefix('Failed to delete MCP server', () => invoke('delete_mcp_server', { id }));

export const startMcpOauthLogin = (request: Request) =>
  withPrefix('Failed to start MCP OAuth login', () => invoke('start_mcp_oauth_login', { request }));

export const finishMcpOauthLogin = (loginId: string) =>
  withPrefix('Failed to finish MCP OAuth login', () => invoke('finish_mcp_oauth_login', { loginId }));

export const cancelMcpOauthLogin = (loginId: string) =>
  withPrefix('Failed to cancel MCP OAuth login', () => invoke('cancel_mcp_oauth_login', { loginId }));

export const disconnectMcpOauth = (id: string) =>
  withPrefix('Failed to disconnect MCP OAuth', () => invoke('disconnect_mcp_oauth', { id }));

// What screens do to the assistant's state. Each action calls the backend
// and applies its answer through the store's own changes, which are for
// these actions and the event stream alone; a screen reads the store and
// calls an action, and never changes the store itself.
import {
  assistantCompactSession,
  assistantDeleteSession,
  assistantGetSession,
  assistantListRuns,
  assistantLoadSessionMessagesPage,
  assistantSendMessage,
  workspaceGetOrCreateSession,
} from '../api/commands';
import type { AssistantSession, CompactSessionResult, ContentPart, WorkspaceSessionBinding } from '../api/types';
import { useAssistantStore } from './assistantStore';

const tabOf = (workspaceId: string) => `workspace:${workspaceId}`;

// The session the workspace's tab shows.
export function showWorkspaceSession(workspaceId: string, sessionId: string): void {
  useAssistantStore.getState().setActiveSessionForTab(tabOf(workspaceId), sessionId);
}

function holdAndShow(workspaceId: string, session: AssistantSession): void {
  useAssistantStore.getState().initSession(session);
  showWorkspaceSession(workspaceId, session.id);
}

// The workspace's session with its provider connection; `noConnection` is
// thrown, before the store learns of the session, when it has none.
async function bindWithConnection(
  workspaceId: string,
  noConnection: string,
): Promise<WorkspaceSessionBinding & { providerConnectionId: string }> {
  const binding = await workspaceGetOrCreateSession(workspaceId);
  if (!binding?.providerConnectionId) throw noConnection;
  holdAndShow(workspaceId, binding.session);
  return binding as WorkspaceSessionBinding & { providerConnectionId: string };
}

export interface SendPromptOptions {
  // The text thrown when the workspace has no provider connection.
  noConnection: string;
  // Asked once the backend took the prompt: a sender that no longer cares
  // leaves the message to its event.
  stale?: () => boolean;
}

// Sends a prompt to the workspace's session. The store holds the message
// at once, marked queued when it waits for the run going on.
export async function sendPrompt(
  workspaceId: string,
  text: string,
  images: ContentPart[],
  { noConnection, stale }: SendPromptOptions,
): Promise<void> {
  const binding = await bindWithConnection(workspaceId, noConnection);
  const sessionId = binding.session.id;
  const result = await assistantSendMessage(sessionId, text, binding.providerConnectionId, images);
  if (stale?.() || !result?.message) return;
  const store = useAssistantStore.getState();
  store.addMessage(sessionId, result.message);
  if (result.queued) store.markMessageQueued(sessionId, result.message.id);
}

// Compacts the workspace's session; its summary message joins the store.
export async function compactSession(workspaceId: string, noConnection: string): Promise<CompactSessionResult | null> {
  const binding = await bindWithConnection(workspaceId, noConnection);
  const result = await assistantCompactSession(binding.session.id, binding.providerConnectionId);
  if (result?.summaryMessage) useAssistantStore.getState().addMessage(binding.session.id, result.summaryMessage);
  return result;
}

// Deletes the workspace's session and starts the tab on a new one.
export async function clearConversation(workspaceId: string): Promise<void> {
  const old = await workspaceGetOrCreateSession(workspaceId);
  await assistantDeleteSession(old.session.id);
  useAssistantStore.getState().removeSession(old.session.id);
  const binding = await workspaceGetOrCreateSession(workspaceId);
  holdAndShow(workspaceId, binding.session);
}

export interface LoadHistoryOptions {
  // Read with the history when not given.
  session?: AssistantSession;
  pageSize: number;
  queuedIds?: string[] | null;
  // Asked before anything is stored.
  cancelled?: () => boolean;
}

// Reads a session's newest page of messages and its runs into the store.
// False when nothing was stored: the backend knows no such session, or the
// caller cancelled.
export async function loadSessionHistory(sessionId: string, options: LoadHistoryOptions): Promise<boolean> {
  const [session, page, runs] = await Promise.all([
    options.session ?? assistantGetSession(sessionId),
    assistantLoadSessionMessagesPage(sessionId, null, options.pageSize, true),
    assistantListRuns(sessionId),
  ]);
  if (options.cancelled?.() || !session) return false;
  useAssistantStore
    .getState()
    .loadSessionData(
      sessionId,
      session,
      page?.messages ?? [],
      runs ?? [],
      page?.toolCalls ?? [],
      options.queuedIds ?? null,
      page?.nextCursor ?? null,
      page?.hasMore ?? false,
      page?.totalCount,
    );
  return true;
}

// Reads the page before the oldest message the store holds, unless there is
// none or one is being read; rejects with the backend's failure.
export async function loadOlderMessages(sessionId: string, pageSize: number): Promise<void> {
  const held = useAssistantStore.getState().sessions[sessionId];
  if (!held?.hasOlderMessages || !held.olderMessageCursor || held.isLoadingOlderMessages) return;
  useAssistantStore.getState().setOlderMessagesLoading(sessionId, true);
  try {
    const page = await assistantLoadSessionMessagesPage(sessionId, held.olderMessageCursor, pageSize, true);
    useAssistantStore
      .getState()
      .prependMessagePage(sessionId, page.messages, page.toolCalls, page.nextCursor ?? null, page.hasMore, page.totalCount);
  } catch (failure) {
    useAssistantStore.getState().setOlderMessagesLoading(sessionId, false);
    throw failure;
  }
}

// The composer put the prompt of a removed message back into its field.
export function forgetRecoverablePrompt(sessionId: string): void {
  useAssistantStore.getState().clearRecoverablePrompt(sessionId);
}

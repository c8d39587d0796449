// The session's choices as the context bar shows them: which MCP servers sit
// on its badge row (switched on or off) and which connection answers.

export interface McpServerRecord {
  id: string;
  name?: string | null;
  enabled?: boolean;
  transport?: { type?: string; url?: string | null; command?: string | null } | null;
}

export interface ConnectionRecord {
  id: string;
  name?: string | null;
  enabled?: boolean;
  modelId?: string | null;
}

export interface ContextSnapshot {
  selectedMcpServerIds?: string[] | null;
  disabledMcpServerIds?: string[] | null;
  defaultWorkspaceAgentId?: string | null;
  providerConnectionIds?: string[] | null;
  session?: { context?: unknown } | null;
}

export interface SessionChoices {
  attached: string[];
  disabled: string[];
  connectionId: string;
}

export function sessionChoices(snapshot: ContextSnapshot): SessionChoices {
  const selected = snapshot.selectedMcpServerIds ?? [];
  const disabled = snapshot.disabledMcpServerIds ?? [];
  let base = selected;
  if (!snapshot.defaultWorkspaceAgentId && selected.length === 0 && disabled.length === 0) {
    const context = snapshot.session?.context as { mcpServerIds?: unknown } | null | undefined;
    base = Array.isArray(context?.mcpServerIds) ? (context.mcpServerIds as string[]) : [];
  }
  const attached = [...base, ...disabled.filter((id) => !base.includes(id))];
  return { attached, disabled: [...disabled], connectionId: snapshot.providerConnectionIds?.[0] ?? '' };
}

// What the backend stores for a change: the active ids and the switched-off ids.
export function mcpRequest(attached: string[], disabled: string[]): { mcpServerIds: string[]; disabledMcpServerIds: string[] } {
  return { mcpServerIds: attached.filter((id) => !disabled.includes(id)), disabledMcpServerIds: disabled };
}

export const addServer = (attached: string[], id: string) => (attached.includes(id) ? attached : [...attached, id]);
export const without = (list: string[], id: string) => list.filter((x) => x !== id);
export const toggled = (disabled: string[], id: string) =>
  disabled.includes(id) ? without(disabled, id) : [...disabled, id];

export function initials(server: McpServerRecord): string {
  const text = (server.name || server.transport?.command || 'M').trim();
  const words = text.split(/\s+/).filter(Boolean);
  if (words.length >= 2) return (words[0][0] + words[1][0]).toUpperCase();
  return text.slice(0, 2).toUpperCase();
}

export function faviconUrl(server: McpServerRecord): string | null {
  if (server.transport?.type !== 'http' || !server.transport.url) return null;
  try {
    return `${new URL(server.transport.url).origin}/favicon.ico`;
  } catch {
    return null;
  }
}

export function connectionLabel(connection: ConnectionRecord): string {
  const name = connection.name ?? '';
  return connection.modelId ? `${name} — ${connection.modelId}` : name;
}

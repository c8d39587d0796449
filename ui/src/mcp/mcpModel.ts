// The rules of the MCP server settings that do not depend on React: the
// records the backend sends, how a catalogue entry finds its configured
// server, and how the form's fields become a create or update request.
// Secret values only ever travel towards the backend: a stored secret comes
// back as a flag and its last characters.

export interface McpVar {
  key: string;
  value?: string | null;
  secret: boolean;
  hint?: string | null;
}

export type McpTransport =
  | { type: 'stdio'; command: string; args: string[]; env: McpVar[] }
  | { type: 'http'; url: string; headers: McpVar[] };

export type McpAuth =
  | { type: 'none' }
  | { type: 'bearer_token'; has_secret: boolean }
  | {
      type: 'oauth';
      connected: boolean;
      scopes: string[];
      client_id_configured: boolean;
      client_secret_configured: boolean;
      client_metadata_url?: string | null;
    };

export interface McpServer {
  id: string;
  name: string;
  enabled?: boolean;
  transport?: McpTransport | null;
  auth?: McpAuth | null;
}

export interface McpCatalogEntry {
  id: string;
  displayName: string;
  description: string;
  category: string;
  endpointUrl: string;
  logoAsset?: string | null;
  suggestedScopes: string[];
  notes?: string | null;
}

export interface McpOAuthStart {
  loginId: string;
  serverId?: string;
  authorizationUrl: string;
  expiresAt?: string;
}

export interface KeyValueRow {
  key: string;
  value: string;
  secret: boolean;
  // A value is stored in the keyring for this key.
  hasSecret: boolean;
  hint: string | null;
}

export type AuthType = 'none' | 'bearer_token' | 'oauth';

export interface McpForm {
  name: string;
  enabled: boolean;
  transport: 'stdio' | 'http';
  command: string;
  args: string;
  envRows: KeyValueRow[];
  url: string;
  headerRows: KeyValueRow[];
  authType: AuthType;
  token: string;
  tokenStored: boolean;
  scopes: string;
  clientId: string;
  clientSecret: string;
  clientMetadataUrl: string;
}

export const rowsFromVars = (vars: McpVar[] | null | undefined): KeyValueRow[] =>
  (vars ?? []).map((v) => ({
    key: v.key,
    value: v.secret ? '' : (v.value ?? ''),
    secret: v.secret,
    hasSecret: v.secret,
    hint: v.hint ?? null,
  }));

// A secret row left empty is sent without a value, which keeps the stored
// secret; a plain value goes as typed, blanks included.
export function rowsToRequest(rows: KeyValueRow[]): Record<string, unknown>[] {
  const out: Record<string, unknown>[] = [];
  for (const row of rows) {
    const key = row.key.trim();
    if (!key) continue;
    if (!row.secret) {
      out.push({ key, value: row.value, secret: false });
      continue;
    }
    const value = row.value.trim();
    out.push(value ? { key, value, secret: true } : { key, secret: true });
  }
  return out;
}

export const splitScopes = (text: string): string[] => text.split(/[\s,]+/).filter(Boolean);

export const normaliseUrl = (url: string): string => url.replace(/\/+$/, '').toLowerCase();

export function configuredServerFor(entry: McpCatalogEntry, servers: McpServer[]): McpServer | null {
  const target = normaliseUrl(entry.endpointUrl ?? '');
  return (
    servers.find((s) => s.transport?.type === 'http' && normaliseUrl(s.transport.url) === target) ?? null
  );
}

export const isOAuthConnected = (server: McpServer | null | undefined): boolean =>
  server?.auth?.type === 'oauth' && server.auth.connected === true;

export function authSummary(auth: McpAuth | null | undefined): string {
  if (!auth || auth.type === 'none') return 'No auth';
  if (auth.type === 'bearer_token') return auth.has_secret ? 'Bearer token configured' : 'Bearer token missing';
  if (auth.type === 'oauth') return auth.connected ? 'OAuth connected' : 'OAuth reconnect required';
  return 'Unknown auth';
}

export function transportLine(server: McpServer): string {
  const transport = server.transport;
  if (transport?.type === 'http') return transport.url;
  if (transport?.type === 'stdio') return [transport.command, ...(transport.args ?? [])].join(' ');
  return 'Unknown transport';
}

export function initials(displayName: string): string {
  const letters = displayName
    .split(/\s+/)
    .filter(Boolean)
    .slice(0, 2)
    .map((word) => word.charAt(0).toUpperCase())
    .join('');
  return letters || 'M';
}

const emptyForm = (): McpForm => ({
  name: '',
  enabled: true,
  transport: 'stdio',
  command: '',
  args: '',
  envRows: [],
  url: '',
  headerRows: [],
  authType: 'none',
  token: '',
  tokenStored: false,
  scopes: '',
  clientId: '',
  clientSecret: '',
  clientMetadataUrl: '',
});

const scopeLines = (scopes: string[] | null | undefined) => (scopes ?? []).join('\n');

// The form as it opens for a configured server, a catalogue entry, both, or
// neither.
export function fillForm(server: McpServer | null, entry: McpCatalogEntry | null): McpForm {
  const form = emptyForm();
  if (server) {
    form.name = server.name;
    form.enabled = server.enabled !== false;
    const transport = server.transport;
    if (transport?.type === 'http') {
      const auth = server.auth;
      form.transport = 'http';
      form.url = transport.url || entry?.endpointUrl || '';
      form.headerRows = rowsFromVars(transport.headers);
      form.authType = (auth?.type as AuthType | undefined) ?? 'none';
      form.tokenStored = auth?.type === 'bearer_token' && auth.has_secret;
      if (auth?.type === 'oauth') {
        form.scopes = scopeLines(auth.scopes);
        form.clientMetadataUrl = auth.client_metadata_url ?? '';
      } else {
        form.scopes = scopeLines(entry?.suggestedScopes);
      }
      return form;
    }
    if (transport?.type === 'stdio') {
      form.command = transport.command;
      form.args = (transport.args ?? []).join('\n');
      form.envRows = rowsFromVars(transport.env);
    }
    // Kept for a later switch of the transport.
    form.url = entry?.endpointUrl ?? '';
    form.scopes = scopeLines(entry?.suggestedScopes);
    return form;
  }
  if (entry) {
    form.name = entry.displayName;
    form.transport = 'http';
    form.authType = 'oauth';
    form.url = entry.endpointUrl;
    form.scopes = scopeLines(entry.suggestedScopes);
  }
  return form;
}

export interface McpRequest {
  name: string;
  enabled: boolean;
  transport: Record<string, unknown>;
  auth: Record<string, unknown>;
}

const trimmedOrOmitted = (fields: Record<string, string>) =>
  Object.fromEntries(
    Object.entries(fields)
      .map(([key, value]) => [key, value.trim()])
      .filter(([, value]) => value !== ''),
  );

// The request of the form, or the first check it fails.
export function buildRequest(form: McpForm): { request: McpRequest } | { error: string } {
  const name = form.name.trim();
  if (!name) return { error: 'Server name is required' };
  const http = form.transport === 'http';
  if (http && !form.url.trim()) return { error: 'HTTP transport requires a URL' };
  if (!http && !form.command.trim()) return { error: 'Stdio transport requires a command' };
  if (http && form.authType === 'bearer_token' && !form.token.trim() && !form.tokenStored) {
    return { error: 'Bearer token is required' };
  }
  const transport = http
    ? { type: 'http', url: form.url.trim(), headers: rowsToRequest(form.headerRows) }
    : {
        type: 'stdio',
        command: form.command.trim(),
        args: form.args
          .split('\n')
          .map((line) => line.trim())
          .filter(Boolean),
        env: rowsToRequest(form.envRows),
      };
  let auth: Record<string, unknown> = { type: 'none' };
  if (http && form.authType === 'bearer_token') {
    auth = { type: 'bearer_token', ...trimmedOrOmitted({ token: form.token }) };
  } else if (http && form.authType === 'oauth') {
    auth = {
      type: 'oauth',
      scopes: splitScopes(form.scopes),
      ...trimmedOrOmitted({
        client_id: form.clientId,
        client_secret: form.clientSecret,
        client_metadata_url: form.clientMetadataUrl,
      }),
    };
  }
  return { request: { name, enabled: form.enabled, transport, auth } };
}

// The start request of an OAuth login for the form's server.
export function oauthStartRequest(form: McpForm, serverId: string | null): Record<string, unknown> {
  const orNull = (text: string) => text.trim() || null;
  return {
    serverId,
    name: form.name.trim(),
    enabled: form.enabled,
    url: form.url.trim(),
    scopes: splitScopes(form.scopes),
    clientId: orNull(form.clientId),
    clientSecret: orNull(form.clientSecret),
    clientMetadataUrl: orNull(form.clientMetadataUrl),
    // A new server is saved at finish with these; a configured HTTP server
    // keeps its own.
    headers: rowsToRequest(form.headerRows),
  };
}

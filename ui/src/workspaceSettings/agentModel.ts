// The agent editor's records: the execution record as the backend stores it,
// the editor's own fallback for it, and the fingerprint that tells whether
// the edited fields differ from what was loaded.

export type NetworkSetting = 'enabled' | 'disabled';
export type SessionBusSetting = 'allow' | 'deny';
export type PathAccess = 'read_only' | 'read_write';
export type ShellMode = 'off' | 'restricted' | 'full';

export interface GrantOrigin {
  kind?: string;
  reason?: string;
  grantedAtUnixMs?: number;
  [key: string]: unknown;
}

export interface PathGrant {
  path: string;
  access: PathAccess;
  origin?: GrantOrigin | null;
}

export interface ExecutionConfig {
  sandbox: { network: NetworkSetting; sessionBus: SessionBusSetting };
  filesystem: { extraPaths: PathGrant[] };
  shell: { mode: ShellMode; allowedCommandPrefixes: string[]; blockedCommandPrefixes: string[] };
  web: { enabled: boolean };
}

// Any part may be missing in what a record, a template or an old
// configuration holds.
export interface PartialExecution {
  sandbox?: { network?: string | null; sessionBus?: string | null } | null;
  filesystem?: { extraPaths?: Partial<PathGrant>[] | null } | null;
  shell?: {
    mode?: string | null;
    allowedCommandPrefixes?: string[] | null;
    blockedCommandPrefixes?: string[] | null;
  } | null;
  web?: { enabled?: boolean | null } | null;
}

export interface AgentDetail {
  id: string;
  name?: string | null;
  description?: string | null;
  selectedSkillIds?: string[] | null;
  selectedMcpServerIds?: string[] | null;
  providerConnectionIds?: string[] | null;
  execution?: PartialExecution | null;
  enabled?: boolean | null;
  isDefault?: boolean | null;
}

export interface SkillRecord {
  id: string;
  name: string;
  description?: string | null;
  sourceId?: string | null;
  sourceName?: string | null;
}

export interface AgentTemplate {
  id: string;
  name: string;
  description?: string | null;
  defaultSkillIds?: string[] | null;
  defaultExecution?: PartialExecution | null;
}

export interface NamedRecord {
  id: string;
  name: string;
  enabled?: boolean;
}

export const DEFAULT_BLOCKED_PREFIXES = [
  'rm',
  'sudo',
  'chmod',
  'chown',
  'dd',
  'mkfs',
  'mount',
  'umount',
  'shutdown',
  'reboot',
];

export const defaultAgentExecution = (): ExecutionConfig => ({
  sandbox: { network: 'enabled', sessionBus: 'allow' },
  filesystem: { extraPaths: [] },
  shell: { mode: 'off', allowedCommandPrefixes: [], blockedCommandPrefixes: [...DEFAULT_BLOCKED_PREFIXES] },
  web: { enabled: false },
});

const cleanList = (list: readonly unknown[]) =>
  list.filter((entry): entry is string => typeof entry === 'string').map((entry) => entry.trim()).filter(Boolean);

const SHELL_MODES: readonly string[] = ['off', 'restricted', 'full'];

export function normalizeExecution(given: PartialExecution | null | undefined): ExecutionConfig {
  const fallback = defaultAgentExecution();
  const sandbox = given?.sandbox ?? {};
  const grants = Array.isArray(given?.filesystem?.extraPaths) ? given.filesystem.extraPaths : [];
  const shell = given?.shell ?? {};
  const mode = typeof shell.mode === 'string' && SHELL_MODES.includes(shell.mode) ? (shell.mode as ShellMode) : 'off';
  return {
    sandbox: {
      network: sandbox.network === 'enabled' || sandbox.network === 'disabled' ? sandbox.network : fallback.sandbox.network,
      sessionBus: sandbox.sessionBus === 'allow' || sandbox.sessionBus === 'deny' ? sandbox.sessionBus : fallback.sandbox.sessionBus,
    },
    filesystem: {
      extraPaths: grants
        .map((grant) => ({
          path: typeof grant?.path === 'string' ? grant.path.trim() : '',
          access: grant?.access === 'read_write' ? ('read_write' as const) : ('read_only' as const),
          origin: grant?.origin ?? null,
        }))
        .filter((grant) => grant.path !== ''),
    },
    shell: {
      mode,
      allowedCommandPrefixes: cleanList(Array.isArray(shell.allowedCommandPrefixes) ? shell.allowedCommandPrefixes : []),
      // Only a missing list stands for the built-in one: a stored empty list
      // is the user's choice.
      blockedCommandPrefixes: cleanList(
        Array.isArray(shell.blockedCommandPrefixes) ? shell.blockedCommandPrefixes : fallback.shell.blockedCommandPrefixes,
      ),
    },
    web: { enabled: given?.web?.enabled === true },
  };
}

// The fields of the editor that the fingerprint and the saved record share.
export interface AgentFields {
  name: string;
  description: string;
  skillIds: string[];
  mcpServerIds: string[];
  connectionIds: string[];
  grants: PathGrant[];
  sessionBus: boolean;
  shellMode: ShellMode;
  allowed: string[];
  blocked: string[];
  web: boolean;
  enabled: boolean;
}

export function agentFingerprint(fields: AgentFields): string {
  return JSON.stringify({
    name: fields.name.trim(),
    description: fields.description.trim(),
    skills: fields.skillIds,
    mcp: fields.mcpServerIds,
    connections: fields.connectionIds,
    execution: {
      sandbox: { sessionBus: fields.sessionBus ? 'allow' : 'deny' },
      filesystem: { extraPaths: fields.grants },
      shell: { mode: fields.shellMode, allowed: fields.allowed, blocked: fields.blocked },
      web: { enabled: fields.web },
    },
    enabled: fields.enabled,
  });
}

// The record sent on save. The editor has no control for the network, so the
// agent keeps what it had: a save must never open a network the user closed.
export function executionToSend(fields: AgentFields, network: NetworkSetting): ExecutionConfig {
  return {
    sandbox: { network, sessionBus: fields.sessionBus ? 'allow' : 'deny' },
    filesystem: {
      extraPaths: fields.grants.map((grant) =>
        grant.origin ? { path: grant.path, access: grant.access, origin: grant.origin } : { path: grant.path, access: grant.access },
      ),
    },
    shell: {
      mode: fields.shellMode,
      allowedCommandPrefixes: [...fields.allowed],
      blockedCommandPrefixes: [...fields.blocked],
    },
    web: { enabled: fields.web },
  };
}

// The first failing rule, or null.
export function checkAgentFields(fields: AgentFields, isMain: boolean): string | null {
  const name = fields.name.trim();
  if (!isMain && name === '') return 'Agent name is required.';
  if (name.length > 100) return 'Name must be 100 characters or less.';
  if (fields.connectionIds.length === 0) return 'Select at least one provider connection.';
  return null;
}

export function originLabel(origin: GrantOrigin | null | undefined): string {
  if (!origin || origin.kind === 'manual') return 'Manual';
  if (origin.kind === 'credentialsPreset') return 'Preset';
  if (origin.kind === 'approval') {
    const at = origin.grantedAtUnixMs;
    if (typeof at !== 'number' || !Number.isFinite(at) || at <= 0) return 'Approved';
    try {
      return `Approved ${new Date(at).toLocaleDateString(undefined, { year: 'numeric', month: 'short', day: 'numeric' })}`;
    } catch {
      return 'Approved';
    }
  }
  return 'Manual';
}

// Appends `path` unless it is already granted; an existing grant keeps its
// access.
export function addGrant(grants: PathGrant[], text: string, access: PathAccess): PathGrant[] {
  const path = text.trim();
  if (path === '' || grants.some((grant) => grant.path === path)) return grants;
  return [...grants, { path, access, origin: null }];
}

export function addUnique(list: string[], text: string): string[] {
  const entry = text.trim();
  if (entry === '' || list.includes(entry)) return list;
  return [...list, entry];
}

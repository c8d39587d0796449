// The names of the configured MCP servers by the prefix their tools are
// offered under ("mcp__{prefix}__{tool}", the prefix the server id's first 8
// characters), so that a tool row can say which server answered: two
// servers may offer a tool of the same name. Read once when a row first
// needs it, and again when the servers change.
import { useEffect, useSyncExternalStore } from 'react';

import { getMcpServers } from '../api/commands';

type Names = ReadonlyMap<string, string>;

const EMPTY: Names = new Map();
let names: Names = EMPTY;
let requested = false;
let generation = 0;
const listeners = new Set<() => void>();

// A prefix two servers share names neither.
export function namesByPrefix(servers: unknown): Names {
  const out = new Map<string, string>();
  const shared = new Set<string>();
  for (const server of Array.isArray(servers) ? servers : []) {
    const { id, name } = (server ?? {}) as { id?: unknown; name?: unknown };
    if (typeof id !== 'string' || typeof name !== 'string' || id === '' || name.trim() === '') continue;
    // Ids are ASCII; another id's prefix would be offered in a safe form.
    const prefix = id.slice(0, 8);
    if (!/^[A-Za-z0-9-]+$/.test(prefix)) continue;
    if (out.has(prefix)) shared.add(prefix);
    out.set(prefix, name.trim());
  }
  for (const prefix of shared) out.delete(prefix);
  return out;
}

function load() {
  const mine = ++generation;
  getMcpServers().then(
    (servers) => {
      if (mine !== generation) return;
      names = namesByPrefix(servers);
      listeners.forEach((listener) => listener());
    },
    () => {},
  );
}

function subscribe(listener: () => void) {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

// The prefix of an MCP tool's offered name, or null for any other tool.
export function mcpServerPrefix(toolName: string): string | null {
  const match = /^mcp__([A-Za-z0-9-]+)__./.exec(toolName);
  return match ? match[1] : null;
}

// The server that offers a tool under this name, when it is configured.
export function useMcpServerName(toolName: string): string | null {
  const prefix = mcpServerPrefix(toolName);
  useEffect(() => {
    if (!prefix || requested) return;
    requested = true;
    load();
    window.addEventListener('mcp-servers-changed', load);
  }, [prefix]);
  const current = useSyncExternalStore(subscribe, () => names);
  return prefix ? (current.get(prefix) ?? null) : null;
}

// For tests: forget what was read.
export function resetMcpServerNames() {
  names = EMPTY;
  requested = false;
  generation++;
  window.removeEventListener('mcp-servers-changed', load);
}

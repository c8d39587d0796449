// What the composer reads from the route, and how a typed line is taken
// apart: a chat message, a "!" terminal command or a "/" command of the UI.

export interface RouteFacts {
  workspaceArea: boolean;
  routeWorkspaceId: string | null;
  hasWorkspace: boolean;
}

function decode(segment: string): string {
  try {
    return decodeURIComponent(segment);
  } catch {
    return segment;
  }
}

export function routeFacts(pathname: string): RouteFacts {
  const workspaceArea = pathname === '/workspace' || pathname.startsWith('/workspace/');
  const match = /^\/workspace\/([^/]+)\/?$/.exec(pathname);
  const routeWorkspaceId = match ? decode(match[1]) : null;
  return { workspaceArea, routeWorkspaceId, hasWorkspace: workspaceArea && routeWorkspaceId !== null };
}

// The wrapper's own reading: a workspace route and the key its session tab
// goes by.
export function workspaceRoute(pathname: string): { onWorkspace: boolean; workspaceKey: string } {
  const match = /^\/workspace(?:\/([^/]+))?\/?$/.exec(pathname);
  if (!match) return { onWorkspace: false, workspaceKey: 'default' };
  return { onWorkspace: true, workspaceKey: match[1] ? decode(match[1]) : 'default' };
}

export type ParsedInput =
  | { kind: 'empty' }
  | { kind: 'terminal'; command: string | null }
  | { kind: 'chat'; text: string }
  | { kind: 'slash'; rest: string; name: string; argument: string };

export function parseInput(text: string, hasAttachments: boolean): ParsedInput {
  const trimmed = text.trim();
  if (!trimmed && !hasAttachments) return { kind: 'empty' };
  if (trimmed.startsWith('!')) {
    const command = trimmed.slice(1).trim();
    return { kind: 'terminal', command: command || null };
  }
  if (!trimmed.startsWith('/')) return { kind: 'chat', text: trimmed };
  const rest = trimmed.slice(1);
  const name = /^\S*/.exec(rest)?.[0] ?? '';
  return { kind: 'slash', rest, name, argument: rest.slice(name.length).trim() };
}

export const MAX_OUTPUT_MESSAGES = 5;
export const OUTPUT_COLLAPSE_MS = 10_000;

export interface OutputMessage {
  id: number;
  text: string;
  type: 'error' | 'success';
  timestamp: number;
}

export function appendOutput(list: OutputMessage[], message: OutputMessage): OutputMessage[] {
  const next = [...list, message];
  return next.length > MAX_OUTPUT_MESSAGES ? next.slice(next.length - MAX_OUTPUT_MESSAGES) : next;
}

export function placeholderFor(agentWorking: boolean, workspaceArea: boolean): string {
  if (agentWorking) return 'Agent is working — Enter queues a follow-up message...';
  if (workspaceArea) return 'Message this workspace…  (!cmd runs a terminal command)';
  return 'Open a workspace to chat, or run a /command (/help)...';
}

// The embedded terminal's backend shell sessions: opened with a channel that
// carries the shell's output and its exit, then written to, resized and
// closed by id.
import { type Channel, invoke } from './core';

export type TerminalEvent = { type: 'output'; dataB64: string } | { type: 'exit'; code: number | null };

export const terminalOpen = (
  workspaceId: string,
  cols: number,
  rows: number,
  onEvent: Channel<TerminalEvent>,
) => invoke<string>('terminal_open', { workspaceId, cwd: null, cols, rows, onEvent });

export const terminalWrite = (sessionId: string, data: string) => invoke('terminal_write', { sessionId, data });

export const terminalResize = (sessionId: string, cols: number, rows: number) =>
  invoke('terminal_resize', { sessionId, cols, rows });

export const terminalClose = (sessionId: string) => invoke('terminal_close', { sessionId });

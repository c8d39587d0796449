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

// What one terminal waits to send behind the write in flight, with the
// callers that wait for it.
interface Batch {
  data: string;
  settle: Array<{ resolve: () => void; reject: (error: unknown) => void }>;
}

// Per terminal with a write in flight: the batch that goes out next, if
// anything was typed since.
const inFlight = new Map<string, Batch | null>();

function send(sessionId: string, batch: Batch): void {
  inFlight.set(sessionId, null);
  invoke<void>('terminal_write', { sessionId, data: batch.data })
    .then(
      () => batch.settle.forEach(({ resolve }) => resolve()),
      (error) => batch.settle.forEach(({ reject }) => reject(error)),
    )
    .finally(() => {
      const next = inFlight.get(sessionId);
      if (next) send(sessionId, next);
      else inFlight.delete(sessionId);
    });
}

// One write at a time per terminal, in the order they were made: two calls
// in flight may be answered by two backend workers in either order, and
// keys would reach the shell out of order. What is written while one call
// is in flight goes out with the next call, as one write; each promise
// settles with the call that carried its data.
export function terminalWrite(sessionId: string, data: string): Promise<void> {
  return new Promise<void>((resolve, reject) => {
    if (!inFlight.has(sessionId)) {
      send(sessionId, { data, settle: [{ resolve, reject }] });
      return;
    }
    let next = inFlight.get(sessionId);
    if (!next) {
      next = { data: '', settle: [] };
      inFlight.set(sessionId, next);
    }
    next.data += data;
    next.settle.push({ resolve, reject });
  });
}

// Per terminal with a resize in flight: the newest size asked for since.
const resizing = new Map<string, { cols: number; rows: number } | null>();

function sendSize(sessionId: string, cols: number, rows: number): Promise<void> {
  resizing.set(sessionId, null);
  return invoke<void>('terminal_resize', { sessionId, cols, rows }).finally(() => {
    const next = resizing.get(sessionId);
    if (next) void sendSize(sessionId, next.cols, next.rows).catch(() => {});
    else resizing.delete(sessionId);
  });
}

// One resize at a time per terminal, for the same reason as the writes;
// of the sizes asked for while one is in flight only the newest goes out,
// so the terminal ends at the size asked for last.
export function terminalResize(sessionId: string, cols: number, rows: number): Promise<void> {
  if (resizing.has(sessionId)) {
    resizing.set(sessionId, { cols, rows });
    return Promise.resolve();
  }
  return sendSize(sessionId, cols, rows);
}

export const terminalClose = (sessionId: string) => invoke('terminal_close', { sessionId });

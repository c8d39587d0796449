// The shell commands that wait on a permission card right now, so that the
// transcript's row of that call says it waits for the user, not that it runs.
import { useSyncExternalStore } from 'react';

const owners = new Map<symbol, readonly string[]>();
const listeners = new Set<() => void>();
let waiting: ReadonlySet<string> = new Set();

function publish(): void {
  waiting = new Set([...owners.values()].flat());
  for (const listener of listeners) listener();
}

// Each stack of cards sets its own list; an empty list or null withdraws it.
export function setWaitingCommands(owner: symbol, commands: readonly string[] | null): void {
  if (!commands || commands.length === 0) {
    if (!owners.delete(owner)) return;
  } else {
    owners.set(owner, commands);
  }
  publish();
}

const subscribe = (listener: () => void) => {
  listeners.add(listener);
  return () => listeners.delete(listener);
};

export function useCommandWaits(command: string | null): boolean {
  return useSyncExternalStore(subscribe, () => (command !== null && waiting.has(command.trim())));
}

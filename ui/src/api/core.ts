// The only way from the UI to the backend: named calls, event subscriptions
// and per-call channels, all over the page bridge the shell injects.
import type { BackendEventName, BackendEvents } from './events';

export interface EventMessage<T> {
  event: string;
  id: number;
  payload: T;
}

export type UnlistenFn = () => void | Promise<void>;

export interface BridgeChannel {
  onmessage: (message: unknown) => void;
  readonly id: number;
  toJSON(): unknown;
}

export interface ShellBridge {
  invoke(cmd: string, args?: Record<string, unknown>, options?: unknown): Promise<unknown>;
  listen(event: string, handler: (message: EventMessage<unknown>) => void): Promise<UnlistenFn>;
  Channel: new (onmessage?: (message: unknown) => void) => BridgeChannel;
  os?: { platform?: string; arch?: string; [key: string]: unknown };
}

declare global {
  interface Window {
    __VELK__?: ShellBridge;
  }
}

export const NO_BRIDGE = 'The VELK shell bridge is not available.';

export function bridge(): ShellBridge {
  const found = window.__VELK__;
  if (!found) throw NO_BRIDGE;
  return found;
}

export function invoke<T = unknown>(
  cmd: string,
  args: Record<string, unknown> = {},
  options?: unknown,
): Promise<T> {
  let shell: ShellBridge;
  try {
    shell = bridge();
  } catch (error) {
    return Promise.reject(error);
  }
  return shell.invoke(cmd, args, options) as Promise<T>;
}

export async function listen<E extends BackendEventName>(
  event: E,
  handler: (message: EventMessage<BackendEvents[E]>) => void,
): Promise<UnlistenFn> {
  return bridge().listen(event, handler as (message: EventMessage<unknown>) => void);
}

// Messages reach onmessage in the order the backend numbered them; the
// bridge holds back early arrivals and lets go once the end is reached.
export class Channel<T = unknown> {
  onmessage: (message: T) => void;
  private readonly inner: BridgeChannel;

  constructor(onmessage?: (message: T) => void) {
    this.onmessage = onmessage ?? (() => {});
    this.inner = new (bridge().Channel)((message) => this.onmessage(message as T));
  }

  get id(): number {
    return this.inner.id;
  }

  toJSON(): unknown {
    return this.inner.toJSON();
  }
}

// Plain string conversion of whatever a call rejected with.
export function rejectionText(error: unknown): string {
  return String(error);
}

// Calls whose failure the screen shows behind a fixed prefix.
export async function withPrefix<T>(prefix: string, call: () => Promise<T>): Promise<T> {
  try {
    return await call();
  } catch (error) {
    throw new Error(`${prefix}: ${rejectionText(error)}`);
  }
}

// The text a screen shows for a failed call.
export function errorText(error: unknown, fallback: string): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  return fallback;
}

// Undoes a subscription whose unlisten function may still be on its way;
// a failing unlisten is of no interest to the component going away.
export function unsubscribe(pending: Promise<UnlistenFn>): void {
  pending.then(
    (unlisten) => {
      try {
        const done = unlisten();
        if (done && typeof (done as Promise<void>).catch === 'function') {
          (done as Promise<void>).catch(() => {});
        }
      } catch {
        // ignored
      }
    },
    () => {},
  );
}

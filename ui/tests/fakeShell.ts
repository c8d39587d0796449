// The shell's real page bridge (src/shell/bridge.js) on a scripted message
// handler: every call is recorded and answered from a table, and events and
// channel messages are played in as the shell would send them.
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';

type Answer = unknown | ((args: Record<string, unknown>) => unknown);

export interface RecordedCall {
  cmd: string;
  args: Record<string, unknown>;
}

interface Listener {
  event: string;
  id: number;
}

export class FakeShell {
  calls: RecordedCall[] = [];
  private answers = new Map<string, { ok?: Answer; err?: unknown }>();
  private listeners: Listener[] = [];

  reset(): void {
    this.calls = [];
    this.answers.clear();
    this.listeners = [];
  }

  answer(cmd: string, ok: Answer): this {
    this.answers.set(cmd, { ok });
    return this;
  }

  fail(cmd: string, err: unknown): this {
    this.answers.set(cmd, { err });
    return this;
  }

  callsOf(cmd: string): Record<string, unknown>[] {
    return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  }

  listenerCount(event: string): number {
    return this.listeners.filter((l) => l.event === event).length;
  }

  // One batch of events, delivered to whoever listens to each at the time.
  emit(event: string, ...payloads: unknown[]): void {
    const ids = this.listeners.filter((l) => l.event === event).map((l) => l.id);
    if (ids.length === 0) return;
    (window.__VELK__ as unknown as { _recv(batch: unknown[]): void })._recv(
      payloads.map((p) => ({ e: event, l: ids, p })),
    );
  }

  channelBatch(batch: { c: number; i: number; m?: unknown; end?: boolean }[]): void {
    (window.__VELK__ as unknown as { _recv(batch: unknown[]): void })._recv(batch);
  }

  // The shell's side of one posted call.
  handle(raw: string): Promise<string> {
    const { c: cmd, a: args } = JSON.parse(raw) as { c: string; a: Record<string, unknown> };
    this.calls.push({ cmd, args });
    if (cmd === 'plugin:event|listen') {
      this.listeners.push({ event: args.event as string, id: args.handler as number });
      return Promise.resolve(JSON.stringify({ ok: args.handler }));
    }
    if (cmd === 'plugin:event|unlisten') {
      this.listeners = this.listeners.filter((l) => !(l.event === args.event && l.id === args.eventId));
      return Promise.resolve(JSON.stringify({ ok: null }));
    }
    const scripted = this.answers.get(cmd);
    if (!scripted) return Promise.resolve(JSON.stringify({ err: `${cmd} is not available yet.` }));
    if ('err' in scripted) return Promise.resolve(JSON.stringify({ err: scripted.err }));
    const value = typeof scripted.ok === 'function' ? (scripted.ok as (a: unknown) => unknown)(args) : scripted.ok;
    // A promise stands for a backend that answers later, or fails later.
    if (value && typeof (value as Promise<unknown>).then === 'function') {
      return (value as Promise<unknown>).then(
        (v) => JSON.stringify({ ok: v ?? null }),
        (e) => JSON.stringify({ err: e }),
      );
    }
    return Promise.resolve(JSON.stringify({ ok: value ?? null }));
  }
}

let installed: FakeShell | null = null;

// Once per test file: the bridge makes window.__VELK__ permanent.
export function installFakeShell(os: Record<string, unknown> = { platform: 'linux', arch: 'x86_64' }): FakeShell {
  if (installed) {
    installed.reset();
    return installed;
  }
  const shell = new FakeShell();
  (window as unknown as { webkit: unknown }).webkit = {
    messageHandlers: { velk: { postMessage: (message: string) => shell.handle(message) } },
  };
  const source = readFileSync(resolve(__dirname, '../../src/shell/bridge.js'), 'utf8');
  // eslint-disable-next-line no-eval
  const start = (0, eval)(source) as (init: unknown) => void;
  start({ token: 'test-token', os });
  installed = shell;
  return shell;
}

export const flush = () => new Promise((done) => setTimeout(done, 0));

// What the fleet layout and the workspace page read besides the snapshot:
// one workspace in the list, nothing waiting, and its snapshot as
// `snapshot()` gives it at each poll.
export function answerWorkspacePage(
  shell: FakeShell,
  workspace: { id: string; title: string },
  snapshot: () => Record<string, unknown> = () => ({}),
): FakeShell {
  return shell
    .answer('workspace_list', [{ ...workspace, updatedAt: 1 }])
    .answer('get_scheduler_paused', false)
    .answer('list_pending_permission_counts', {})
    .answer('list_pending_path_grant_counts', {})
    .answer('workspace_mark_opened', null)
    .answer('workspace_get_snapshot', (args: Record<string, unknown>) => ({
      workspaceId: args.workspaceId,
      title: workspace.title,
      messages: [],
      runs: [],
      ...snapshot(),
    }));
}

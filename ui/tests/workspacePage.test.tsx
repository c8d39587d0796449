// The workspace page through the real router and the shell's bridge.
import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import type { AssistantMessage, WorkspaceSnapshot } from '../src/api/types';
import { App } from '../src/App';
import { resetActiveRunsStore } from '../src/stores/activeRunsStore';
import { resetAssistantStore, useAssistantStore } from '../src/stores/assistantStore';
import { installFakeShell } from './fakeShell';

const shell = installFakeShell();
const tick = (ms = 0) => act(() => vi.advanceTimersByTimeAsync(ms));

const message = (id: string, role: 'user' | 'assistant', text: string) => ({
  id,
  sessionId: 's1',
  role,
  content: [{ type: 'text', text }],
  createdAt: 1,
});

let snapshots: Record<string, Partial<WorkspaceSnapshot>>;

function backend() {
  shell
    .answer('workspace_list', () => Object.keys(snapshots).map((id, i) => ({ id, title: snapshots[id].title, updatedAt: i })))
    .answer('get_scheduler_paused', false)
    .answer('list_pending_permission_counts', {})
    .answer('list_pending_path_grant_counts', {})
    .answer('workspace_mark_opened', null)
    .answer('workspace_get_snapshot', (args: Record<string, unknown>) => ({
      workspaceId: args.workspaceId,
      messages: [],
      runs: [],
      ...snapshots[args.workspaceId as string],
    }))
    .answer('assistant_load_session_messages_page', {
      messages: [message('m1', 'user', 'hello'), message('m2', 'assistant', 'hi there')],
      toolCalls: [],
      nextCursor: null,
      hasMore: false,
      totalCount: 2,
    })
    .answer('assistant_list_runs', []);
}

async function open(path: string) {
  window.history.replaceState(null, '', path);
  const view = render(<App />);
  await tick();
  await tick();
  return view;
}

const go = async (path: string) => {
  act(() => {
    window.history.pushState(null, '', path);
    window.dispatchEvent(new PopStateEvent('popstate'));
  });
};

beforeEach(() => {
  vi.useFakeTimers();
  shell.reset();
  resetAssistantStore();
  resetActiveRunsStore();
  window.matchMedia = vi.fn().mockReturnValue({ matches: false, addEventListener() {} });
  snapshots = {
    a: { title: 'Alpha', session: { id: 's1', updatedAt: 10 } },
    b: { title: 'Beta', session: { id: 's2', updatedAt: 20 } },
  };
  backend();
});

afterEach(() => {
  vi.useRealTimers();
});

describe('the workspace page', () => {
  it('polls the snapshot every 5 s without the payload and loads the conversation only when it changed', async () => {
    await open('/workspace/a');
    // The composer's context bar reads the snapshot too, without the files.
    const pageCalls = shell.callsOf('workspace_get_snapshot').filter((c) => !('includeFiles' in (c.options as object)));
    expect(pageCalls[0]).toEqual({
      workspaceId: 'a',
      options: { includeSessionPayload: false },
    });
    expect(screen.getByText('hi there')).toBeTruthy();
    expect(screen.getByText('2 msgs')).toBeTruthy();
    expect(useAssistantStore.getState().activeSessionByTab['workspace:a']).toBe('s1');
    expect(shell.callsOf('assistant_load_session_messages_page')).toEqual([
      { request: { sessionId: 's1', before: null, limit: 100, includeAncestors: true } },
    ]);

    const snapshotCalls = () => shell.callsOf('workspace_get_snapshot').filter((c) => c.workspaceId === 'a').length;
    const before = snapshotCalls();
    await tick(5000);
    expect(snapshotCalls()).toBe(before + 1);
    expect(shell.callsOf('assistant_load_session_messages_page')).toHaveLength(1);

    // A changed session is loaded again, but never while it streams.
    useAssistantStore.getState().appendDelta('s1', 'm2', '…');
    snapshots.a.session = { id: 's1', updatedAt: 11 };
    await tick(5000);
    expect(shell.callsOf('assistant_load_session_messages_page')).toHaveLength(1);
    useAssistantStore.getState().setRunStatus('s1', { id: 'r1', sessionId: 's1', status: 'completed' });
    await tick(5000);
    expect(shell.callsOf('assistant_load_session_messages_page')).toHaveLength(2);
    expect(shell.callsOf('assistant_list_runs')).toEqual([{ sessionId: 's1' }, { sessionId: 's1' }]);
  });

  it('switching workspaces shows loading, not the previous conversation, and brings back each panel', async () => {
    snapshots.a.assignedAgents = [{ id: 'ag', displayName: 'Manager', role: 'manager' }];
    await open('/workspace/a');
    fireEvent.click(screen.getByRole('button', { name: '1 agents' }));
    expect(screen.getByRole('complementary', { name: 'agents drawer' }).textContent).toContain('Manager');

    await go('/workspace/b');
    expect(screen.getByText('Loading conversation…')).toBeTruthy();
    expect(screen.queryByText('hi there')).toBeNull();
    await tick();
    await tick();
    expect(screen.getByTitle('Click to rename').textContent).toBe('Beta');
    expect(screen.queryByRole('complementary')).toBeNull();

    await go('/workspace/a');
    await tick();
    expect(screen.getByRole('complementary', { name: 'agents drawer' })).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Close panel' }));
    expect(screen.queryByRole('complementary')).toBeNull();
  });

  it('marks the workspace opened on entry, on leaving and around a change of streaming', async () => {
    const marks = () => shell.callsOf('workspace_mark_opened').map((c) => c.workspaceId);
    await open('/workspace/a');
    expect(marks()).toEqual(['a']);
    act(() => useAssistantStore.getState().appendDelta('s1', 'm2', 'x'));
    expect(marks()).toEqual(['a', 'a', 'a']);
    await go('/workspace/b');
    expect(marks().slice(3, 5)).toEqual(['a', 'b']);
  });

  it('an empty session shows loading until its first snapshot, then the empty state', async () => {
    shell.answer('assistant_load_session_messages_page', {
      messages: [],
      toolCalls: [],
      nextCursor: null,
      hasMore: false,
      totalCount: 0,
    });
    window.history.replaceState(null, '', '/workspace/a');
    render(<App />);
    expect(screen.getByText('Loading conversation…')).toBeTruthy();
    await tick();
    await tick();
    expect(screen.getByText('Start a conversation')).toBeTruthy();
  });

  it('a first message streams in before any snapshot names the new session', async () => {
    snapshots.a = { title: 'Alpha', session: null };
    await open('/workspace/a');
    expect(screen.getByText('Start a conversation')).toBeTruthy();
    act(() => {
      const store = useAssistantStore.getState();
      store.initSession({ id: 'fresh' });
      store.setActiveSessionForTab('workspace:a', 'fresh');
      store.addMessage('fresh', { ...message('u1', 'user', 'hello'), sessionId: 'fresh' } as AssistantMessage);
      store.addMessage('fresh', { ...message('a1', 'assistant', ''), sessionId: 'fresh' } as AssistantMessage);
      store.appendDelta('fresh', 'a1', 'Hi');
    });
    expect(screen.getByText('hello')).toBeTruthy();
    expect(screen.getByRole('status', { name: 'Agent is working' })).toBeTruthy();
  });

  it('renames on Enter, and closes without a call for blanks, the same title or Escape', async () => {
    shell.answer('workspace_set_title', null);
    await open('/workspace/a');
    const edit = (value: string, key: string) => {
      fireEvent.click(screen.getByTitle('Click to rename'));
      const field = screen.getByLabelText('Workspace title') as HTMLInputElement;
      expect(field.maxLength).toBe(100);
      fireEvent.change(field, { target: { value } });
      fireEvent.keyDown(field, { key });
      if (key === 'Escape') fireEvent.blur(field);
    };
    edit('  Alpha  ', 'Enter');
    edit('   ', 'Enter');
    edit('Gamma', 'Escape');
    await tick();
    expect(shell.callsOf('workspace_set_title')).toHaveLength(0);
    expect(screen.queryByLabelText('Workspace title')).toBeNull();

    edit('  Gamma ', 'Enter');
    await tick();
    expect(shell.callsOf('workspace_set_title')).toEqual([{ workspaceId: 'a', title: 'Gamma' }]);
    expect(screen.getByTitle('Click to rename').textContent).toBe('Gamma');
  });

  it('the generic workspace cannot be renamed', async () => {
    snapshots.default = { title: '' };
    await open('/workspace/default');
    expect(screen.getByRole('heading', { name: 'Workspace' })).toBeTruthy();
    expect(screen.queryByTitle('Click to rename')).toBeNull();
  });

  it('Stop cancels the run going on now, not one an older snapshot still shows', async () => {
    snapshots.a.runs = [{ id: 'r1', sessionId: 's1', status: 'running', startedAt: 1 }];
    shell.answer('assistant_cancel_run', null);
    await open('/workspace/a');
    act(() => {
      const store = useAssistantStore.getState();
      store.setRunStatus('s1', { id: 'r1', sessionId: 's1', status: 'completed', startedAt: 1 });
      store.setRunStatus('s1', { id: 'r2', sessionId: 's1', status: 'running', startedAt: 2 });
    });
    fireEvent.click(screen.getByRole('button', { name: 'Stop current run' }));
    await tick();
    expect(shell.callsOf('assistant_cancel_run')).toEqual([{ runId: 'r2' }]);
  });

  it('Ctrl+C stops the active run; a failed stop says why and can be tried again', async () => {
    snapshots.a.runs = [
      { id: 'r0', sessionId: 's1', status: 'completed', startedAt: 1 },
      { id: 'r1', sessionId: 's1', status: 'running', startedAt: 2 },
    ];
    shell.fail('assistant_cancel_run', 'Run is not cancellable.');
    await open('/workspace/a');
    fireEvent.keyDown(window, { key: 'c', ctrlKey: true, shiftKey: true });
    expect(shell.callsOf('assistant_cancel_run')).toHaveLength(0);
    const press = new KeyboardEvent('keydown', { key: 'c', ctrlKey: true, cancelable: true });
    act(() => {
      window.dispatchEvent(press);
    });
    expect(press.defaultPrevented).toBe(true);
    await tick();
    expect(shell.callsOf('assistant_cancel_run')).toEqual([{ runId: 'r1' }]);
    expect(screen.getByRole('alert').textContent).toBe('Run is not cancellable.');
    const stop = screen.getByRole('button', { name: 'Stop current run' }) as HTMLButtonElement;
    expect(stop.disabled).toBe(false);

    // Cancelled: stopping until a snapshot no longer lists the run as active.
    shell.answer('assistant_cancel_run', null);
    fireEvent.click(stop);
    expect(stop.title).toBe('Stopping…');
    await tick();
    expect(stop.disabled).toBe(true);
    snapshots.a.runs = [{ id: 'r1', sessionId: 's1', status: 'cancelled', startedAt: 2 }];
    await tick(5000);
    expect(screen.queryByRole('button', { name: 'Stop current run' })).toBeNull();
  });

  it('shows the schedule, run and pause controls, and counts capped artifacts with grouping', async () => {
    snapshots.a = {
      ...snapshots.a,
      scheduleEnabled: true,
      schedulePaused: false,
      scheduleKind: { type: 'interval', intervalMinutes: 30 },
      artifactCount: 25000,
      artifactCountCapped: true,
      tasks: [
        { id: 't1', title: 'Crawl', status: 'running' },
        { id: 't2', title: 'Sum', status: 'completed' },
      ],
    };
    shell.fail('workspace_set_schedule_paused', 'Workspace is not periodic.');
    await open('/workspace/a');
    expect(screen.getByText('Periodic · every 30m')).toBeTruthy();
    expect(screen.getByRole('button', { name: /25,000\+ artifacts/ })).toBeTruthy();
    const tasks = screen.getByRole('button', { name: /2 tasks · 1 active/ });
    expect(tasks.title).toBe('1 tasks in flight');
    const runNow = screen.getByRole('button', { name: 'Run now' }) as HTMLButtonElement;
    expect([runNow.disabled, runNow.title]).toEqual([true, 'Already running']);
    const pause = screen.getByRole('button', { name: 'Pause schedule' });
    expect(pause.title).toBe('Pause schedule (current run will finish)');

    fireEvent.click(pause);
    expect(screen.getByText('Paused · every 30m')).toBeTruthy();
    await tick();
    expect(screen.getByText('Periodic · every 30m')).toBeTruthy();
    expect(screen.getByRole('alert').textContent).toBe('Workspace is not periodic.');
  });

  it('a failed run shows its error, or a fixed sentence when it has none', async () => {
    shell.answer('assistant_list_runs', [
      { id: 'r1', sessionId: 's1', status: 'failed', startedAt: 1, error: 'Old' },
      { id: 'r2', sessionId: 's1', status: 'failed', startedAt: 5, error: '  Rate limit reached ' },
    ]);
    const view = await open('/workspace/a');
    const error = screen.getByText('Rate limit reached').closest('[role="alert"]');
    expect(error?.classList.contains('is-limit')).toBe(true);
    view.unmount();

    resetAssistantStore();
    shell.answer('assistant_list_runs', [{ id: 'r3', sessionId: 's1', status: 'failed', startedAt: 1, error: '' }]);
    await open('/workspace/a');
    expect(screen.getByText('The run failed.').closest('[role="alert"]')?.classList.contains('is-limit')).toBe(false);
  });

  it('a failed first message whose trigger was removed still shows why, on the empty page', async () => {
    snapshots.a = { title: 'Alpha', session: null };
    await open('/workspace/a');
    act(() => {
      const store = useAssistantStore.getState();
      store.initSession({ id: 'fresh' });
      store.setActiveSessionForTab('workspace:a', 'fresh');
      store.addMessage('fresh', { ...message('u1', 'user', 'hello'), sessionId: 'fresh' } as AssistantMessage);
      store.setRunStatus('fresh', { id: 'r1', sessionId: 'fresh', status: 'running' });
      store.removeMessage('fresh', 'u1');
      store.setRunStatus('fresh', { id: 'r1', sessionId: 'fresh', status: 'failed', error: 'HTTP 401 invalid x-api-key' });
    });
    expect(screen.getByText('Start a conversation')).toBeTruthy();
    expect(screen.getByRole('alert').textContent).toContain('HTTP 401 invalid x-api-key');
  });

  it('a session opened while its run goes on shows it running and offers Stop at once', async () => {
    shell.answer('assistant_list_runs', [{ id: 'r1', sessionId: 's1', status: 'running', startedAt: 1 }]);
    await open('/workspace/a');
    expect(screen.getByRole('status', { name: 'Agent is working' })).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Stop current run' })).toBeTruthy();
    expect(useAssistantStore.getState().sessions.s1.isStreaming).toBe(true);
  });

  it('sends a pending fork prompt once, on the workspace it was left for', async () => {
    sessionStorage.setItem('velk.pendingForkPrompts', JSON.stringify({ a: 'Carry on with the report' }));
    shell
      .answer('workspace_get_or_create_session', { session: { id: 's1', updatedAt: 10 }, providerConnectionId: 'c1' })
      .answer('assistant_send_message', { message: message('m9', 'user', 'Carry on with the report'), queued: true });
    await open('/workspace/a');
    await tick();
    expect(shell.callsOf('assistant_send_message')).toEqual([
      { sessionId: 's1', message: 'Carry on with the report', connectionId: 'c1', images: [] },
    ]);
    expect(useAssistantStore.getState().sessions.s1.queuedMessageIds).toContain('m9');
    await go('/workspace/b');
    await tick();
    await go('/workspace/a');
    await tick(5000);
    expect(shell.callsOf('assistant_send_message')).toHaveLength(1);
    expect(sessionStorage.getItem('velk.pendingForkPrompts')).toBe('{}');
  });
});

describe('a workspace whose folder is gone', () => {
  it('says so in words, keeps the backend text under Details, and offers to remove it from the list', async () => {
    const raw = 'Failed to read /home/u/Velk/alpha/.velk/config.json: No such file or directory (os error 2)';
    shell.fail('workspace_get_snapshot', raw);
    await open('/workspace/a');
    const alert = screen.getAllByRole('alert').find((el) => el.textContent?.includes('folder is gone'))!;
    expect(alert.textContent).toContain('Could not read /home/u/Velk/alpha/.velk/config.json: it does not exist.');
    // The path is written once in the sentence; the whole text is behind Details.
    expect(alert.querySelector('details pre')?.textContent).toBe(raw);
    fireEvent.click(screen.getByRole('button', { name: 'Remove from list' }));
    expect(screen.getByRole('dialog').textContent).toContain('will be permanently deleted');
  });
});

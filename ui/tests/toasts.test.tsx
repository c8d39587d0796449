import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { MemoryRouter, Route, Routes, useLocation } from 'react-router';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { ApprovalToasts, TaskAttentionToasts } from '../src/layout/NotificationToasts';
import { pathGrantToast, permissionToast, shortenForToast, taskToast } from '../src/layout/toasts';
import { installFakeShell } from './fakeShell';

const shell = installFakeShell();

describe('toast records', () => {
  it('shortens past 80 characters to 79 and an ellipsis', () => {
    expect(shortenForToast('x'.repeat(80))).toBe('x'.repeat(80));
    expect(shortenForToast('y'.repeat(100))).toBe('y'.repeat(79) + '…');
  });

  it.each([
    ['a command', permissionToast({ requestId: 'r1', workspaceId: 'w', agentName: 'Builder', command: '  npm test  ' }),
      { id: 'perm:r1', title: 'Builder', badge: 'Approval', body: 'Needs approval to run `npm test`' }],
    ['an empty command and agent', permissionToast({ requestId: 'r1', workspaceId: 'w', agentName: '', command: null }),
      { title: 'Agent', body: 'Needs approval to run a shell command.' }],
    ['a long command', permissionToast({ requestId: 'r1', workspaceId: 'w', command: 'c'.repeat(100) }),
      { body: `Needs approval to run \`${'c'.repeat(79)}…\`` }],
    ['a path', pathGrantToast({ requestId: 'g1', workspaceId: 'w', agentName: null, requestedPath: ' /etc/hosts ' }),
      { id: 'path:g1', title: 'Agent', badge: 'Path access', body: 'Needs filesystem access to `/etc/hosts`' }],
    ['an empty path', pathGrantToast({ requestId: 'g1', workspaceId: 'w', requestedPath: '' }),
      { body: 'Needs filesystem access.' }],
    ['a bare task', taskToast({ taskId: 't1', workspaceId: 'w', updatedAt: 7 }),
      { id: 't1:7', title: 'Workspace task', status: 'blocked', text: 'Open the workspace to inspect the task.' }],
    ['a failed task', taskToast({ taskId: 't1', workspaceId: 'w', status: 'failed', summary: 's', error: 'e', updatedAt: 7 }),
      { status: 'failed', text: 'e' }],
    ['a task with a summary', taskToast({ taskId: 't1', workspaceId: 'w', summary: 'waiting on input', error: null }),
      { text: 'waiting on input' }],
  ])('from %s', (_name, toast, expected) => {
    expect(toast).toMatchObject(expected);
  });

  it('payloads without a workspace or request id make no toast', () => {
    expect(permissionToast({ requestId: 'r1', workspaceId: null })).toBeNull();
    expect(permissionToast({ requestId: null, workspaceId: 'w' })).toBeNull();
    expect(pathGrantToast({ requestId: 'g', workspaceId: null })).toBeNull();
    expect(taskToast({ taskId: 't', workspaceId: null })).toBeNull();
    expect(taskToast(null)).toBeNull();
  });
});

function Where() {
  return <span data-testid="where">{useLocation().pathname}</span>;
}

function mount(path: string) {
  return render(
    <MemoryRouter initialEntries={[path]}>
      <TaskAttentionToasts />
      <ApprovalToasts />
      <Routes>
        <Route path="*" element={<Where />} />
      </Routes>
    </MemoryRouter>,
  );
}

const cards = (label: string) => {
  const region = screen.queryByRole('region', { name: label });
  return region ? within(region).getAllByRole('status') : [];
};
const titles = (label: string) => cards(label).map((c) => c.querySelector('.toast-card__title')!.textContent);

const request = (requestId: string, workspaceId = 'other', agentName = requestId) => ({
  requestId, workspaceId, agentName, command: 'ls', segments: [],
});

describe('toast stacks', () => {
  beforeEach(async () => {
    shell.reset();
    vi.useFakeTimers();
  });
  afterEach(() => vi.useRealTimers());

  async function settle() {
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
  }

  it('an approval for the workspace on screen shows nothing; for another it shows for 15 s', async () => {
    mount('/workspace/here');
    await settle();
    act(() => shell.emit('permissions://request', request('r1', 'here')));
    expect(cards('Permission notifications')).toHaveLength(0);
    act(() => shell.emit('permissions://request', request('r2', 'other')));
    expect(titles('Permission notifications')).toEqual(['r2']);
    act(() => vi.advanceTimersByTime(14_999));
    expect(cards('Permission notifications')).toHaveLength(1);
    act(() => vi.advanceTimersByTime(1));
    expect(screen.queryByRole('region', { name: 'Permission notifications' })).toBeNull();
  });

  it('the same request id replaces its card and restarts its time', async () => {
    mount('/fleet');
    await settle();
    act(() => shell.emit('permissions://request', request('r1', 'w', 'first')));
    act(() => vi.advanceTimersByTime(10_000));
    act(() => shell.emit('permissions://request', request('r1', 'w', 'second')));
    expect(titles('Permission notifications')).toEqual(['second']);
    act(() => vi.advanceTimersByTime(10_000));
    expect(titles('Permission notifications')).toEqual(['second']);
    act(() => vi.advanceTimersByTime(5_000));
    expect(cards('Permission notifications')).toHaveLength(0);
  });

  it('keeps at most four cards, newest first, commands and paths together', async () => {
    mount('/fleet');
    await settle();
    act(() => {
      shell.emit('permissions://request', request('a'), request('b'), request('c'));
      shell.emit('path-grants://request', { requestId: 'd', workspaceId: 'w', agentName: 'd', requestedPath: '/x' });
      shell.emit('permissions://request', request('e'));
    });
    expect(titles('Permission notifications')).toEqual(['e', 'd', 'c', 'b']);
    // The pushed-out card's timer finds nothing to remove.
    act(() => vi.advanceTimersByTime(15_000));
    expect(cards('Permission notifications')).toHaveLength(0);
  });

  it('task cards: one per task, also for the workspace on screen, failure badge, 10 s', async () => {
    mount('/workspace/w');
    await settle();
    act(() => {
      shell.emit('workspace://task-attention', { taskId: 't1', workspaceId: 'w', title: 'Old', updatedAt: 1 });
      shell.emit('workspace://task-attention', { taskId: 't1', workspaceId: 'w', title: 'New', status: 'failed', error: 'boom', updatedAt: 2 });
      shell.emit('workspace://task-attention', { taskId: 't2', title: 'Nowhere' });
    });
    expect(titles('Workspace notifications')).toEqual(['New']);
    const [card] = cards('Workspace notifications');
    expect(card.querySelector('.toast-card__badge--failure')!.textContent).toBe('Failed');
    expect(card.querySelector('.toast-card__body')!.textContent).toBe('boom');
    act(() => vi.advanceTimersByTime(10_000));
    expect(cards('Workspace notifications')).toHaveLength(0);
  });

  it('open workspace navigates and dismisses; dismiss only dismisses', async () => {
    mount('/fleet');
    await settle();
    act(() => shell.emit('permissions://request', request('r1', 'w 1'), request('r2', 'w2')));
    const [first] = cards('Permission notifications');
    fireEvent.click(within(first).getByRole('button', { name: 'Dismiss notification' }));
    expect(titles('Permission notifications')).toEqual(['r1']);
    fireEvent.click(screen.getByRole('button', { name: 'Open workspace' }));
    expect(screen.getByTestId('where').textContent).toBe('/workspace/w%201');
    expect(cards('Permission notifications')).toHaveLength(0);
  });

  it('stops listening when unmounted', async () => {
    const view = mount('/fleet');
    await settle();
    expect(shell.listenerCount('permissions://request')).toBe(1);
    expect(shell.listenerCount('workspace://task-attention')).toBe(1);
    view.unmount();
    await settle();
    expect(shell.listenerCount('permissions://request')).toBe(0);
    expect(shell.listenerCount('path-grants://request')).toBe(0);
    expect(shell.listenerCount('workspace://task-attention')).toBe(0);
  });
});

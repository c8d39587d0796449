// The fleet layout and rail through the real router and the shell's bridge.
import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import type { WorkspaceListEntry } from '../src/api/types';
import { App } from '../src/App';
import { resetActiveRunsStore, useActiveRunsStore } from '../src/stores/activeRunsStore';
import { resetAssistantStore } from '../src/stores/assistantStore';
import { installFakeShell } from './fakeShell';

const shell = installFakeShell();

// A backend in memory: the list, create, star and delete act on it.
function fleetBackend(initial: WorkspaceListEntry[]) {
  let rows = initial.map((r) => ({ ...r }));
  let clock = 100;
  shell
    .answer('workspace_list', () => rows.map((r) => ({ ...r })))
    .answer('workspace_create', () => {
      const id = `new-${rows.length}`;
      rows.push({ id, title: 'New Workspace', updatedAt: (clock += 1) });
      return id;
    })
    .answer('workspace_set_starred', (args: Record<string, unknown>) => {
      rows = rows.map((r) => (r.id === args.workspaceId ? { ...r, starred: args.starred as boolean } : r));
      return null;
    })
    .answer('workspace_delete', (args: Record<string, unknown>) => {
      rows = rows.filter((r) => r.id !== args.workspaceId);
      return null;
    })
    .answer('workspace_get_snapshot', (args: Record<string, unknown>) => ({
      workspaceId: args.workspaceId,
      title: rows.find((r) => r.id === args.workspaceId)?.title ?? '',
      messages: [],
      runs: [],
    }))
    .answer('get_scheduler_paused', false)
    .answer('list_pending_permission_counts', {})
    .answer('list_pending_path_grant_counts', {});
  return { rows: () => rows };
}

const tick = (ms = 0) => act(() => vi.advanceTimersByTimeAsync(ms));

async function open(path: string) {
  window.history.replaceState(null, '', path);
  const view = render(<App />);
  await tick();
  await tick();
  return view;
}

const railRows = () =>
  Array.from(document.querySelectorAll('.rail-row')).map((row) => ({
    title: row.querySelector('.rail-row__title')?.textContent,
    group: row.closest('.rail-group')?.getAttribute('aria-label'),
  }));

const summary = () => screen.getByRole('status', { name: 'Fleet summary' }).textContent;

beforeEach(() => {
  vi.useFakeTimers();
  shell.reset();
  resetAssistantStore();
  resetActiveRunsStore();
  window.matchMedia = vi.fn().mockReturnValue({ matches: false, addEventListener() {} });
});

afterEach(() => {
  vi.useRealTimers();
});

describe('the fleet layout', () => {
  it('an empty fleet counts zero in the plural and invites a first workspace', async () => {
    fleetBackend([]);
    await open('/fleet');
    expect(summary()).toBe('0 workspaces · 0 periodic · 0 running · 0 need attention');
    const rail = screen.getByRole('navigation', { name: 'Workspaces' });
    expect(within(rail).getByText('0')).toBeTruthy();
    expect(within(rail).queryByLabelText('Filter workspaces by name')).toBeNull();
    expect(within(rail).getByText(/No workspaces yet\. Click/).textContent).toBe(
      'No workspaces yet. Click ＋ New to start.',
    );
    expect(screen.getByRole('heading', { name: 'No workspaces yet' })).toBeTruthy();
  });

  it('while the first list is on its way only the loading text shows', async () => {
    fleetBackend([]);
    window.history.replaceState(null, '', '/fleet');
    render(<App />);
    expect(screen.getByText('Loading workspaces…')).toBeTruthy();
    expect(screen.queryByText(/No workspaces yet/)).toBeNull();
    await tick();
    await tick();
    expect(screen.queryByText('Loading workspaces…')).toBeNull();
    expect(screen.getByText(/No workspaces yet\. Click/)).toBeTruthy();
  });

  it('creating lists the new workspace first and opens it; starring reorders; deleting asks first', async () => {
    const backend = fleetBackend([{ id: 'd', title: 'Default', updatedAt: 50 }]);
    await open('/fleet');
    expect(window.location.pathname).toBe('/workspace/d');
    expect(summary()).toBe('1 workspace · 0 periodic · 0 running · 0 need attention');

    fireEvent.click(screen.getByRole('button', { name: 'New workspace' }));
    await tick();
    expect(window.location.pathname).toBe('/workspace/new-1');
    expect(railRows()).toEqual([
      { title: 'New Workspace', group: 'Recent' },
      { title: 'Default', group: 'Recent' },
    ]);
    expect(document.querySelectorAll('.rail-group-heading')).toHaveLength(0);

    const defaultRow = screen.getByText('Default').closest('.rail-row') as HTMLElement;
    fireEvent.mouseOver(defaultRow);
    fireEvent.click(within(defaultRow).getByRole('button', { name: 'Star workspace' }));
    // Moved at once, before the backend answers.
    expect(railRows()[0]).toEqual({ title: 'Default', group: 'Starred' });
    await tick();
    expect(backend.rows().find((r) => r.id === 'd')?.starred).toBe(true);
    expect(Array.from(document.querySelectorAll('.rail-group-heading')).map((h) => h.textContent)).toEqual([
      'Starred',
      'Recent',
    ]);
    expect(window.location.pathname).toBe('/workspace/new-1');

    const newRow = document.querySelector('.rail-row.is-selected') as HTMLElement;
    fireEvent.click(within(newRow).getByRole('button', { name: 'More actions' }));
    fireEvent.click(screen.getByRole('menuitem', { name: 'Delete' }));
    const dialog = screen.getByRole('dialog', { name: 'Delete workspace?' });
    expect(dialog.textContent).toContain(
      'New Workspace will be permanently deleted, along with its agents, chat history, schedules, and artifacts. This cannot be undone.',
    );
    fireEvent.click(within(dialog).getByRole('button', { name: 'Cancel' }));
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(shell.callsOf('workspace_delete')).toHaveLength(0);

    fireEvent.click(within(newRow).getByRole('button', { name: 'More actions' }));
    fireEvent.click(screen.getByRole('menuitem', { name: 'Delete' }));
    fireEvent.click(screen.getByRole('button', { name: 'Delete workspace' }));
    await tick();
    await tick();
    expect(shell.callsOf('workspace_delete')).toEqual([{ workspaceId: 'new-1' }]);
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(railRows()).toEqual([{ title: 'Default', group: 'Starred' }]);
    // The open workspace went: the fleet index opens the one left.
    expect(window.location.pathname).toBe('/workspace/d');
  });

  it('a failed delete keeps the dialog open with the backend’s sentence', async () => {
    fleetBackend([{ id: 'a', title: '', updatedAt: 1 }]);
    shell.fail('workspace_delete', 'Workspace is busy.');
    await open('/fleet');
    const row = document.querySelector('.rail-row') as HTMLElement;
    fireEvent.click(within(row).getByRole('button', { name: 'More actions' }));
    fireEvent.click(screen.getByRole('menuitem', { name: 'Delete' }));
    expect(screen.getByRole('dialog').textContent).toContain('this workspace will be permanently deleted');
    fireEvent.click(screen.getByRole('button', { name: 'Delete workspace' }));
    await tick();
    expect(screen.getByRole('dialog')).toBeTruthy();
    expect(screen.getByRole('alert').textContent).toBe('Workspace is busy.');
  });

  it('a failed star goes back and shows why until the next good poll', async () => {
    fleetBackend([{ id: 'a', title: 'Alpha', updatedAt: 1 }]);
    shell.fail('workspace_set_starred', { code: 7 });
    await open('/workspace/a');
    fireEvent.click(screen.getByRole('button', { name: 'Star workspace' }));
    expect(screen.getByRole('button', { name: 'Unstar workspace' })).toBeTruthy();
    await tick();
    expect(screen.getByRole('button', { name: 'Star workspace' }).getAttribute('aria-pressed')).toBe('false');
    expect(screen.getByRole('alert').textContent).toBe('Failed to update star.');
    await tick(5000);
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('re-reads the list every 5 s, each answer replacing the rows, until it unmounts', async () => {
    let answer: WorkspaceListEntry[] = [{ id: 'a', title: 'Alpha', updatedAt: 1 }];
    fleetBackend([]);
    shell.answer('workspace_list', () => answer);
    await open('/workspace/a');
    const polls = () => shell.callsOf('workspace_list').length;
    const start = polls();
    answer = [{ id: 'b', title: 'Beta', updatedAt: 2 }];
    await tick(4999);
    expect(polls()).toBe(start);
    expect(railRows().map((r) => r.title)).toEqual(['Alpha']);
    await tick(1);
    expect(polls()).toBe(start + 1);
    expect(railRows().map((r) => r.title)).toEqual(['Beta']);
    await tick(5000);
    expect(polls()).toBe(start + 2);

    // The not-found page lies outside the fleet layout.
    act(() => {
      window.history.pushState(null, '', '/nowhere');
      window.dispatchEvent(new PopStateEvent('popstate'));
    });
    await tick();
    expect(screen.getByText('Page Not Found')).toBeTruthy();
    const after = polls();
    await tick(15000);
    expect(polls()).toBe(after);
    expect(document.documentElement.style.getPropertyValue('--fleet-rail-width')).toBe('');
  });

  it('approval events count per workspace; one without a workspace counts for nothing', async () => {
    fleetBackend([
      { id: 'a', title: 'Alpha', updatedAt: 2 },
      { id: 'b', title: 'Beta', updatedAt: 1, failedTaskCount: 1 },
    ]);
    shell.answer('list_pending_permission_counts', { b: 1 });
    await open('/workspace/a');
    // Beta's approval counts; its failed task alone would not (that counter reads attentionTaskCount).
    expect(summary()).toContain('1 need attention');
    const betaBadge = () => (screen.getByText('Beta').closest('.rail-row') as HTMLElement).querySelector('.rail-row__badge');
    expect(betaBadge()?.textContent).toBe('2');
    expect(document.querySelector('[data-workspace-id="b"] .status-dot')?.getAttribute('title')).toBe('Failed task');

    act(() => shell.emit('permissions://attention', { workspaceId: null, pendingCount: 4 }));
    expect(summary()).toContain('1 need attention');
    act(() => shell.emit('path-grants://attention', { workspaceId: 'a', pendingCount: 3 }));
    expect(summary()).toContain('2 need attention');
    expect(railRows()[0]).toEqual({ title: 'Alpha', group: 'Needs attention' });
    act(() => shell.emit('permissions://attention', { workspaceId: 'b', pendingCount: 0 }));
    act(() => shell.emit('path-grants://attention', { workspaceId: 'a', pendingCount: 0 }));
    expect(summary()).toContain('0 need attention');
    expect(betaBadge()?.textContent).toBe('1');
  });

  it('run now counts the workspace as running for 12 s', async () => {
    fleetBackend([{ id: 'a', title: 'Alpha', updatedAt: 1, scheduleEnabled: true }]);
    shell.answer('workspace_run_now', null);
    await open('/fleet');
    const row = document.querySelector('[data-workspace-id="a"]') as HTMLElement;
    fireEvent.click(within(row).getByRole('button', { name: 'Run now' }));
    await tick();
    expect(summary()).toContain('1 running');
    expect(within(row).getByRole('button', { name: 'Run now' }).getAttribute('title')).toBe('Already running');
    await tick(11_900);
    expect(summary()).toContain('1 running');
    await tick(200);
    expect(summary()).toContain('0 running');
    expect(useActiveRunsStore.getState().activeRunsByWorkspace).toEqual({});
  });

  it('dropping an artifact copies it to another workspace and never onto its own', async () => {
    fleetBackend([
      { id: 'a', title: 'Alpha', updatedAt: 2 },
      { id: 'b', title: 'Beta', updatedAt: 1 },
    ]);
    shell.answer('workspace_copy_path', null);
    await open('/workspace/a');
    const artifact = JSON.stringify({ workspaceId: 'a', path: 'out/report.md', kind: 'file', name: 'report.md' });
    const drag = (types: string[], data: string) => ({
      dataTransfer: { types, getData: () => data, dropEffect: 'none' },
    });
    const beta = document.querySelector('[data-workspace-id="b"]') as HTMLElement;
    const alpha = document.querySelector('[data-workspace-id="a"]') as HTMLElement;

    fireEvent.dragOver(beta, drag(['text/plain'], 'x'));
    expect(beta.classList.contains('is-drop-target')).toBe(false);
    fireEvent.dragOver(beta, drag(['application/x-velk-artifact'], artifact));
    expect(beta.classList.contains('is-drop-target')).toBe(true);
    fireEvent.drop(beta, drag(['application/x-velk-artifact'], '{broken'));
    expect(beta.classList.contains('is-drop-target')).toBe(false);
    expect(shell.callsOf('workspace_copy_path')).toHaveLength(0);

    fireEvent.drop(alpha, drag(['application/x-velk-artifact'], artifact));
    expect(screen.getByText('That artifact is already in this workspace.')).toBeTruthy();
    expect(shell.callsOf('workspace_copy_path')).toHaveLength(0);

    fireEvent.drop(beta, drag(['application/x-velk-artifact'], artifact));
    await tick();
    expect(shell.callsOf('workspace_copy_path')).toEqual([
      { request: { sourceWorkspaceId: 'a', path: 'out/report.md', destWorkspaceId: 'b' } },
    ]);
    expect(screen.getByText('Copied “report.md” to Beta.')).toBeTruthy();
    await tick(3000);
    expect(screen.queryByText('Copied “report.md” to Beta.')).toBeNull();
  });

  it('a fleet of a thousand draws the rows near the view, and the buttons of the rows in use only', async () => {
    fleetBackend(Array.from({ length: 1000 }, (_, i) => ({ id: `w${i}`, title: `Workspace ${i}`, updatedAt: 1000 - i })));
    await open('/workspace/w0');
    const list = document.querySelector('.fleet-rail__list') as HTMLElement;
    const drawn = () => railRows().map((r) => r.title);
    const withButtons = () =>
      Array.from(document.querySelectorAll('.rail-row'))
        .filter((row) => row.querySelector('[aria-label="More actions"]'))
        .map((row) => row.getAttribute('data-workspace-id'));
    // The list keeps its full height: rows drawn and spacers for the rest.
    const height = () =>
      document.querySelectorAll('.rail-row').length * 44 +
      Array.from(document.querySelectorAll<HTMLElement>('.rail-gap')).reduce((sum, gap) => sum + parseFloat(gap.style.height), 0);
    expect(screen.getByRole('navigation', { name: 'Workspaces' }).querySelector('.fleet-rail__count')?.textContent).toBe('1000');
    expect(drawn().length).toBeLessThan(40);
    expect(drawn()[0]).toBe('Workspace 0');
    expect(height()).toBe(44_000);
    // At rest only the open workspace has its buttons.
    expect(withButtons()).toEqual(['w0']);
    const rowOf = (id: string) => document.querySelector(`[data-workspace-id="${id}"]`) as HTMLElement;
    fireEvent.mouseOver(rowOf('w3').querySelector('.rail-row__title') as HTMLElement);
    expect(withButtons()).toEqual(['w0', 'w3']);
    fireEvent.mouseOver(rowOf('w4'));
    expect(withButtons()).toEqual(['w0', 'w4']);
    act(() => rowOf('w5').focus());
    fireEvent.mouseLeave(list);
    expect(withButtons()).toEqual(['w0', 'w5']);
    // Tab goes from the row to its buttons.
    expect(within(rowOf('w5')).getByRole('button', { name: 'Star workspace' })).toBeTruthy();

    // Scrolled far down: the rows there are drawn, and the focused row with
    // its neighbours stays, so that Tab goes on from it, and so do the first
    // and last rows, for Tab into the list from above and Shift+Tab from
    // below.
    Object.defineProperty(list, 'clientHeight', { configurable: true, value: 600 });
    list.scrollTop = 700 * 44;
    fireEvent.scroll(list);
    expect(drawn()).toContain('Workspace 700');
    expect(drawn()).toContain('Workspace 713');
    expect(drawn()).not.toContain('Workspace 2');
    expect(drawn()).not.toContain('Workspace 100');
    expect(drawn().slice(0, 5)).toEqual(['Workspace 0', 'Workspace 1', 'Workspace 4', 'Workspace 5', 'Workspace 6']);
    expect(drawn().slice(-2)).toEqual(['Workspace 998', 'Workspace 999']);
    expect(document.activeElement).toBe(rowOf('w5'));
    expect(height()).toBe(44_000);

    // The menu of a row keeps it and its buttons while it is open.
    fireEvent.mouseOver(rowOf('w705'));
    fireEvent.click(within(rowOf('w705')).getByRole('button', { name: 'More actions' }));
    fireEvent.mouseLeave(list);
    expect(withButtons()).toContain('w705');
    expect(screen.getByRole('menu', { name: 'Actions for Workspace 705' })).toBeTruthy();
    fireEvent.keyDown(screen.getByRole('menu'), { key: 'Escape' });
    expect(document.activeElement?.getAttribute('aria-label')).toBe('More actions');

    // The filter finds any of them, drawn or not.
    fireEvent.change(screen.getByLabelText('Filter workspaces by name'), { target: { value: 'Workspace 999' } });
    list.scrollTop = 0;
    fireEvent.scroll(list);
    expect(drawn()).toEqual(['Workspace 999']);
    fireEvent.click(rowOf('w999'));
    expect(window.location.pathname).toBe('/workspace/w999');
  });

  it('the collapsed rail is remembered, ignores the filter and shows initials', async () => {
    fleetBackend([
      { id: 'a', title: 'alpha', updatedAt: 2 },
      { id: 'b', title: 'Beta', updatedAt: 1 },
    ]);
    const view = await open('/workspace/a');
    fireEvent.change(screen.getByLabelText('Filter workspaces by name'), { target: { value: 'bet' } });
    expect(railRows().map((r) => r.title)).toEqual(['Beta']);
    fireEvent.click(screen.getByRole('button', { name: 'Collapse sidebar' }));
    expect(localStorage.getItem('fleet.rail.collapsed')).toBe('1');
    expect(Array.from(document.querySelectorAll('.rail-row__initial')).map((e) => e.textContent)).toEqual(['A', 'B']);
    expect(document.documentElement.style.getPropertyValue('--fleet-rail-width')).toBe('52px');
    view.unmount();

    await open('/workspace/a');
    expect(screen.getByRole('button', { name: 'Expand sidebar' })).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Expand sidebar' }));
    expect(localStorage.getItem('fleet.rail.collapsed')).toBe('0');
  });

  it('rows show their schedule line and unread dot, never the unread dot when selected', async () => {
    fleetBackend([
      { id: 'a', title: 'Alpha', updatedAt: 3, unread: true },
      { id: 'b', title: 'Beta', updatedAt: 2, unread: true, scheduleEnabled: true, schedulePaused: true,
        scheduleKind: { type: 'cron', expression: '0 9 * * *', timezone: 'UTC' } },
      { id: 'c', title: 'Gamma', updatedAt: 1, scheduleEnabled: true },
    ]);
    await open('/workspace/a');
    const rowOf = (id: string) => document.querySelector(`[data-workspace-id="${id}"]`) as HTMLElement;
    expect(within(rowOf('a')).queryByLabelText('Unread activity')).toBeNull();
    expect(within(rowOf('b')).getByLabelText('Unread activity')).toBeTruthy();
    expect(rowOf('a').querySelector('.rail-row__schedule')).toBeNull();
    expect(within(rowOf('a')).queryByRole('button', { name: 'Run now' })).toBeNull();
    expect(rowOf('b').querySelector('.rail-row__schedule')?.textContent).toBe('Paused · cron: 0 9 * * *');
    fireEvent.mouseOver(rowOf('b'));
    expect(within(rowOf('b')).getByRole('button', { name: 'Resume schedule' })).toBeTruthy();
    expect(rowOf('c').querySelector('.rail-row__schedule')?.textContent).toBe('Scheduled');
    expect(summary()).toContain('2 periodic');
  });

  it('pause all flips at once and goes back when the backend refuses', async () => {
    fleetBackend([{ id: 'a', title: 'Alpha', updatedAt: 1 }]);
    shell.fail('set_scheduler_paused', 'Scheduler is not available yet.');
    await open('/workspace/a');
    fireEvent.click(screen.getByRole('button', { name: 'Pause all scheduled runs' }));
    expect(screen.getByText('Paused')).toBeTruthy();
    await tick();
    expect(screen.queryByText('Paused')).toBeNull();
    expect(screen.getByRole('button', { name: 'Pause all scheduled runs' })).toBeTruthy();
    expect(screen.getByRole('alert').textContent).toBe('Scheduler is not available yet.');
  });

  it('the composer’s /fork forks with its prompt and leaves it for the new page', async () => {
    fleetBackend([{ id: 'a', title: 'Alpha', updatedAt: 1 }]);
    shell.answer('workspace_fork', 'f1').answer('workspace_get_or_create_session', {
      session: { id: 's1' },
      providerConnectionId: null,
    });
    await open('/workspace/a');
    act(() => {
      window.dispatchEvent(
        new CustomEvent('velk-workspace-ui-command', { detail: { action: 'fork', workspaceId: 'a', prompt: '  go on ' } }),
      );
    });
    expect(screen.getByRole('alertdialog', { name: 'Forking workspace…' })).toBeTruthy();
    await tick();
    await tick();
    expect(shell.callsOf('workspace_fork')).toEqual([{ request: { workspaceId: 'a', prompt: 'go on', title: null } }]);
    expect(window.location.pathname).toBe('/workspace/f1');
    expect(screen.queryByRole('alertdialog')).toBeNull();
    // The new page takes the prompt; without a connection it says so, once.
    expect(screen.getByRole('alert').textContent).toBe(
      'Add an enabled assistant provider connection before sending the fork prompt.',
    );
    expect(sessionStorage.getItem('velk.pendingForkPrompts')).toBe('{}');
  });
});

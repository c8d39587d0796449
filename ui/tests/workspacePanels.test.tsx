// The workspace drawer's panels, the attention banner and the file preview,
// on the shell's real bridge with a scripted backend.
import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';

import type { WorkspaceFileEntry, WorkspaceSnapshot, WorkspaceTask } from '../src/api/types';
import { App } from '../src/App';
import { resetActiveRunsStore } from '../src/stores/activeRunsStore';
import { resetAssistantStore } from '../src/stores/assistantStore';
import { ARTIFACT_DRAG_TYPE } from '../src/fleet/fleetModel';
import { ArtifactTree } from '../src/workspace/ArtifactTree';
import {
  fileKindOf,
  inlineCssUrls,
  inlineWorkspaceAssets,
  previewLanguageForPath,
  resolveWorkspaceHref,
  withPreviewPolicy,
  workspaceAssetReader,
} from '../src/workspace/previewModel';
import { formatDateTime, formatRelativeTime } from '../src/workspace/workspaceFormat';
import { WorkspaceFilePreviewPanel } from '../src/workspace/WorkspaceFilePreviewPanel';
import { TaskActivity } from '../src/workspace/WorkspaceTasks';
import { answerWorkspacePage, installFakeShell } from './fakeShell';

const shell = installFakeShell();
const tick = (ms = 0) => act(() => vi.advanceTimersByTimeAsync(ms));
const b64 = (text: string) => btoa(unescape(encodeURIComponent(text)));

// Files of a workspace as the backend reads them.
let files: Record<string, string>;
function serveFiles() {
  const request = (args: Record<string, unknown>) => args.request as { path: string };
  shell
    .answer('workspace_read_file', (args: Record<string, unknown>) => {
      const { path } = request(args);
      if (!(path in files)) return Promise.reject('File not found');
      return { path, viewer: '', content: files[path] };
    })
    .answer('workspace_read_file_base64', (args: Record<string, unknown>) => {
      const { path } = request(args);
      if (!(path in files)) return Promise.reject('File not found');
      const mime = path.endsWith('.png') ? 'image/png' : path.endsWith('.css') ? 'text/css' : 'text/plain';
      return { path, mime, base64: b64(files[path]) };
    });
}

// The highlighter chunk holds every grammar: loaded once here, not inside
// the first test that shows code.
beforeAll(async () => {
  await import('../src/markdown/highlighter');
}, 60_000);

beforeEach(() => {
  vi.useFakeTimers();
  shell.reset();
  files = {};
  serveFiles();
});

afterEach(() => {
  vi.useRealTimers();
});

describe('texts and paths', () => {
  it.each([
    [59_000, '59s ago'],
    [61 * 60_000, '1h ago'],
    [3 * 86_400_000, '3d ago'],
    [null, 'Never'],
  ])('a task updated %s ms ago reads %s', (ago, text) => {
    const now = 10_000_000_000;
    expect(formatRelativeTime(ago === null ? null : now - ago, now)).toBe(text);
  });

  it.each([
    ['Makefile', 'makefile'],
    ['src/.env', null],
    ['archive.tar.gz', null],
    ['ui/App.TSX', 'tsx'],
    ['Dockerfile', 'docker'],
    ['.gitignore', 'bash'],
    ['notes/constructor', null],
  ])('%s is highlighted as %s', (path, language) => {
    expect(previewLanguageForPath(path)).toBe(language);
  });

  it.each([
    ['docs/guide/index.md', '../img/a.png?x=1', 'docs/img/a.png'],
    ['docs/guide/index.md', '/README.md', 'README.md'],
    ['a/b.md', '../../../x', 'x'],
    ['a/b.md', '#top', ''],
  ])('from %s, %s is %s', (current, href, path) => {
    expect(resolveWorkspaceHref(current, href)).toBe(path);
  });

  it('decides the kind on the viewer first, then the path in any case', () => {
    expect(fileKindOf('', 'README.MD')).toBe('markdown');
    expect(fileKindOf('html', 'page.txt')).toBe('html');
    expect(fileKindOf('text', 'data.JSON')).toBe('json');
    expect(fileKindOf('text', 'main.cpp')).toBe('source');
  });
});

// ---- the page: roster, tasks and banner

const task = (over: Partial<WorkspaceTask>): WorkspaceTask => ({
  id: 't1',
  title: 'Collect sources',
  status: 'completed',
  assignedAgentDisplayName: 'Researcher',
  updatedAt: Date.now() - 5000,
  ...over,
});

let snapshot: Partial<WorkspaceSnapshot>;

async function openPage(id = 'w1') {
  answerWorkspacePage(shell, { id, title: 'Research' }, () => snapshot);
  resetAssistantStore();
  resetActiveRunsStore();
  window.matchMedia = vi.fn().mockReturnValue({ matches: false, addEventListener() {} });
  window.history.replaceState(null, '', `/workspace/${id}`);
  render(<App />);
  await tick();
  await tick();
}

describe('roster, tasks and the attention banner on the page', () => {
  it('a blocked task raises the banner; Mark reviewed acknowledges it and the banner goes', async () => {
    snapshot = {
      tasks: [
        task({ id: 'b', title: 'Draft report', status: 'blocked', error: 'Needs the API key', sessionId: 'ts1' }),
        task({ id: 'f', title: 'Fetch data', status: 'failed', error: 'Timed out' }),
        task({ id: 'r', title: 'Answered', status: 'blocked', userResponseAt: 5 }),
      ],
    };
    shell.answer('workspace_acknowledge_task', (args: Record<string, unknown>) => {
      const { taskId } = args.request as { taskId: string };
      snapshot.tasks = snapshot.tasks!.map((t) => (t.id === taskId ? { ...t, attentionAcknowledgedAt: 9 } : t));
      return null;
    });
    await openPage();
    const banner = screen.getByRole('region', { name: 'Workspace attention' });
    expect(banner.textContent).toContain('2 tasks need attention');
    expect(banner.textContent).toContain('Draft report');
    expect(banner.textContent).toContain('Needs the API key');

    fireEvent.click(screen.getByRole('button', { name: /tasks/ }));
    const activity = screen.getByRole('region', { name: 'Workspace task activity' });
    expect(activity.textContent).toContain('3 recent');
    const card = (title: string) => within(activity).getByText(title).closest('li') as HTMLElement;
    // Answered by the user: nothing to review. Failed without a session: no log.
    expect(within(card('Answered')).queryByRole('button', { name: 'Mark reviewed' })).toBeNull();
    expect(within(card('Fetch data')).getByRole('button', { name: 'Mark reviewed' })).toBeTruthy();
    expect(within(card('Fetch data')).queryByRole('button', { name: 'View log' })).toBeNull();

    fireEvent.click(within(card('Draft report')).getByRole('button', { name: 'Mark reviewed' }));
    await tick();
    expect(shell.callsOf('workspace_acknowledge_task')).toEqual([{ request: { workspaceId: 'w1', taskId: 'b' } }]);
    expect(screen.getByRole('region', { name: 'Workspace attention' }).textContent).toContain('1 task need attention');

    fireEvent.click(within(card('Fetch data')).getByRole('button', { name: 'Mark reviewed' }));
    await tick();
    expect(screen.queryByRole('region', { name: 'Workspace attention' })).toBeNull();
  });

  it('View log opens the task transcript beside the drawer and closes a preview', async () => {
    snapshot = { tasks: [task({ sessionId: 'ts1' })], memories: [{ path: 'memory/notes.md', name: 'notes.md', viewer: 'markdown' }] };
    files['memory/notes.md'] = '# Notes';
    shell
      .answer('assistant_get_session', { id: 'ts1', title: 'Collect sources' })
      .answer('assistant_load_session_messages_page', { messages: [], toolCalls: [], nextCursor: null, hasMore: false, totalCount: 0 })
      .answer('assistant_list_runs', []);
    await openPage();
    fireEvent.click(screen.getByRole('button', { name: /memories/ }));
    fireEvent.click(screen.getByRole('button', { name: /notes\.md/ }));
    await tick();
    expect(screen.getByRole('region', { name: 'Memory: notes.md' })).toBeTruthy();

    fireEvent.click(screen.getByRole('button', { name: /tasks/ }));
    expect(screen.queryByRole('region', { name: 'Memory: notes.md' })).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'View log' }));
    await tick();
    expect(shell.callsOf('assistant_get_session')).toEqual([{ sessionId: 'ts1' }]);
    expect(screen.getByRole('complementary', { name: 'tasks drawer' })).toBeTruthy();
  });

  it('the roster puts Main first; Edit and + Add Agent open the settings; a removal disables every button', async () => {
    snapshot = {
      assignedAgents: [
        { id: 'h', displayName: 'Helper', agentDescription: 'Finds papers', isDefault: false },
        { id: 'm', displayName: 'Manager', isDefault: true },
      ],
    };
    let finish: (v: unknown) => void = () => {};
    shell.answer('workspace_delete_agent', () => new Promise((_, fail) => (finish = fail)));
    await openPage();
    fireEvent.click(screen.getByRole('button', { name: /agents/ }));
    const roster = screen.getByRole('region', { name: 'Workspace agents' });
    expect(roster.textContent).toMatch(/^Main.*Helper.*Finds papers/);
    expect(within(roster).getAllByRole('button', { name: 'Remove' })).toHaveLength(1);

    // The settings open on the agent edited, or on a new one.
    const openSection = () =>
      within(screen.getByRole('dialog', { name: 'Research — Settings' })).getByRole('button', { current: 'page' }).textContent;
    fireEvent.click(within(roster).getAllByRole('button', { name: 'Edit' })[1]);
    expect(openSection()).toContain('Helper');
    fireEvent.click(screen.getByRole('button', { name: 'Close settings' }));
    await tick();

    fireEvent.click(within(roster).getByRole('button', { name: 'Remove' }));
    await tick();
    const buttons = [...within(roster).getAllByRole('button'), screen.getByRole('button', { name: '+ Add Agent' })];
    expect(buttons.every((b) => (b as HTMLButtonElement).disabled)).toBe(true);
    finish('Agent is in use');
    await tick();
    expect(within(roster).getByRole('alert').textContent).toBe('Failed to delete workspace agent: Agent is in use');
    fireEvent.click(screen.getByRole('button', { name: '+ Add Agent' }));
    expect(openSection()).toContain('+ Add agent');
  });

  it('in the generic workspace the roster has no buttons, hides when empty, and there is no + Add Agent', async () => {
    snapshot = { assignedAgents: [] };
    await openPage('default');
    fireEvent.click(screen.getByRole('button', { name: /agents/ }));
    expect(screen.queryByRole('region', { name: 'Workspace agents' })).toBeNull();
    expect(screen.queryByRole('button', { name: '+ Add Agent' })).toBeNull();
  });

  it('a second Mark reviewed while the first is pending does nothing', async () => {
    let done: (v: unknown) => void = () => {};
    shell.answer('workspace_acknowledge_task', () => new Promise((ok) => (done = ok)));
    const tasks = [task({ id: 'a', status: 'failed' }), task({ id: 'b', title: 'Other', status: 'blocked' })];
    const changed = vi.fn();
    render(<TaskActivity workspaceId="w1" tasks={tasks} onChanged={changed} onViewTask={() => {}} />);
    const [first, second] = screen.getAllByRole('button', { name: 'Mark reviewed' });
    fireEvent.click(first);
    fireEvent.click(second);
    await tick();
    expect(shell.callsOf('workspace_acknowledge_task')).toHaveLength(1);
    done(null);
    await tick();
    expect(changed).toHaveBeenCalledTimes(1);
  });
});

// ---- artifacts

describe('artifacts', () => {
  it('Add files imports what the dialog chose and refreshes; a cancelled dialog imports nothing', async () => {
    snapshot = { artifactCount: 0 };
    const picks: unknown[] = [['/tmp/a.txt', 7, '/tmp/b.txt'], null];
    shell.answer('plugin:dialog|open', () => picks.shift()).answer('workspace_import_files', null);
    await openPage();
    fireEvent.click(screen.getByRole('button', { name: /artifacts/ }));
    const before = shell.callsOf('workspace_get_snapshot').length;
    fireEvent.click(screen.getByRole('button', { name: 'Add files to the workspace' }));
    await tick();
    expect(shell.callsOf('plugin:dialog|open')[0]).toEqual({ options: { multiple: true, title: 'Add files to workspace' } });
    expect(shell.callsOf('workspace_import_files')).toEqual([
      { workspaceId: 'w1', sourcePaths: ['/tmp/a.txt', '/tmp/b.txt'], destRelPath: null },
    ]);
    expect(shell.callsOf('workspace_get_snapshot').length).toBeGreaterThan(before);

    fireEvent.click(screen.getByRole('button', { name: 'Add files to the workspace' }));
    await tick();
    expect(shell.callsOf('workspace_import_files')).toHaveLength(1);
  });

  it('the open actions name their target, and a failure shows in the page banner', async () => {
    snapshot = { artifactCount: 0 };
    shell.fail('open_workspace_path', { code: 1 });
    await openPage();
    fireEvent.click(screen.getByRole('button', { name: /artifacts/ }));
    fireEvent.click(screen.getByRole('button', { name: 'Open a terminal at the workspace folder' }));
    await tick();
    expect(shell.callsOf('open_workspace_path')).toEqual([{ workspaceId: 'w1', relPath: null, target: 'terminal' }]);
    expect(screen.getByRole('alert').textContent).toBe('Failed to open the workspace in the terminal.');
  });

  it('an entry the preview cannot show opens in the system application', async () => {
    snapshot = { artifactCount: 1 };
    shell
      .answer('workspace_list_dir', [{ path: 'photo.png', name: 'photo.png', kind: 'file', viewer: 'external' }])
      .answer('open_workspace_path', null);
    await openPage();
    fireEvent.click(screen.getByRole('button', { name: /artifacts/ }));
    await tick();
    fireEvent.click(screen.getByTitle('photo.png'));
    await tick();
    expect(shell.callsOf('open_workspace_path')).toEqual([{ workspaceId: 'w1', relPath: 'photo.png', target: 'system' }]);
    expect(screen.queryByRole('region', { name: /Artifact:/ })).toBeNull();
  });

  type Dir = { path: string; name: string; kind: string; childCount?: number };
  function tree(listings: Record<string, Dir[]>, props: Partial<Parameters<typeof ArtifactTree>[0]> = {}) {
    shell.answer('workspace_list_dir', (args: Record<string, unknown>) => {
      const path = (args.request as { path: string | null }).path ?? '';
      return listings[path] ?? [];
    });
    return render(
      <ArtifactTree
        workspaceId="w1"
        totalCount={10}
        totalCountCapped={false}
        latestModifiedAt={0}
        onSelect={() => {}}
        onDeleted={() => {}}
        onMoved={() => {}}
        {...props}
      />,
    );
  }
  const listed = () => shell.callsOf('workspace_list_dir').map((c) => (c.request as { path: string | null }).path);

  it('a root holding one folder opens with it expanded; a big folder counts 1,000+', async () => {
    tree({ '': [{ path: 'out', name: 'out', kind: 'directory', childCount: 2 }], out: [{ path: 'out/big', name: 'big', kind: 'directory', childCount: 1000 }] });
    await tick();
    await tick();
    expect(listed()).toEqual([null, 'out']);
    expect(screen.getByTitle('out').getAttribute('aria-expanded')).toBe('true');
    expect(screen.getByTitle('out/big').textContent).toContain('1,000+');
  });

  it('a row is named by its entry alone; its count or date is its description', async () => {
    const at = Date.UTC(2026, 11, 17, 0, 24);
    tree({
      '': [
        { path: 'data.json', name: 'data.json', kind: 'file', updatedAt: at },
        { path: 'out', name: 'out', kind: 'directory', childCount: 2 },
        { path: 'one', name: 'one', kind: 'directory', childCount: 1 },
        { path: 'new.txt', name: 'new.txt', kind: 'file' },
      ] as Dir[],
    });
    await tick();
    await tick();
    const file = screen.getByRole('button', { name: 'data.json' });
    expect(document.getElementById(file.getAttribute('aria-describedby')!)!.textContent).toBe(formatDateTime(at));
    expect(screen.getByRole('button', { name: 'out', description: '2 items' })).toBeTruthy();
    expect(screen.getByRole('button', { name: 'one', description: '1 item' })).toBeTruthy();
    expect(screen.getByRole('button', { name: 'new.txt' }).hasAttribute('aria-describedby')).toBe(false);
  });

  it('deleting an expanded folder takes two clicks, forgets it and re-reads its parent only', async () => {
    const listings: Record<string, Dir[]> = {
      '': [
        { path: 'a', name: 'a', kind: 'directory' },
        { path: 'b.txt', name: 'b.txt', kind: 'file' },
      ],
      a: [{ path: 'a/c', name: 'c', kind: 'directory' }],
      'a/c': [],
    };
    const deleted = vi.fn();
    shell.answer('workspace_delete_path', () => {
      listings[''] = listings[''].filter((e) => e.path !== 'a');
      return null;
    });
    tree(listings, { onDeleted: deleted });
    await tick();
    fireEvent.click(screen.getByTitle('a'));
    await tick();
    fireEvent.click(screen.getByTitle('a/c'));
    await tick();
    const del = screen.getByRole('button', { name: 'Delete a' });
    fireEvent.click(del);
    expect(del.getAttribute('title')).toBe('Click again to delete “a” and everything inside it');
    // The arm lapses after 3 s: the next click only arms again.
    await tick(3100);
    fireEvent.click(screen.getByRole('button', { name: 'Delete a' }));
    expect(shell.callsOf('workspace_delete_path')).toHaveLength(0);
    fireEvent.click(screen.getByRole('button', { name: 'Click again to delete a' }));
    await tick();
    expect(shell.callsOf('workspace_delete_path')).toEqual([{ request: { workspaceId: 'w1', path: 'a' } }]);
    expect(deleted).toHaveBeenCalledWith('a');
    expect(screen.queryByTitle('a')).toBeNull();
    shell.calls = [];
    await tick(5000);
    expect(listed()).toEqual([null]);
  });

  it('search shows Searching… at once and the results 250 ms after the last key', async () => {
    shell.answer('workspace_search_artifacts', [{ path: 'notes/plan.md', relativePath: 'notes/plan.md', name: 'plan.md', viewer: 'markdown' }]);
    tree({ '': [{ path: 'x.txt', name: 'x.txt', kind: 'file' }] });
    await tick();
    const field = screen.getByLabelText('Search artifacts');
    expect(field.getAttribute('placeholder')).toBe('Search artifacts (10)');
    fireEvent.change(field, { target: { value: 'pl' } });
    expect(screen.getByText('Searching…')).toBeTruthy();
    await tick(200);
    fireEvent.change(field, { target: { value: 'plan ' } });
    await tick(200);
    expect(shell.callsOf('workspace_search_artifacts')).toHaveLength(0);
    await tick(60);
    expect(shell.callsOf('workspace_search_artifacts')).toEqual([{ request: { workspaceId: 'w1', query: 'plan' } }]);
    expect(screen.getByText('plan.md')).toBeTruthy();
    fireEvent.change(field, { target: { value: '' } });
    expect(screen.getByTitle('x.txt')).toBeTruthy();
  });

  it('drag and drop moves into other folders only; a folder resting under the pointer for 2 s opens', async () => {
    shell.answer('workspace_move_path', null);
    tree({
      '': [
        { path: 'a', name: 'a', kind: 'directory' },
        { path: 'z', name: 'z', kind: 'directory' },
      ],
      a: [{ path: 'a/b', name: 'b', kind: 'directory' }],
      z: [],
    });
    await tick();
    fireEvent.click(screen.getByTitle('a'));
    await tick();
    const store: Record<string, string> = {};
    const dataTransfer = {
      setData: (t: string, v: string) => (store[t] = v),
      getData: (t: string) => store[t] ?? '',
      setDragImage: () => {},
      effectAllowed: '',
      dropEffect: '',
    };
    const row = (title: string) => screen.getByTitle(title).parentElement as HTMLElement;
    fireEvent.dragStart(screen.getByTitle('a'), { dataTransfer });
    expect(JSON.parse(store[ARTIFACT_DRAG_TYPE])).toEqual({ workspaceId: 'w1', path: 'a', kind: 'directory', name: 'a' });
    // Into itself or its own child: refused, not highlighted.
    fireEvent.dragOver(row('a/b'), { dataTransfer });
    fireEvent.drop(row('a/b'), { dataTransfer });
    expect(row('a/b').className).not.toContain('is-drop-target');
    expect(shell.callsOf('workspace_move_path')).toHaveLength(0);

    fireEvent.dragOver(row('z'), { dataTransfer });
    expect(row('z').className).toContain('is-drop-target');
    await tick(2000);
    expect(screen.getByTitle('z').getAttribute('aria-expanded')).toBe('true');
    fireEvent.drop(row('z'), { dataTransfer });
    await tick();
    expect(shell.callsOf('workspace_move_path')).toEqual([{ request: { workspaceId: 'w1', path: 'a', destDirPath: 'z' } }]);
  });

  it('a drop whose data does not parse, or comes from another workspace, does nothing', async () => {
    tree({ '': [{ path: 'z', name: 'z', kind: 'directory' }] });
    await tick();
    const row = screen.getByTitle('z').parentElement as HTMLElement;
    for (const text of ['not json', JSON.stringify({ workspaceId: 'other', path: 'f.txt', kind: 'file', name: 'f.txt' })]) {
      fireEvent.drop(row, { dataTransfer: { getData: () => text } });
    }
    await tick();
    expect(shell.callsOf('workspace_move_path')).toHaveLength(0);
  });
});

// ---- the file preview

function preview(entry: Partial<WorkspaceFileEntry>, props: Partial<Parameters<typeof WorkspaceFilePreviewPanel>[0]> = {}) {
  const full = { path: 'f.txt', name: (entry.path ?? 'f.txt').split('/').pop(), viewer: '', ...entry } as WorkspaceFileEntry;
  return render(<WorkspaceFilePreviewPanel workspaceId="w1" kind="artifact" entry={full} onClose={() => {}} {...props} />);
}

describe('the file preview', () => {
  it('an empty file says so and offers no copy or download, but the editor', async () => {
    files['empty.txt'] = '';
    preview({ path: 'empty.txt' });
    await tick();
    expect(screen.getByText('This file is empty.')).toBeTruthy();
    expect((screen.getByRole('button', { name: 'Copy raw content' }) as HTMLButtonElement).disabled).toBe(true);
    expect((screen.getByRole('button', { name: 'Download file' }) as HTMLButtonElement).disabled).toBe(true);
    expect((screen.getByRole('button', { name: 'Open in editor' }) as HTMLButtonElement).disabled).toBe(false);
  });

  it('renders markdown, pretty-prints JSON and leaves invalid JSON as it is', async () => {
    files['README.MD'] = '# Title\n\nSome *text*';
    const view = preview({ path: 'README.MD' });
    await tick();
    expect(screen.getByRole('heading', { name: 'Title' })).toBeTruthy();
    view.unmount();

    files['data.json'] = '{"a":[1,2]}';
    const json = preview({ path: 'data.json' });
    await tick();
    await tick();
    expect(json.container.querySelector('.file-preview__body')!.textContent).toContain('"a": [');
    json.unmount();

    files['bad.json'] = '{"a":';
    preview({ path: 'bad.json' });
    await tick();
    expect(document.querySelector('.file-preview__body')!.textContent).toContain('{"a":');
  });

  it('a backend error on Open in editor replaces the content; a read error says so', async () => {
    files['main.py'] = 'print(1)';
    shell.fail('open_workspace_path', 'No terminal emulator found. Pick one in Settings → Applications.');
    preview({ path: 'main.py' });
    await tick();
    fireEvent.click(screen.getByRole('button', { name: 'Open in editor' }));
    await tick();
    expect(shell.callsOf('open_workspace_path')).toEqual([{ workspaceId: 'w1', relPath: 'main.py', target: 'editor' }]);
    expect(screen.getByRole('alert').textContent).toBe('No terminal emulator found. Pick one in Settings → Applications.');
    cleanup();
    preview({ path: 'gone.txt' });
    await tick();
    expect(screen.getByRole('alert').textContent).toBe('Failed to read file.');
  });

  it('download asks where with the file name and saves there; a cancel saves nothing', async () => {
    files['out/report.md'] = 'x';
    const answers: unknown[] = [null, '/home/u/report.md'];
    shell.answer('plugin:dialog|save', () => answers.shift()).answer('workspace_download_file', null);
    preview({ path: 'out/report.md', name: 'report.md' });
    await tick();
    for (let i = 0; i < 2; i++) {
      fireEvent.click(screen.getByRole('button', { name: 'Download file' }));
      await tick();
    }
    expect(shell.callsOf('plugin:dialog|save')[0]).toEqual({ options: { defaultPath: 'report.md' } });
    expect(shell.callsOf('workspace_download_file')).toEqual([
      { request: { workspaceId: 'w1', path: 'out/report.md', destination: '/home/u/report.md' } },
    ]);
  });

  it('delete takes two clicks within 3 s', async () => {
    files['f.txt'] = 'x';
    const onDelete = vi.fn();
    preview({ path: 'f.txt' }, { onDelete });
    await tick();
    fireEvent.click(screen.getByRole('button', { name: 'Delete file' }));
    await tick(3100);
    fireEvent.click(screen.getByRole('button', { name: 'Delete file' }));
    expect(onDelete).not.toHaveBeenCalled();
    fireEvent.click(screen.getByRole('button', { name: 'Click again to delete' }));
    expect(onDelete).toHaveBeenCalledTimes(1);
  });

  it('HTML runs in a frame with scripts only, under a policy that blocks the network, with its assets inlined', async () => {
    files['site/index.html'] =
      '<html><head><link rel="stylesheet" href="style.css"></head><body>' +
      '<img src="img/logo.png"><img src="/abs.png"><img src="https://example.com/x.png">' +
      '<a href="report.html">r</a></body></html>';
    files['site/style.css'] = 'body { background: url(img/bg.png) }';
    files['site/img/logo.png'] = 'PNG';
    files['site/img/bg.png'] = 'BG';
    preview({ path: 'site/index.html' });
    await tick();
    await tick();
    const frame = screen.getByTitle('site/index.html preview') as HTMLIFrameElement;
    expect(frame.getAttribute('sandbox')).toBe('allow-scripts');
    expect(frame.getAttribute('referrerpolicy')).toBe('no-referrer');
    const doc = new DOMParser().parseFromString(frame.getAttribute('srcdoc')!, 'text/html');
    const policy = doc.head.firstElementChild!;
    expect(policy.getAttribute('http-equiv')).toBe('Content-Security-Policy');
    expect(policy.getAttribute('content')).toContain("default-src 'none'");
    expect(policy.getAttribute('content')).toContain("connect-src 'none'");
    expect(doc.querySelector('style')!.textContent).toContain(`url("data:image/png;base64,${b64('BG')}")`);
    const sources = [...doc.querySelectorAll('img')].map((i) => i.getAttribute('src'));
    expect(sources).toEqual([`data:image/png;base64,${b64('PNG')}`, '/abs.png', 'https://example.com/x.png']);

    // Source view, and back to Preview when another file opens.
    fireEvent.click(screen.getByRole('button', { name: 'Source' }));
    expect(screen.queryByTitle('site/index.html preview')).toBeNull();
  });

  it('the frame’s messages count only from its own window; external links need the user’s yes and a web address', async () => {
    files['page.html'] = '<p>hi</p>';
    const navigate = vi.fn();
    shell.answer('plugin:opener|open_url', null);
    preview({ path: 'page.html' }, { onNavigate: navigate });
    await tick();
    await tick();
    const frame = screen.getByTitle('page.html preview') as HTMLIFrameElement;
    const post = (data: unknown, source: Window | null) =>
      act(() => {
        window.dispatchEvent(new MessageEvent('message', { data, source }));
      });
    post({ type: 'velk-html-preview-open-artifact', href: 'report.html' }, window);
    post({ type: 'velk-html-preview-open-external', url: 'https://example.com/' }, window);
    expect(navigate).not.toHaveBeenCalled();
    expect(screen.queryByRole('dialog')).toBeNull();

    post({ type: 'velk-html-preview-open-artifact', href: 'docs/report.html#x' }, frame.contentWindow);
    expect(navigate).toHaveBeenCalledWith('docs/report.html');
    post({ type: 'velk-html-preview-open-external', url: 'file:///etc/passwd' }, frame.contentWindow);
    expect(screen.queryByRole('dialog')).toBeNull();
    post({ type: 'velk-html-preview-open-external', url: 'https://example.com/' }, frame.contentWindow);
    expect(screen.getByRole('dialog').textContent).toContain('https://example.com/');
    expect(shell.callsOf('plugin:opener|open_url')).toHaveLength(0);
    fireEvent.click(screen.getByRole('button', { name: 'Open link' }));
    await tick();
    expect(shell.callsOf('plugin:opener|open_url')).toEqual([{ url: 'https://example.com/' }]);
  });
});

describe('inlining', () => {
  it('never reads under a protected name, even through ..', async () => {
    files['.velk/secret.txt'] = 'secret';
    files['a/.git/config'] = 'x';
    const html =
      '<script src="../.velk/secret.txt"></script><script src="x/../.velk/secret.txt"></script><img src=".git/config">';
    const out = await inlineWorkspaceAssets(workspaceAssetReader('w1'), 'a/page.html', html);
    expect(shell.callsOf('workspace_read_file_base64')).toEqual([]);
    expect(out).not.toContain(b64('secret'));
  });

  it('resolves imports eight deep and leaves the ninth as written', async () => {
    for (let i = 1; i <= 9; i++) files[`s${i}.css`] = `@import "s${i + 1}.css"; .l${i} { background: url(p.png) }`;
    files['p.png'] = 'P';
    const css = await inlineCssUrls(workspaceAssetReader('w1'), '@import "s1.css";', '', 0);
    for (let i = 1; i <= 9; i++) expect(css).toContain(`.l${i}`);
    // The ninth sheet is inserted with its own references untouched.
    expect(css).toContain('@import "s10.css"; .l9 { background: url(p.png) }');
    expect(css).toContain('.l8 { background: url("data:');
  });

  it('bounds the stylesheet text one page pulls in', async () => {
    files['big.css'] = `/*${'x'.repeat(600)}*/`;
    const reader = workspaceAssetReader('w1', 1000);
    const css = await inlineCssUrls(reader, '@import "big.css"; @import "big.css";', '', 0);
    // The first import fits the budget; the second stays as written.
    expect(css.match(/x{600}/g)).toHaveLength(1);
    expect(css).toContain('@import "big.css";');
  });

  it('the policy comes before anything in the head', () => {
    const doc = new DOMParser().parseFromString(withPreviewPolicy('<script>x()</script><p>a</p>'), 'text/html');
    expect(doc.head.firstElementChild!.getAttribute('http-equiv')).toBe('Content-Security-Policy');
    expect(doc.head.children[1].tagName).toBe('SCRIPT');
  });
});

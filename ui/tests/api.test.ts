import { beforeEach, describe, expect, it, vi } from 'vitest';

import * as api from '../src/api/commands';
import { Channel, errorText, invoke, listen } from '../src/api/core';
import { Image, imageArg, openExternalUrl, Resource } from '../src/api/plugins';
import { terminalResize, terminalWrite } from '../src/api/terminal';
import { flush, installFakeShell } from './fakeShell';

const shell = installFakeShell();

beforeEach(() => shell.reset());

async function sent(call: () => Promise<unknown>): Promise<{ cmd: string; args: unknown }> {
  shell.reset();
  await call().catch(() => {});
  expect(shell.calls).toHaveLength(1);
  return shell.calls[0];
}

describe('argument shapes', () => {
  const cursor = { sessionId: 's', createdAt: 5, messageId: 'm' };
  const cases: [string, () => Promise<unknown>, string, unknown][] = [
    ['page defaults', () => api.assistantLoadSessionMessagesPage('s'), 'assistant_load_session_messages_page',
      { request: { sessionId: 's', before: null, limit: null, includeAncestors: true } }],
    ['page with cursor', () => api.assistantLoadSessionMessagesPage('s', cursor, 100, false),
      'assistant_load_session_messages_page',
      { request: { sessionId: 's', before: cursor, limit: 100, includeAncestors: false } }],
    ['send without images', () => api.assistantSendMessage('s', 'hi', 'c1'), 'assistant_send_message',
      { sessionId: 's', message: 'hi', connectionId: 'c1', images: [] }],
    ['list dir at the root', () => api.workspaceListDir('w', ''), 'workspace_list_dir',
      { request: { workspaceId: 'w', path: null } }],
    ['list dir below', () => api.workspaceListDir('w', 'docs'), 'workspace_list_dir',
      { request: { workspaceId: 'w', path: 'docs' } }],
    ['fork without prompt', () => api.workspaceFork('w', ''), 'workspace_fork',
      { request: { workspaceId: 'w', prompt: null, title: null } }],
    ['fork with prompt', () => api.workspaceFork('w', 'go'), 'workspace_fork',
      { request: { workspaceId: 'w', prompt: 'go', title: null } }],
    ['create is always untitled', () => api.workspaceCreate(), 'workspace_create', { title: null }],
    ['snapshot defaults', () => api.workspaceGetSnapshot(), 'workspace_get_snapshot',
      { workspaceId: 'default', options: null }],
    ['session binding default', () => api.workspaceGetOrCreateSession(), 'workspace_get_or_create_session',
      { workspaceId: 'default' }],
    ['store image without name', () => api.workspaceStoreImage('w', 'AAA', 'image/png'), 'workspace_store_image',
      { request: { workspaceId: 'w', dataBase64: 'AAA', mediaType: 'image/png', filename: null } }],
    ['import into the root', () => api.workspaceImportFiles('w', ['/tmp/a']), 'workspace_import_files',
      { workspaceId: 'w', sourcePaths: ['/tmp/a'], destRelPath: null }],
    ['session MCP default', () => api.workspaceUpdateSessionMcp('w', ['m1']), 'workspace_update_session_mcp',
      { request: { workspaceId: 'w', mcpServerIds: ['m1'], disabledMcpServerIds: [] } }],
    ['copy between workspaces', () => api.workspaceCopyPath('a', 'x.md', 'b'), 'workspace_copy_path',
      { request: { sourceWorkspaceId: 'a', path: 'x.md', destWorkspaceId: 'b' } }],
    ['open with the editor', () => api.openWorkspacePath('w', 'x.md', 'editor'), 'open_workspace_path',
      { workspaceId: 'w', relPath: 'x.md', target: 'editor' }],
    ['acknowledge task', () => api.workspaceAcknowledgeTask('w', 't'), 'workspace_acknowledge_task',
      { request: { workspaceId: 'w', taskId: 't' } }],
    ['skill source flag', () => api.skillSourceSetEnabled('s1', false), 'skill_source_set_enabled',
      { request: { id: 's1', enabled: false } }],
    ['no arguments', () => api.workspaceList(), 'workspace_list', {}],
    ['OAuth finish', () => api.finishMcpOauthLogin('l1'), 'finish_mcp_oauth_login', { loginId: 'l1' }],
  ];
  it.each(cases)('%s', async (_name, call, cmd, args) => {
    expect(await sent(call)).toEqual({ cmd, args });
  });
});

describe('failures', () => {
  it('pass the backend sentence through unchanged, or behind the wrapper prefix', async () => {
    shell.fail('workspace_delete', 'Workspace w1 has an active run. Cancel or wait for it to finish before deleting the workspace.');
    await expect(api.workspaceDelete('w1')).rejects.toBe(
      'Workspace w1 has an active run. Cancel or wait for it to finish before deleting the workspace.',
    );
    shell.fail('skill_source_refresh', 'git fetch failed');
    const error = await api.skillSourceRefresh('s1').catch((e: unknown) => e);
    expect(error).toBeInstanceOf(Error);
    expect((error as Error).message).toBe('Failed to refresh skill source: git fetch failed');
    expect(errorText(error, 'fallback')).toBe('Failed to refresh skill source: git fetch failed');
  });

  it('turn into the text a screen shows', () => {
    expect(errorText('Workspace name cannot be empty.', 'x')).toBe('Workspace name cannot be empty.');
    expect(errorText(new Error('boom'), 'x')).toBe('boom');
    expect(errorText({ code: 1 }, 'Failed to load workspaces.')).toBe('Failed to load workspaces.');
  });
});

describe('events and channels', () => {
  it('listen subscribes for any target and unlisten undoes it', async () => {
    const seen: unknown[] = [];
    const unlisten = await listen('permissions://request', (m) => seen.push(m.payload));
    const [call] = shell.callsOf('plugin:event|listen');
    expect(call).toMatchObject({ event: 'permissions://request', target: { kind: 'Any' } });
    expect(typeof call.handler).toBe('number');
    shell.emit('permissions://request', { n: 1 }, { n: 2 });
    expect(seen).toEqual([{ n: 1 }, { n: 2 }]);
    await unlisten();
    expect(shell.callsOf('plugin:event|unlisten')).toEqual([{ event: 'permissions://request', eventId: call.handler }]);
    shell.emit('permissions://request', { n: 3 });
    expect(seen).toHaveLength(2);
  });

  it('a channel travels as its reference and delivers in index order', async () => {
    const got: string[] = [];
    const channel = new Channel<string>((m) => got.push(m));
    shell.answer('terminal_open', 'term-1');
    await invoke('terminal_open', { workspaceId: 'w', cwd: null, cols: 80, rows: 24, onEvent: channel });
    expect(shell.callsOf('terminal_open')[0].onEvent).toEqual({ __velkChannel: channel.id });

    shell.channelBatch([{ c: channel.id, i: 0, m: 'a' }, { c: channel.id, i: 2, m: 'c' }]);
    expect(got).toEqual(['a']);
    // The end marker comes before the last message: the channel stays open for it.
    shell.channelBatch([{ c: channel.id, i: 3, end: true }]);
    shell.channelBatch([{ c: channel.id, i: 1, m: 'b' }]);
    expect(got).toEqual(['a', 'b', 'c']);
    shell.channelBatch([{ c: channel.id, i: 4, m: 'late' }]);
    expect(got).toEqual(['a', 'b', 'c']);
  });
});

describe('terminal writes', () => {
  it('go out one at a time per terminal, in order, with what was typed meanwhile as one write', async () => {
    const answers: Array<{ data: unknown; answer: (ok: boolean) => void }> = [];
    shell.answer('terminal_write', (args: Record<string, unknown>) => {
      return new Promise((resolve, reject) => {
        answers.push({ data: args.data, answer: (ok) => (ok ? resolve(null) : reject('Failed to write to terminal: closed')) });
      });
    });
    const settled: string[] = [];
    const write = (id: string, data: string) =>
      terminalWrite(id, data).then(
        () => settled.push(`${data}:ok`),
        (e) => settled.push(`${data}:${e}`),
      );
    const all = [write('t1', 'p'), write('t1', 'w'), write('t2', 'x'), write('t1', 'd'), write('t1', '\r')];
    await flush();
    // One call in flight per terminal; the other terminal is not held up.
    expect(shell.callsOf('terminal_write')).toEqual([
      { sessionId: 't1', data: 'p' },
      { sessionId: 't2', data: 'x' },
    ]);
    answers[0].answer(true);
    await flush();
    expect(shell.callsOf('terminal_write').at(-1)).toEqual({ sessionId: 't1', data: 'wd\r' });
    expect(settled).toEqual(['p:ok']);
    // A failed write fails every caller it carried, and the next one still goes.
    answers[2].answer(false);
    await flush();
    write('t1', 'q');
    await flush();
    expect(shell.callsOf('terminal_write').at(-1)).toEqual({ sessionId: 't1', data: 'q' });
    answers[1].answer(true);
    answers[3].answer(true);
    await Promise.all(all);
    await flush();
    expect(settled).toEqual([
      'p:ok',
      'w:Failed to write to terminal: closed',
      'd:Failed to write to terminal: closed',
      '\r:Failed to write to terminal: closed',
      'x:ok',
      'q:ok',
    ]);
  });
});

describe('terminal resizes', () => {
  it('go out one at a time per terminal, and of those asked for meanwhile only the newest', async () => {
    const answers: Array<() => void> = [];
    shell.answer('terminal_resize', () => new Promise((resolve) => answers.push(() => resolve(null))));
    const all = [terminalResize('t1', 80, 24), terminalResize('t1', 90, 30), terminalResize('t1', 100, 40)];
    await flush();
    expect(shell.callsOf('terminal_resize')).toEqual([{ sessionId: 't1', cols: 80, rows: 24 }]);
    answers[0]();
    await Promise.all(all);
    await flush();
    expect(shell.callsOf('terminal_resize').at(-1)).toEqual({ sessionId: 't1', cols: 100, rows: 40 });
    answers[1]();
    await flush();
    expect(shell.callsOf('terminal_resize')).toHaveLength(2);
    // Nothing in flight: the next one goes at once.
    void terminalResize('t1', 120, 50);
    await flush();
    expect(shell.callsOf('terminal_resize').at(-1)).toEqual({ sessionId: 't1', cols: 120, rows: 50 });
  });
});

describe('plugins', () => {
  it('image arguments travel as null, text or resource id', () => {
    expect(imageArg(undefined)).toBeNull();
    expect(imageArg(null)).toBeNull();
    expect(imageArg('/tmp/a.png')).toBe('/tmp/a.png');
    expect(imageArg(new Image(7))).toBe(7);
    expect(imageArg(new Resource(3))).toBe(3);
    expect(imageArg({ raw: true })).toEqual({ raw: true });
  });

  it('image resources are made, read and closed by id', async () => {
    shell.answer('plugin:image|new', 9).answer('plugin:image|size', { width: 1, height: 1 });
    shell.answer('plugin:image|rgba', [1, 2, 3, 4]).answer('plugin:resources|close', null);
    const image = await Image.new(new Uint8Array([1, 2, 3, 4]), 1, 1);
    expect(shell.callsOf('plugin:image|new')).toEqual([{ rgba: [1, 2, 3, 4], width: 1, height: 1 }]);
    expect(await image.size()).toEqual({ width: 1, height: 1 });
    expect(Array.from(await image.rgba())).toEqual([1, 2, 3, 4]);
    await image.close();
    expect(shell.callsOf('plugin:resources|close')).toEqual([{ rid: 9 }]);
  });

  it('a refused URL opens in a new window of the web view', async () => {
    const open = vi.spyOn(window, 'open').mockReturnValue(null);
    shell.fail('plugin:opener|open_url', 'Not allowed by the scope');
    await openExternalUrl('file:///etc/passwd');
    expect(shell.callsOf('plugin:opener|open_url')).toEqual([{ url: 'file:///etc/passwd' }]);
    expect(open).toHaveBeenCalledWith('file:///etc/passwd', '_blank');
    shell.answer('plugin:opener|open_url', null);
    open.mockClear();
    await openExternalUrl('https://example.org');
    await flush();
    expect(open).not.toHaveBeenCalled();
  });
});

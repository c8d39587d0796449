// Tool calls as the transcript shows them: names, verbs and summaries of the
// built-in tools and of others, and the rows with their Output and Input.
import { act, fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';

import { setWaitingCommands } from '../src/approvals/waitingCommands';
import { mcpServerPrefix, namesByPrefix, resetMcpServerNames } from '../src/transcript/mcpServerNames';
import { ToolCallList } from '../src/transcript/ToolCallList';
import {
  describeToolCall,
  genericOutput,
  inputText,
  languageForPath,
  resultText,
  shortToolName,
  summarizeToolResult,
  type ToolUseView,
} from '../src/transcript/toolCallModel';
import { flush, installFakeShell } from './fakeShell';

const shell = installFakeShell();

describe('what a call reads as', () => {
  it.each([
    ['mcp__github__create_issue', 'create_issue'],
    ['mcp____only', 'only'],
    ['mcp__', 'mcp__'],
    ['mcp.linear.list_issues', 'list_issues'],
    ['mcp.a.b.c', 'b.c'],
    ['fs_read', 'fs_read'],
  ])('%s is shown as %s', (name, short) => {
    expect(shortToolName(name)).toBe(short);
  });

  it.each([
    ['bash_exec', { command: 'ls\n  -la' }, 'Bash', 'ls -la'],
    ['fs_request_grant', '{"path": "/etc"}', 'Request access', '/etc'],
    ['web_fetch', {}, 'Fetch', null],
    ['create_issue', { labels: ['x'], title: '  ', repo: 'velk', draft: true }, 'create_issue', 'velk'],
    ['', { n: 0 }, 'tool', '0'],
    ['search', 'not json', 'search', null],
  ])('%s with %j: %s %s', (name, params, verb, argument) => {
    expect(describeToolCall(name, params)).toEqual({ verb, argument });
  });

  it.each([
    ['bash_exec', { exitCode: 2 }, null, 'completed', { text: 'exit 2', tone: 'error' }],
    ['bash_exec', { exitCode: 0 }, null, 'completed', { text: 'exit 0', tone: 'neutral' }],
    ['bash_exec', null, 'killed', 'failed', { text: 'error', tone: 'error' }],
    ['bash_exec', null, null, 'failed', null],
    ['fs_write', null, null, 'pending', { text: 'written', tone: 'neutral' }],
    ['fs_read', { content: 'a\nb\n' }, null, 'completed', { text: '2 lines', tone: 'neutral' }],
    ['fs_read', '{"content": "one"}', null, 'completed', { text: '1 line', tone: 'neutral' }],
    ['fs_read', { content: '' }, null, 'completed', null],
    ['fs_list', { entries: [1] }, null, 'completed', { text: '1 entry', tone: 'neutral' }],
    ['fs_glob', { matches: 'x' }, null, 'completed', { text: '0 matches', tone: 'neutral' }],
    ['web_search', '{"results": [1, 2]}', null, 'completed', { text: '2 results', tone: 'neutral' }],
    ['ask_user', { answer: 'yes' }, null, 'completed', { text: 'answered', tone: 'neutral' }],
    ['web_fetch', null, null, 'running', null],
    ['other', { text: 'x' }, null, 'failed', { text: 'error', tone: 'error' }],
  ])('%s %j %s %s sums up as %j', (name, result, error, status, summary) => {
    expect(summarizeToolResult(name, result, error as string | null, status as ToolUseView['status'])).toEqual(summary);
  });

  it('reads results and inputs that arrive as objects or text', () => {
    expect(resultText({ content: [{ type: 'text', text: 'a' }, { type: 'image' }, { type: 'text', text: 'b' }] })).toBe('a\n\nb');
    expect(resultText({ content: [], text: '  ' })).toBeNull();
    expect(resultText([{ type: 'text', text: 'x' }])).toBe('x');
    expect(genericOutput('[1, 2]')).toEqual({ kind: 'json', text: '[\n  1,\n  2\n]' });
    expect(genericOutput('[not json]')).toEqual({ kind: 'markdown', text: '[not json]' });
    expect(genericOutput({ a: 1 })).toEqual({ kind: 'json', text: '{\n  "a": 1\n}' });
    expect(genericOutput(7)).toEqual({ kind: 'text', text: '7' });
    expect(inputText({}, false)).toBeNull();
    expect(inputText({}, true)).toBe('{}');
    expect(inputText('{"a":1}', false)).toBe('{\n  "a": 1\n}');
    expect(inputText('{broken', false)).toBe('{broken');
  });

  it.each([
    ['src/a.TSX', 'tsx'],
    ['lib.rs?raw#L3', 'rust'],
    ['Makefile', ''],
    ['archive.', ''],
    ['x.unknown', ''],
    ['conf.d/app.yml', 'yaml'],
  ])('%s is highlighted as %j', (path, language) => {
    expect(languageForPath(path)).toBe(language);
  });
});

const call = (i: number, extra: Partial<ToolUseView> = {}): ToolUseView => ({
  toolCallId: `t${i}`,
  toolName: 'fs_write',
  arguments: { path: `f${i}.txt` },
  status: 'completed',
  ...extra,
});

describe('ToolCallList', () => {
  it('shows the last four calls behind a toggle that counts the earlier ones', () => {
    const five = render(<ToolCallList toolUses={[1, 2, 3, 4, 5].map((i) => call(i))} />);
    expect(screen.getByRole('button', { name: /Show 1 earlier call$/ })).toBeTruthy();
    expect(five.container.querySelectorAll('.tool-call')).toHaveLength(4);
    expect(screen.queryByText('f1.txt')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: /earlier call/ }));
    expect(five.container.querySelectorAll('.tool-call')).toHaveLength(5);
    expect(screen.getByRole('button', { name: /Hide earlier calls/ }).getAttribute('aria-expanded')).toBe('true');
    five.unmount();

    render(<ToolCallList toolUses={[1, 2, 3, 4, 5, 6].map((i) => call(i))} />);
    expect(screen.getByRole('button', { name: /Show 2 earlier calls$/ })).toBeTruthy();
  });

  it('names the server of an MCP tool, so that two servers offering the same tool read apart', async () => {
    resetMcpServerNames();
    shell.reset();
    shell.answer('get_mcp_servers', [
      { id: 'a1b2c3d4-0000-4000-8000-000000000001', name: 'Everything' },
      { id: 'e5f6a7b8-0000-4000-8000-000000000002', name: 'Second copy' },
    ]);
    const echo = (i: number, prefix: string) =>
      call(i, { toolName: 'echo', offeredName: `mcp__${prefix}__echo`, arguments: { message: 'hi' } });
    const view = render(<ToolCallList toolUses={[echo(1, 'a1b2c3d4'), echo(2, 'e5f6a7b8'), echo(3, 'velk'), call(4)]} />);
    await act(flush);
    const rows = [...view.container.querySelectorAll('.tool-call__row')];
    expect(rows.map((r) => r.getAttribute('aria-label'))).toEqual([
      'echo on Everything, hi',
      'echo on Second copy, hi',
      // Not a configured server (an agent CLI's own, say): no server named.
      'echo, hi',
      'Write, f4.txt, written',
    ]);
    expect(rows[0].querySelector('.tool-call__server')!.textContent).toBe('Everything');
    expect(shell.callsOf('get_mcp_servers')).toHaveLength(1);
    // A changed list is read again.
    shell.answer('get_mcp_servers', [{ id: 'a1b2c3d4-0000-4000-8000-000000000001', name: 'Renamed' }]);
    await act(async () => {
      window.dispatchEvent(new Event('mcp-servers-changed'));
      await flush();
    });
    expect(rows[0].querySelector('.tool-call__server')!.textContent).toBe('Renamed');
    expect(rows[1].querySelector('.tool-call__server')).toBeNull();
  });

  it.each([
    ['mcp__a1b2c3d4__echo', 'a1b2c3d4'],
    ['mcp__a1b2c3d4__deep__name', 'a1b2c3d4'],
    ['mcp__x_y__tool', null],
    ['mcp__a1b2__', null],
    ['fs_read', null],
  ])('the server prefix of %s is %j', (name, prefix) => {
    expect(mcpServerPrefix(name)).toBe(prefix);
  });

  it('names no server for a prefix two servers share, nor for records without a name', () => {
    const names = namesByPrefix([
      { id: 'aaaaaaaa-1', name: 'One' },
      { id: 'aaaaaaaa-2', name: 'Two' },
      { id: 'bbbbbbbb-1', name: '  ' },
      { id: 'cccccccc-1', name: ' Three ' },
      null,
      { name: 'No id' },
    ]);
    expect([...names]).toEqual([['cccccccc', 'Three']]);
    expect(namesByPrefix('not a list').size).toBe(0);
  });

  it('a running call without result says it is executing and has no Input tab without parameters', () => {
    render(<ToolCallList toolUses={[call(1, { toolName: 'web_fetch', arguments: {}, status: 'running' })]} />);
    const row = screen.getByRole('button', { name: /Fetch/ });
    expect(row.textContent).toContain('⚙');
    expect(row.textContent).toContain('running…');
    fireEvent.click(row);
    expect(screen.getByText('Executing…')).toBeTruthy();
    expect(screen.queryByRole('tab', { name: 'Input' })).toBeNull();
  });

  it('a running shell call whose command waits on a permission card says it waits for the user', () => {
    const owner = Symbol('cards');
    render(<ToolCallList toolUses={[call(1, { toolName: 'bash_exec', arguments: { command: 'make all' }, status: 'running' })]} />);
    const row = screen.getByRole('button', { name: /Bash/ });
    expect(row.textContent).toContain('running…');
    act(() => setWaitingCommands(owner, ['make all']));
    expect(row.textContent).toContain('waiting for you…');
    expect(row.textContent).not.toContain('⚙');
    act(() => setWaitingCommands(owner, null));
    expect(row.textContent).toContain('running…');
  });

  it('a failed shell call shows its error under Output and its parameters under Input', () => {
    render(
      <ToolCallList
        toolUses={[call(1, { toolName: 'bash_exec', arguments: { command: 'make' }, status: 'failed', error: 'Command timed out' })]}
      />,
    );
    const row = screen.getByRole('button', { name: /Bash/ });
    expect(row.textContent).toContain('✗');
    expect(row.querySelector('.tool-call__summary.is-error')?.textContent).toBe('error');
    fireEvent.click(row);
    expect(screen.getByText('$ make')).toBeTruthy();
    expect(screen.getByText('Command timed out').className).toContain('is-error');
    fireEvent.click(screen.getByRole('tab', { name: 'Input' }));
    expect(screen.getByRole('tabpanel').textContent).toContain('"command": "make"');
  });

  it('a shell call joins its streams, and a read file is shown as code of its language', () => {
    render(
      <ToolCallList
        toolUses={[
          call(1, { toolName: 'bash_exec', arguments: { command: 'ls' }, result: { exitCode: 0, stdout: 'a\nb\n\n', stderr: 'warn  ' } }),
          call(2, { toolName: 'fs_read', arguments: { path: 'src/main.py' }, result: '{"path": "src/main.py", "content": "print(1)\\n"}' }),
        ]}
      />,
    );
    fireEvent.click(screen.getByRole('button', { name: /Bash/ }));
    expect(document.querySelector('.tool-output__terminal')?.textContent).toBe('a\nb\nwarn');
    fireEvent.click(screen.getByRole('button', { name: /Read/ }));
    expect(document.querySelector('code.language-python')?.textContent).toBe('print(1)');
  });

  it('an answered question marks the chosen options', () => {
    render(
      <ToolCallList
        toolUses={[
          call(1, {
            toolName: 'ask_user',
            arguments: { question: 'Which?', options: [{ label: 'A' }, { label: 'B', description: 'second' }], multiSelect: true },
            result: { answer: 'B', selectedOptionIndexes: [1, 'x'] },
          }),
        ]}
      />,
    );
    fireEvent.click(screen.getByRole('button', { name: /Ask/ }));
    const options = [...document.querySelectorAll('.tool-ask__options li')].map((li) => li.textContent);
    expect(options).toEqual(['☐ A', '☑ B — second']);
    expect(screen.getByText('Answer')).toBeTruthy();
  });
});

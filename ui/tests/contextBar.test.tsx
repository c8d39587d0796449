// The context bar: which MCP servers it shows as attached, how a change is
// stored and taken back, and the connection picker or the set-up badge.
import { act, fireEvent, render, screen } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';

import { initials, mcpRequest, sessionChoices } from '../src/context/contextModel';
import { WorkspaceContextBar } from '../src/context/WorkspaceContextBar';
import { flush, installFakeShell } from './fakeShell';

const shell = installFakeShell();

describe('the session choices', () => {
  it.each([
    ['no selection and no agent: the session context', { session: { context: { mcpServerIds: ['x'] } } }, ['x'], []],
    ['no selection and no session: none', {}, [], []],
    ['a default agent: its selection even when empty', { defaultWorkspaceAgentId: 'a', session: { context: { mcpServerIds: ['x'] } } }, [], []],
    ['a switched-off id outside the selection still shows', { selectedMcpServerIds: ['a'], disabledMcpServerIds: ['b'] }, ['a', 'b'], ['b']],
  ])('%s', (_, snapshot, attached, disabled) => {
    expect(sessionChoices(snapshot)).toMatchObject({ attached, disabled });
  });

  it('stores the active ids apart from the switched-off ones, and draws initials', () => {
    expect(mcpRequest(['a', 'b', 'c'], ['b'])).toEqual({ mcpServerIds: ['a', 'c'], disabledMcpServerIds: ['b'] });
    expect(initials({ id: '1', name: ' github  tools ' })).toBe('GT');
    expect(initials({ id: '1', name: 'linear' })).toBe('LI');
    expect(initials({ id: '1', transport: { type: 'stdio', command: 'npx' } })).toBe('NP');
    expect(initials({ id: '1' })).toBe('M');
  });
});

const servers = [
  { id: 'gh', name: 'GitHub', enabled: true, transport: { type: 'stdio', command: 'gh-mcp' } },
  { id: 'fs', name: 'Files', enabled: true, transport: { type: 'stdio', command: 'fs-mcp' } },
  { id: 'off', name: 'Old', enabled: false, transport: { type: 'stdio', command: 'x' } },
];
const connections = [
  { id: 'c1', name: 'OpenAI', enabled: true, modelId: 'gpt-test' },
  { id: 'c2', name: 'Local', enabled: true, modelId: '' },
  { id: 'c3', name: 'Retired', enabled: false, modelId: 'x' },
];

async function mount(snapshot: Record<string, unknown>) {
  shell
    .answer('workspace_get_snapshot', { workspaceId: 'w', ...snapshot })
    .answer('get_mcp_servers', servers)
    .answer('provider_connection_list', connections)
    .answer('workspace_update_session_mcp', null)
    .answer('workspace_set_provider', null);
  const view = render(<WorkspaceContextBar workspaceId="w" />);
  await act(flush);
  await act(flush);
  return view;
}

const badges = () => [...document.querySelectorAll('.context-badge')].map((b) => `${b.textContent}${b.classList.contains('context-badge--disabled') ? ' (off)' : ''}`);

beforeEach(() => shell.reset());

describe('WorkspaceContextBar', () => {
  it('toggles a server badge and stores the change, keeping ids without a server record', async () => {
    await mount({ selectedMcpServerIds: ['gh', 'gone'], providerConnectionIds: ['c1'] });
    expect(badges()).toEqual(['GIGitHub', '+Add MCP']);
    fireEvent.click(screen.getByTitle('GitHub: click to disable'));
    await act(flush);
    expect(badges()).toEqual(['GIGitHub (off)', '+Add MCP']);
    expect(shell.callsOf('workspace_update_session_mcp')).toEqual([
      { request: { workspaceId: 'w', mcpServerIds: ['gone'], disabledMcpServerIds: ['gh'] } },
    ]);
  });

  it('takes a failed change back', async () => {
    const log = vi.spyOn(console, 'error').mockImplementation(() => {});
    await mount({ selectedMcpServerIds: ['gh'] });
    shell.fail('workspace_update_session_mcp', 'Workspace config is locked.');
    fireEvent.click(screen.getByTitle('GitHub: click to disable'));
    await act(flush);
    await act(flush);
    expect(badges()).toEqual(['GIGitHub', '+Add MCP']);
    expect(log).toHaveBeenCalledWith('[WorkspaceContextBar] Failed to persist MCP change:', expect.anything());
  });

  it('adds and removes servers through the selector; removing a switched-off one drops it from both lists', async () => {
    await mount({ selectedMcpServerIds: ['gh'], disabledMcpServerIds: ['gh'] });
    fireEvent.click(screen.getByTitle('Add MCP: Add MCP'));
    const dialog = screen.getByRole('dialog', { name: 'MCP Servers' });
    expect([...dialog.querySelectorAll('.mcp-selector__name')].map((n) => n.textContent)).toEqual(['GitHubDisabled', 'Files']);
    await act(async () => {
      fireEvent.click(screen.getAllByRole('button', { name: 'Add' })[0]);
      await flush();
    });
    await act(async () => {
      fireEvent.click(screen.getAllByRole('button', { name: 'Remove' })[0]);
      await flush();
    });
    expect(shell.callsOf('workspace_update_session_mcp').map((c) => c.request)).toEqual([
      { workspaceId: 'w', mcpServerIds: ['fs'], disabledMcpServerIds: ['gh'] },
      { workspaceId: 'w', mcpServerIds: ['fs'], disabledMcpServerIds: [] },
    ]);
    fireEvent.click(screen.getByRole('button', { name: 'Close MCP server selector' }));
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('offers the enabled connections and stores a pick', async () => {
    await mount({ providerConnectionIds: ['c3'] });
    const picker = screen.getByRole('combobox', { name: 'Provider connection' }) as HTMLSelectElement;
    expect([...picker.options].map((o) => o.textContent)).toEqual(['OpenAI — gpt-test', 'Local']);
    expect(shell.callsOf('workspace_set_provider')).toEqual([]);
    fireEvent.change(picker, { target: { value: 'c2' } });
    expect(shell.callsOf('workspace_set_provider')).toEqual([{ workspaceId: 'w', providerConnectionId: 'c2' }]);
  });

  it('without an enabled connection leads to the provider settings; without servers there is nothing to add', async () => {
    shell
      .answer('workspace_get_snapshot', { workspaceId: 'w' })
      .answer('get_mcp_servers', [servers[2]])
      .fail('provider_connection_list', 'keyring locked');
    const opened = vi.fn();
    window.addEventListener('open-global-settings', (e) => opened((e as CustomEvent).detail));
    render(<WorkspaceContextBar workspaceId="w" />);
    await act(flush);
    await act(flush);
    expect(screen.queryByText('Add MCP')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: /Configure a provider first/ }));
    expect(opened).toHaveBeenCalledWith({ tab: 'provider', providerAction: 'new' });
  });

  it('a server list that cannot be read still offers the connections', async () => {
    shell
      .answer('workspace_get_snapshot', { workspaceId: 'w', providerConnectionIds: ['c1'] })
      .fail('get_mcp_servers', 'get_mcp_servers is not available yet.')
      .answer('provider_connection_list', connections);
    render(<WorkspaceContextBar workspaceId="w" />);
    await act(flush);
    await act(flush);
    expect((screen.getByRole('combobox', { name: 'Provider connection' }) as HTMLSelectElement).value).toBe('c1');
    expect(screen.queryByText('Configure a provider first')).toBeNull();
  });
});

// The workspace page's own settings dialog, opened through the page's
// context as the roster opens it; the header stands in for the roster here.
import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';

import { App } from '../src/App';
import { useOpenWorkspaceSettings } from '../src/workspace/workspaceSettingsContext';
import { answerWorkspacePage, flush, installFakeShell } from './fakeShell';

vi.mock('../src/workspace/WorkspaceHeader', () => ({
  WorkspaceHeader: () => {
    const open = useOpenWorkspaceSettings();
    return (
      <div>
        <button type="button" onClick={() => open?.({ kind: 'agent', agentId: 'helper' })}>
          Edit helper
        </button>
        <button type="button" onClick={() => open?.({ kind: 'new-agent' })}>
          Add an agent
        </button>
      </div>
    );
  },
}));

const shell = installFakeShell();
const settle = async () => {
  for (let i = 0; i < 6; i += 1) await act(flush);
};

beforeEach(() => {
  shell.reset();
  window.matchMedia = vi.fn().mockReturnValue({ matches: false, addEventListener() {} });
  answerWorkspacePage(shell, { id: 'ws1', title: 'Research' }, () => ({
    assignedAgents: [
      { id: 'manager', isDefault: true, displayName: 'Manager' },
      { id: 'helper', isDefault: false, displayName: 'Helper' },
    ],
  }))
    .answer('provider_connection_list', [{ id: 'c1', name: 'Loopback', enabled: true }])
    .answer('workspace_agent_default_execution', null)
    .answer('workspace_get_agent', {
      id: 'helper',
      name: 'Helper',
      providerConnectionIds: ['c1'],
      enabled: true,
      isDefault: false,
    })
    .answer('workspace_update_agent', (args: Record<string, unknown>) => args.request);
});

describe('the workspace page', () => {
  it('opens its settings on the agent the roster names, and re-reads the snapshot after a save', async () => {
    window.history.replaceState(null, '', '/workspace/ws1');
    render(<App />);
    await settle();
    fireEvent.click(screen.getByRole('button', { name: 'Edit helper' }));
    await settle();
    const dialog = screen.getByRole('dialog');
    expect(within(dialog).getByRole('heading', { level: 3 }).textContent).toBe('Helper');
    expect(shell.callsOf('workspace_get_agent')).toEqual([{ workspaceId: 'ws1', agentId: 'helper' }]);

    const reads = shell.callsOf('workspace_get_snapshot').length;
    fireEvent.change(within(dialog).getByRole('textbox', { name: /^Name/ }), { target: { value: 'Helper two' } });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Save' }));
    await settle();
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(shell.callsOf('workspace_update_agent')).toHaveLength(1);
    expect(shell.callsOf('workspace_get_snapshot').length).toBeGreaterThan(reads);

    fireEvent.click(screen.getByRole('button', { name: 'Add an agent' }));
    await settle();
    expect(within(screen.getByRole('dialog')).getByRole('heading', { level: 3 }).textContent).toBe('Add agent');
  });
});

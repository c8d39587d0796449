// The workspace settings dialog through the shell's real bridge: its
// sections, the shared Save with its order and its guard, the schedule
// editor and the agent editor.
import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';

import type { WorkspaceSnapshot } from '../src/api/types';
import { type WorkspaceSettingsSelection, WorkspaceSettingsModal } from '../src/dialogs/WorkspaceSettingsModal';
import { normalizeExecution } from '../src/workspaceSettings/agentModel';
import { formatRelative } from '../src/workspaceSettings/scheduleModel';
import { flush, installFakeShell } from './fakeShell';

const shell = installFakeShell();

const settle = async () => {
  for (let i = 0; i < 5; i += 1) await act(flush);
};

const HOME_GRANT = { path: '/home/me', access: 'read_only' };
const DEFAULT_EXECUTION = {
  sandbox: { network: 'enabled', sessionBus: 'allow' },
  filesystem: { extraPaths: [HOME_GRANT] },
  shell: { mode: 'restricted', allowedCommandPrefixes: ['ls', 'git status'], blockedCommandPrefixes: ['rm'] },
  web: { enabled: false },
};

const SNAPSHOT: WorkspaceSnapshot = {
  workspaceId: 'ws1',
  title: 'Research',
  scheduleEnabled: false,
  schedulePaused: false,
  scheduleKind: null,
  assignedAgents: [
    { id: 'helper', isDefault: false, displayName: 'Helper', agentName: 'helper' },
    { id: 'nameless', isDefault: false, displayName: '', agentName: '' },
    { id: 'manager', isDefault: true, displayName: 'Manager', agentName: 'Manager' },
  ],
};

const AGENTS: Record<string, unknown> = {
  manager: {
    id: 'manager',
    name: 'Manager',
    description: 'Runs things.',
    selectedSkillIds: [],
    selectedMcpServerIds: [],
    providerConnectionIds: ['conn-a'],
    execution: { ...DEFAULT_EXECUTION, sandbox: { network: 'disabled', sessionBus: 'allow' } },
    enabled: true,
    isDefault: true,
  },
  helper: {
    id: 'helper',
    name: 'Helper',
    description: '',
    selectedSkillIds: ['s-b'],
    selectedMcpServerIds: [],
    providerConnectionIds: ['conn-a', 'conn-b'],
    execution: { shell: { mode: 'restricted', allowedCommandPrefixes: ['ls'], blockedCommandPrefixes: [] } },
    enabled: true,
    isDefault: false,
  },
};

const SKILLS = [
  { id: 's-b', name: 'Beta writer', description: 'Writes reports', sourceId: 'src1', sourceName: 'Team' },
  { id: 's-a', name: 'Alpha reports', description: 'Reads reports', sourceId: 'src1', sourceName: 'Team' },
  { id: 's-c', name: 'Charts', description: 'Draws', sourceId: 'src1', sourceName: 'Team' },
  { id: 's-d', name: 'Deploy', description: 'Ships code', sourceId: 'src2', sourceName: 'Ops' },
];

function backend() {
  shell
    .answer('get_mcp_servers', [
      { id: 'mcp-1', name: 'Files' },
      { id: 'mcp-2', name: 'Search' },
    ])
    .answer('skills_list', SKILLS)
    .answer('provider_connection_list', [
      { id: 'conn-a', name: 'Alpha', enabled: true },
      { id: 'conn-b', name: 'Beta', enabled: true },
      { id: 'conn-off', name: 'Off', enabled: false },
    ])
    .answer('agent_templates_list', [
      {
        id: 't1',
        name: 'Reviewer',
        description: 'Reviews code.',
        defaultSkillIds: ['s-a'],
        defaultExecution: { shell: { mode: 'full' }, web: { enabled: true } },
      },
    ])
    .answer('workspace_agent_default_execution', DEFAULT_EXECUTION)
    .answer('workspace_get_agent', (args: Record<string, unknown>) => AGENTS[args.agentId as string] ?? null)
    .answer('workspace_set_title', null)
    .answer('workspace_set_schedule', null)
    .answer('workspace_host_timezone', 'Europe/Berlin')
    .answer('workspace_preview_schedule', [Date.now() + 90 * 60_000])
    .answer('workspace_update_agent', (args: Record<string, unknown>) => args.request)
    .answer('workspace_create_agent', (args: Record<string, unknown>) => ({ ...(args.request as object), id: 'created-1' }))
    .answer('workspace_delete_agent', null);
}

interface Opened {
  onClose: ReturnType<typeof vi.fn>;
  onChanged: ReturnType<typeof vi.fn>;
  rerender(selection: WorkspaceSettingsSelection, isOpen?: boolean): void;
}

async function open(selection?: WorkspaceSettingsSelection, snapshot: WorkspaceSnapshot = SNAPSHOT): Promise<Opened> {
  const onClose = vi.fn();
  const onChanged = vi.fn(() => Promise.resolve());
  const element = (sel: WorkspaceSettingsSelection | undefined, isOpen = true) => (
    <WorkspaceSettingsModal
      isOpen={isOpen}
      onClose={onClose}
      workspaceId="ws1"
      snapshot={snapshot}
      initialSelection={sel}
      onChanged={onChanged}
    />
  );
  const view = render(element(selection));
  await settle();
  return { onClose, onChanged, rerender: (sel, isOpen = true) => view.rerender(element(sel, isOpen)) };
}

const nav = () => within(screen.getByRole('navigation', { name: 'Settings sections' }));
const go = async (label: string) => {
  fireEvent.click(nav().getByRole('button', { name: new RegExp(`^${label.replace('+', '\\+')}`) }));
  await settle();
};
const shown = () => document.querySelector<HTMLElement>('.ws-settings-panel:not([hidden])')!;
const inShown = () => within(shown());
const saveButton = () => screen.getByRole('button', { name: /^Sav/ });
const save = async () => {
  fireEvent.click(saveButton());
  await settle();
};
const footer = () => document.querySelector('.ws-settings-footer__error')?.textContent ?? '';
const type = (field: HTMLElement, value: string) => fireEvent.change(field, { target: { value } });
const titleField = () => inShown().getByRole('textbox');
const nameField = () => inShown().getByRole('textbox', { name: /^Name/ });
const addConnection = () =>
  fireEvent.click(
    within(inShown().getByRole('combobox', { name: 'Provider connection to add' }).closest('.ws-inline') as HTMLElement).getByRole(
      'button',
      { name: 'Add' },
    ),
  );
const sentAgents = () => shell.callsOf('workspace_update_agent').map((a) => a.request as Record<string, unknown>);

beforeEach(() => {
  shell.reset();
  backend();
  vi.restoreAllMocks();
});

describe('the workspace settings dialog', () => {
  it('lists the sections with the main agent first, marks edits and keeps them across switches', async () => {
    await open();
    expect(screen.getByRole('heading', { level: 2 }).textContent).toBe('Research — Settings');
    expect(screen.getByRole('button', { name: 'Close settings' })).toBeTruthy();
    expect(nav().getAllByRole('button').map((b) => b.textContent)).toEqual([
      'General',
      'Schedule',
      'Main',
      'Helper',
      'Untitled',
      '+ Add agent',
    ]);
    expect(saveButton()).toHaveProperty('disabled', true);
    // Only what was shown is rendered.
    expect(document.querySelectorAll('.ws-settings-panel')).toHaveLength(1);

    type(titleField(), 'Renamed');
    expect(saveButton()).toHaveProperty('disabled', false);
    await go('Helper');
    expect(document.querySelector('[data-section="general"]')?.hasAttribute('hidden')).toBe(true);
    expect(nav().getByRole('button', { name: /^General/ }).querySelector('[title="Unsaved changes"]')).toBeTruthy();
    expect(nav().getByRole('button', { name: /^Helper/ }).querySelector('[title="Unsaved changes"]')).toBeNull();
    await go('General');
    expect((titleField() as HTMLInputElement).value).toBe('Renamed');
    // Back to the stored title: clean again.
    type(titleField(), '  Research ');
    expect(saveButton()).toHaveProperty('disabled', true);
  });

  it('checks every dirty section before sending anything, and shows the first failure on its section', async () => {
    await open({ kind: 'agent', agentId: 'helper' });
    type(nameField(), 'Helper two');
    await go('General');
    type(titleField(), '   ');
    await go('Helper');
    await save();
    expect(footer()).toBe('Workspace title cannot be empty.');
    expect(shown().dataset.section).toBe('general');
    expect(inShown().getByRole('alert').textContent).toBe('Workspace title cannot be empty.');
    expect(shell.callsOf('workspace_set_title')).toHaveLength(0);
    expect(shell.callsOf('workspace_update_agent')).toHaveLength(0);

    type(titleField(), 'x'.repeat(101));
    await save();
    expect(footer()).toBe('Workspace title must be 100 characters or less.');
  });

  it('sends the sections in the order they became dirty, keeps what was saved when a later one fails, then closes after a full save', async () => {
    const { onClose, onChanged } = await open({ kind: 'agent', agentId: 'helper' });
    type(nameField(), 'Helper two');
    await go('General');
    type(titleField(), 'Renamed');
    shell.fail('workspace_set_title', 'Workspace name must be 100 characters or less.');
    const changed = vi.fn();
    window.addEventListener('workspace-settings-changed', changed);
    await save();
    expect(shell.calls.map((c) => c.cmd).filter((c) => c === 'workspace_update_agent' || c === 'workspace_set_title')).toEqual([
      'workspace_update_agent',
      'workspace_set_title',
    ]);
    expect(footer()).toBe('Workspace name must be 100 characters or less.');
    expect(shown().dataset.section).toBe('general');
    expect(onClose).not.toHaveBeenCalled();
    expect(changed).not.toHaveBeenCalled();
    // The saved agent is clean; the title is still to be sent.
    expect(nav().getByRole('button', { name: /^Helper/ }).querySelector('[title="Unsaved changes"]')).toBeNull();
    expect(nav().getByRole('button', { name: /^General/ }).querySelector('[title="Unsaved changes"]')).toBeTruthy();

    shell.answer('workspace_set_title', null);
    await save();
    expect(shell.callsOf('workspace_update_agent')).toHaveLength(1);
    expect(shell.callsOf('workspace_set_title').at(-1)).toEqual({ workspaceId: 'ws1', title: 'Renamed' });
    expect(changed).toHaveBeenCalledTimes(1);
    expect(onChanged).toHaveBeenCalledTimes(1);
    expect(onClose).toHaveBeenCalledTimes(1);
    window.removeEventListener('workspace-settings-changed', changed);
  });

  it('asks before closing with unsaved changes, and never while saving', async () => {
    const confirm = vi.spyOn(window, 'confirm').mockReturnValue(false);
    const { onClose } = await open();
    fireEvent.keyDown(document.activeElement ?? document.body, { key: 'Escape' });
    expect(confirm).not.toHaveBeenCalled();
    expect(onClose).toHaveBeenCalledTimes(1);

    type(titleField(), 'Renamed');
    fireEvent.click(screen.getByRole('button', { name: 'Close settings' }));
    expect(confirm).toHaveBeenCalledWith('You have unsaved changes. Close without saving?');
    expect(onClose).toHaveBeenCalledTimes(1);
    // A press inside the dialog box is not one on the backdrop.
    fireEvent.mouseDown(screen.getByRole('dialog'));
    expect(confirm).toHaveBeenCalledTimes(1);
    confirm.mockReturnValue(true);
    fireEvent.mouseDown(document.querySelector('.dialog-backdrop')!);
    expect(onClose).toHaveBeenCalledTimes(2);

    // While saving: no question, no closing, and a second click sends nothing.
    let answer: (v: unknown) => void = () => {};
    shell.answer('workspace_set_title', () => new Promise((done) => (answer = done)));
    fireEvent.click(saveButton());
    await settle();
    expect(saveButton().textContent).toBe('Saving…');
    fireEvent.click(saveButton());
    fireEvent.keyDown(document.body, { key: 'Escape' });
    await settle();
    expect(shell.callsOf('workspace_set_title')).toHaveLength(1);
    expect(onClose).toHaveBeenCalledTimes(2);
    answer(null);
    await settle();
    expect(onClose).toHaveBeenCalledTimes(3);
  });

  it('starts afresh on each opening and on a new initial selection, not on an equal one', async () => {
    const view = await open({ kind: 'schedule' });
    expect(shown().dataset.section).toBe('schedule');
    await go('General');
    type(titleField(), 'Renamed');
    view.rerender({ kind: 'schedule' });
    await settle();
    expect(shown().dataset.section).toBe('general');
    view.rerender({ kind: 'agent', agentId: 'missing' });
    await settle();
    // An agent the workspace does not have: the editor stays empty.
    expect(shown().dataset.section).toBe('agent:missing');
    expect(inShown().getByRole('heading', { level: 3 }).textContent).toBe('Agent');
    expect(document.querySelectorAll('.ws-settings-panel')).toHaveLength(1);
    expect(saveButton()).toHaveProperty('disabled', true);
    view.rerender({ kind: 'agent', agentId: 'missing' }, false);
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('loads its lists once per opening; failed ones are empty', async () => {
    shell.fail('get_mcp_servers', 'down').fail('skills_list', 'down').fail('provider_connection_list', 'down');
    await open({ kind: 'new-agent' });
    expect(inShown().getByText('No MCP servers configured.')).toBeTruthy();
    expect(inShown().getByText('No skills available. Add a skill source in app settings.')).toBeTruthy();
    expect(inShown().queryByRole('combobox', { name: 'Provider connection to add' })).toBeNull();
    type(nameField(), 'Scout');
    await save();
    expect(footer()).toBe('Select at least one provider connection.');
    await go('General');
    await go('Schedule');
    expect(shell.callsOf('skills_list')).toHaveLength(1);
  });
});

describe('the schedule section', () => {
  const withSchedule = (over: Partial<WorkspaceSnapshot>) => ({ ...SNAPSHOT, ...over });

  it.each([
    ['interval 0 (on demand)', { type: 'interval', intervalMinutes: 0 }, 'Interval must be between 1 minute and 24 hours.'],
    ['interval over a day', { type: 'interval', intervalMinutes: 1441 }, 'Interval must be between 1 minute and 24 hours.'],
    ['empty cron expression', { type: 'cron', expression: '  ', timezone: 'UTC' }, 'Cron expression is required.'],
    ['empty time zone', { type: 'cron', expression: '0 9 * * *', timezone: ' ' }, 'Timezone is required.'],
  ])('refuses to save %s', async (_name, kind, message) => {
    // Stored disabled, so switching on makes the section dirty.
    await open({ kind: 'schedule' }, withSchedule({ scheduleEnabled: false, scheduleKind: kind as never }));
    fireEvent.click(inShown().getByRole('switch', { name: 'Run on a recurring schedule' }));
    await save();
    expect(footer()).toBe(message);
    expect(inShown().getByRole('alert').textContent).toBe(message);
    expect(shell.callsOf('workspace_set_schedule')).toHaveLength(0);
  });

  it('shows an odd stored interval as 30 minutes but saves it unchanged', async () => {
    await open({ kind: 'schedule' }, withSchedule({ scheduleEnabled: false, scheduleKind: { type: 'interval', intervalMinutes: 45 } }));
    expect(inShown().getByRole('button', { name: 'Interval' }).textContent).toBe('30 minutes');
    fireEvent.click(inShown().getByRole('switch', { name: 'Run on a recurring schedule' }));
    await save();
    expect(shell.callsOf('workspace_set_schedule')).toEqual([{ workspaceId: 'ws1', kind: { type: 'interval', intervalMinutes: 45 } }]);
  });

  it('picks interval presets by keyboard and by mouse', async () => {
    await open({ kind: 'schedule' }, withSchedule({ scheduleEnabled: true, scheduleKind: { type: 'interval', intervalMinutes: 45 } }));
    const trigger = inShown().getByRole('button', { name: 'Interval' });
    expect(trigger.textContent).toBe('30 minutes');
    expect(inShown().getByText('Fires 45 minutes after the previous completion. Use Cron for fixed-time schedules.')).toBeTruthy();
    // The listbox by keyboard: Down opens, Down again picks the first preset
    // from a value that is none, Escape closes without closing the dialog.
    fireEvent.keyDown(trigger, { key: 'ArrowDown' });
    expect(screen.getByRole('listbox')).toBeTruthy();
    fireEvent.keyDown(trigger, { key: 'ArrowDown' });
    expect(trigger.textContent).toBe('5 minutes');
    fireEvent.keyDown(trigger, { key: 'ArrowUp' });
    expect(trigger.textContent).toBe('5 minutes');
    fireEvent.keyDown(trigger, { key: 'Escape' });
    expect(screen.queryByRole('listbox')).toBeNull();
    expect(screen.getByRole('dialog')).toBeTruthy();
    fireEvent.click(trigger);
    fireEvent.click(screen.getByRole('option', { name: '2 hours' }));
    expect(screen.queryByRole('listbox')).toBeNull();
    expect(trigger.textContent).toBe('2 hours');
    await save();
    expect(shell.callsOf('workspace_set_schedule')).toEqual([{ workspaceId: 'ws1', kind: { type: 'interval', intervalMinutes: 120 } }]);
  });

  it('forgets the other type’s values, and sends a null kind once switched off', async () => {
    await open({ kind: 'schedule' }, withSchedule({ scheduleEnabled: true, scheduleKind: { type: 'interval', intervalMinutes: 45 } }));
    fireEvent.click(inShown().getByRole('tab', { name: 'Cron' }));
    fireEvent.click(inShown().getByRole('tab', { name: 'Interval' }));
    // The other type's values are not kept: back to 30.
    expect(inShown().getByRole('button', { name: 'Interval' }).textContent).toBe('30 minutes');
    fireEvent.click(inShown().getByRole('switch', { name: 'Run on a recurring schedule' }));
    expect(inShown().getByText('Stored for later if you re-enable scheduling.')).toBeTruthy();
    await save();
    expect(shell.callsOf('workspace_set_schedule')).toEqual([{ workspaceId: 'ws1', kind: null }]);
  });

  it('proposes an hourly cron in the system zone and previews only the latest text', async () => {
    shell.fail('workspace_host_timezone', 'no zone');
    const pending: { args: Record<string, unknown>; done(v: unknown): void; fail(e: unknown): void }[] = [];
    shell.answer(
      'workspace_preview_schedule',
      (args: Record<string, unknown>) => new Promise((done, fail) => pending.push({ args, done, fail })),
    );
    const zone = Intl.DateTimeFormat().resolvedOptions().timeZone;
    await open({ kind: 'schedule' }, withSchedule({ scheduleEnabled: true, scheduleKind: { type: 'interval', intervalMinutes: 30 } }));
    fireEvent.click(inShown().getByRole('tab', { name: 'Cron' }));
    await settle();
    const expression = inShown().getByPlaceholderText('0 9 * * MON-FRI') as HTMLInputElement;
    const timezone = inShown().getByPlaceholderText('America/New_York') as HTMLInputElement;
    expect(expression.value).toBe('0 * * * *');
    expect(timezone.value).toBe(zone || 'UTC');
    expect(inShown().getByRole('button', { name: 'Hourly' }).getAttribute('aria-pressed')).toBe('true');

    type(expression, '0 9');
    type(expression, '0 9 * * 1-5');
    await settle();
    expect(pending.map((p) => (p.args.kind as { expression: string }).expression)).toEqual(['0 * * * *', '0 9', '0 9 * * 1-5']);
    expect(pending[2].args.count).toBe(3);
    pending[2].done([Date.now() + 3 * 3_600_000]);
    await settle();
    pending[1].fail('Invalid cron expression: too few fields');
    await settle();
    expect(inShown().queryByText(/Invalid cron expression/)).toBeNull();
    expect(within(inShown().getByRole('list', { name: 'Next runs' })).getByText('in 3h')).toBeTruthy();

    type(timezone, 'Mars/Olympus');
    await settle();
    pending[3].fail('Unknown IANA timezone: `Mars/Olympus`');
    await settle();
    expect(inShown().getByText('Unknown IANA timezone: `Mars/Olympus`')).toBeTruthy();
    // Save still sends it; the backend's refusal is the section's error.
    shell.fail('workspace_set_schedule', 'Unknown IANA timezone: `Mars/Olympus`');
    await save();
    expect(shell.callsOf('workspace_set_schedule')[0]).toEqual({
      workspaceId: 'ws1',
      kind: { type: 'cron', expression: '0 9 * * 1-5', timezone: 'Mars/Olympus' },
    });
    expect(footer()).toBe('Unknown IANA timezone: `Mars/Olympus`');
    fireEvent.click(inShown().getByRole('button', { name: `Use system timezone (${zone || 'UTC'})` }));
    expect(timezone.value).toBe(zone || 'UTC');
    expect(inShown().queryByRole('button', { name: /Use system timezone/ })).toBeNull();
  });

  it('offers Pause or Resume and Run now only for a stored schedule, outside of Save', async () => {
    shell.answer('workspace_set_schedule_paused', null).answer('workspace_run_now', null);
    const { onChanged } = await open(
      { kind: 'schedule' },
      withSchedule({ scheduleEnabled: true, schedulePaused: false, scheduleKind: { type: 'cron', expression: '0 9 * * *', timezone: 'Europe/Berlin' } }),
    );
    expect(inShown().getByText('Running')).toBeTruthy();
    expect(inShown().queryByRole('button', { name: /Use system timezone/ })).toBeNull();
    fireEvent.click(inShown().getByRole('button', { name: 'Pause' }));
    await settle();
    expect(shell.callsOf('workspace_set_schedule_paused')).toEqual([{ workspaceId: 'ws1', paused: true }]);
    shell.fail('workspace_run_now', 'Agent is currently running or is not scheduled.');
    fireEvent.click(inShown().getByRole('button', { name: 'Run now' }));
    await settle();
    expect(inShown().getByRole('alert').textContent).toBe('Agent is currently running or is not scheduled.');
    expect(onChanged).toHaveBeenCalledTimes(1);
    expect(saveButton()).toHaveProperty('disabled', true);
  });

  it('hides Run now while paused or off', async () => {
    const paused = await open({ kind: 'schedule' }, withSchedule({ scheduleEnabled: true, schedulePaused: true }));
    expect(inShown().getByRole('button', { name: 'Resume' })).toBeTruthy();
    expect(inShown().queryByRole('button', { name: 'Run now' })).toBeNull();
    paused.rerender({ kind: 'schedule' }, false);
    await open({ kind: 'schedule' }, withSchedule({ scheduleEnabled: false }));
    expect(inShown().queryByRole('button', { name: 'Run now' })).toBeNull();
    expect(inShown().queryByRole('button', { name: 'Pause' })).toBeNull();
  });

  it('reads fire times relative to now', () => {
    const now = 1_000_000_000_000;
    expect(
      [-5, 0, 29_000, 59 * 60_000, 90 * 60_000, 47 * 3_600_000, 48 * 3_600_000, 29 * 86_400_000, 31 * 86_400_000].map((d) =>
        formatRelative(now + d, now),
      ),
    ).toEqual(['now', 'now', 'in 0m', 'in 59m', 'in 2h', 'in 47h', 'in 2d', 'in 29d', null]);
    expect(formatRelative(Number.NaN, now)).toBe('now');
  });
});

describe('the agent sections', () => {
  it('keeps the main agent’s name, enabled flag and closed network, and moves its connection', async () => {
    await open({ kind: 'agent', agentId: 'manager' });
    expect(inShown().getByRole('heading', { level: 3 }).textContent).toBe('Main agent');
    expect(inShown().queryByRole('textbox', { name: /^Name/ })).toBeNull();
    expect(inShown().queryByRole('switch', { name: 'Enabled' })).toBeNull();
    expect(inShown().queryByRole('button', { name: 'Delete agent' })).toBeNull();
    // The disabled connection is never offered.
    const add = inShown().getByRole('combobox', { name: 'Provider connection to add' });
    expect(within(add).getAllByRole('option').map((o) => o.textContent)).toEqual(['Beta']);
    addConnection();
    fireEvent.click(inShown().getByRole('button', { name: 'Remove Alpha' }));
    await save();
    const [sent] = sentAgents();
    expect(sent).toMatchObject({ agentId: 'manager', name: 'Manager', enabled: true, providerConnectionIds: ['conn-b'] });
    expect((sent.execution as { sandbox: unknown }).sandbox).toEqual({ network: 'disabled', sessionBus: 'allow' });
  });

  it('sends its lists as edited: grants keep their first access, prefixes are kept when the shell is off', async () => {
    await open({ kind: 'agent', agentId: 'helper' });
    expect(inShown().getByRole('heading', { level: 3 }).textContent).toBe('Helper');
    // Stored with an empty blocked list: it stays empty.
    expect(inShown().queryByRole('list', { name: 'Blocked command prefixes' })).toBeNull();
    const path = inShown().getByRole('textbox', { name: 'Path to grant' });
    type(path, ' /srv/data ');
    fireEvent.keyDown(path, { key: 'Enter' });
    fireEvent.change(inShown().getByRole('combobox', { name: 'Access' }), { target: { value: 'read_write' } });
    type(path, '/srv/data');
    fireEvent.keyDown(path, { key: 'Enter' });
    expect((path as HTMLInputElement).value).toBe('');
    const blocked = inShown().getByRole('textbox', { name: 'New blocked command prefix' });
    type(blocked, 'rm -rf');
    fireEvent.keyDown(blocked, { key: 'Enter' });
    type(blocked, 'rm -rf ');
    fireEvent.keyDown(blocked, { key: 'Enter' });
    fireEvent.change(inShown().getByRole('combobox', { name: 'Shell access' }), { target: { value: 'off' } });
    expect(inShown().queryByRole('textbox', { name: 'New blocked command prefix' })).toBeNull();
    fireEvent.click(inShown().getByRole('switch', { name: 'Allow session D-Bus (libsecret / keyring)' }));
    fireEvent.click(inShown().getByRole('switch', { name: 'Enabled' }));
    await save();
    expect(sentAgents()[0]).toEqual({
      workspaceId: 'ws1',
      agentId: 'helper',
      name: 'Helper',
      description: '',
      selectedSkillIds: ['s-b'],
      selectedMcpServerIds: [],
      providerConnectionIds: ['conn-a', 'conn-b'],
      execution: {
        sandbox: { network: 'enabled', sessionBus: 'deny' },
        filesystem: { extraPaths: [{ path: '/srv/data', access: 'read_only' }] },
        shell: { mode: 'off', allowedCommandPrefixes: ['ls'], blockedCommandPrefixes: ['rm -rf'] },
        web: { enabled: false },
      },
      enabled: false,
    });
  });

  it('counts reordered connections as a change', async () => {
    await open({ kind: 'agent', agentId: 'helper' });
    fireEvent.click(inShown().getByRole('button', { name: 'Remove Alpha' }));
    addConnection();
    expect(within(inShown().getByRole('list', { name: 'Selected provider connections' })).getAllByRole('listitem').map((li) => li.firstChild?.textContent)).toEqual(['Beta', 'Alpha']);
    expect(saveButton()).toHaveProperty('disabled', false);
  });

  it.each([
    ['no name', '  ', ['conn-a'], 'Agent name is required.'],
    ['a long name', 'n'.repeat(101), ['conn-a'], 'Name must be 100 characters or less.'],
    ['no connection', 'Scout', [], 'Select at least one provider connection.'],
  ])('refuses a new agent with %s', async (_name, name, connections, message) => {
    await open({ kind: 'new-agent' });
    const field = nameField() as HTMLInputElement;
    // The field is limited to 100 characters; the rule holds for any text.
    field.removeAttribute('maxlength');
    type(field, name);
    if (connections.length > 0) addConnection();
    await save();
    expect(footer()).toBe(message);
    expect(shell.callsOf('workspace_create_agent')).toHaveLength(0);
  });

  it('starts a new agent from the backend’s defaults, or the built-in ones when that call fails', async () => {
    let answer: (v: unknown) => void = () => {};
    shell.answer('workspace_agent_default_execution', () => new Promise((done) => (answer = done)));
    await open({ kind: 'new-agent' });
    expect(inShown().getByText('Loading…')).toBeTruthy();
    answer(DEFAULT_EXECUTION);
    await settle();
    expect(inShown().getByRole('heading', { level: 3 }).textContent).toBe('Add agent');
    expect(inShown().getByText('/home/me')).toBeTruthy();
    expect(saveButton()).toHaveProperty('disabled', true);

    expect(normalizeExecution(null)).toEqual({
      sandbox: { network: 'enabled', sessionBus: 'allow' },
      filesystem: { extraPaths: [] },
      shell: {
        mode: 'off',
        allowedCommandPrefixes: [],
        blockedCommandPrefixes: ['rm', 'sudo', 'chmod', 'chown', 'dd', 'mkfs', 'mount', 'umount', 'shutdown', 'reboot'],
      },
      web: { enabled: false },
    });
    expect(
      normalizeExecution({
        filesystem: { extraPaths: [{ path: '  ' }, { path: ' /a ', access: 'read_write' }, { path: '/b' }] },
        shell: { allowedCommandPrefixes: [' git ', ''], blockedCommandPrefixes: [] },
      }),
    ).toMatchObject({
      filesystem: { extraPaths: [{ path: '/a', access: 'read_write' }, { path: '/b', access: 'read_only' }] },
      shell: { allowedCommandPrefixes: ['git'], blockedCommandPrefixes: [] },
    });
  });

  it('creates the agent once: a second Save after a later section failed edits it', async () => {
    shell.fail('workspace_agent_default_execution', 'no defaults');
    await open({ kind: 'new-agent' });
    expect(inShown().queryByText('/home/me')).toBeNull();
    fireEvent.change(inShown().getByRole('combobox', { name: 'Start from template' }), { target: { value: 't1' } });
    fireEvent.click(inShown().getByRole('button', { name: 'Apply' }));
    expect((nameField() as HTMLInputElement).value).toBe('Reviewer');
    addConnection();
    fireEvent.click(inShown().getByRole('checkbox', { name: 'Search' }));
    await go('General');
    type(titleField(), 'Renamed');
    shell.fail('workspace_set_title', 'disk full');
    await save();
    const created = shell.callsOf('workspace_create_agent');
    expect(created).toHaveLength(1);
    expect(created[0].request).toMatchObject({
      name: 'Reviewer',
      description: 'Reviews code.',
      selectedSkillIds: ['s-a'],
      selectedMcpServerIds: ['mcp-2'],
      providerConnectionIds: ['conn-a'],
      enabled: true,
      execution: {
        sandbox: { network: 'enabled', sessionBus: 'allow' },
        filesystem: { extraPaths: [] },
        shell: { mode: 'full', allowedCommandPrefixes: [], blockedCommandPrefixes: ['rm', 'sudo', 'chmod', 'chown', 'dd', 'mkfs', 'mount', 'umount', 'shutdown', 'reboot'] },
        web: { enabled: true },
      },
    });
    expect(footer()).toBe('disk full');

    await go('+ Add agent');
    type(nameField(), 'Reviewer two');
    shell.answer('workspace_set_title', null);
    await save();
    expect(shell.callsOf('workspace_create_agent')).toHaveLength(1);
    expect(sentAgents()).toEqual([expect.objectContaining({ agentId: 'created-1', name: 'Reviewer two' })]);
  });

  it('shows a refused save behind the wrapper’s prefix and stays dirty', async () => {
    shell.fail('workspace_update_agent', 'Workspace agent not found: helper');
    await open({ kind: 'agent', agentId: 'helper' });
    type(nameField(), 'Helper two');
    await save();
    expect(footer()).toBe('Failed to update workspace agent: Workspace agent not found: helper');
    expect(inShown().getByRole('alert').textContent).toBe(footer());
    expect(saveButton()).toHaveProperty('disabled', false);
  });

  it('deletes a sub-agent at once after confirmation and drops its section', async () => {
    const confirm = vi.spyOn(window, 'confirm').mockReturnValue(false);
    const { onChanged } = await open({ kind: 'agent', agentId: 'helper' });
    type(nameField(), 'Edited');
    fireEvent.click(inShown().getByRole('button', { name: 'Delete agent' }));
    expect(confirm).toHaveBeenCalledWith('Delete agent "Helper"? This cannot be undone.');
    expect(shell.callsOf('workspace_delete_agent')).toHaveLength(0);
    confirm.mockReturnValue(true);
    fireEvent.click(inShown().getByRole('button', { name: 'Delete agent' }));
    await settle();
    expect(shell.callsOf('workspace_delete_agent')).toEqual([{ workspaceId: 'ws1', agentId: 'helper' }]);
    expect(shown().dataset.section).toBe('general');
    expect(document.querySelector('[data-section="agent:helper"]')).toBeNull();
    expect(saveButton()).toHaveProperty('disabled', true);
    expect(onChanged).toHaveBeenCalledTimes(1);
  });

  it('searches the skills picker, and Select all takes only what is shown', async () => {
    await open({ kind: 'agent', agentId: 'helper' });
    const picker = within(shown().querySelector<HTMLElement>('.skills-picker')!);
    expect(Array.from(shown().querySelectorAll('.skills-picker__toggle')).map((t) => t.textContent)).toEqual([
      '▾ Ops 0/1',
      '▾ Team 1/3',
    ]);
    expect(Array.from(shown().querySelectorAll('.skills-picker__name')).map((t) => t.textContent)).toEqual([
      'Deploy',
      'Alpha reports',
      'Beta writer',
      'Charts',
    ]);
    fireEvent.change(picker.getByRole('searchbox', { name: 'Search skills' }), { target: { value: ' REPORTS ' } });
    expect(Array.from(shown().querySelectorAll('.skills-picker__toggle')).map((t) => t.textContent)).toEqual(['▾ Team 1/2']);
    expect(picker.getByText('1 of 2 selected')).toBeTruthy();
    fireEvent.click(picker.getByRole('button', { name: 'Select all' }));
    fireEvent.change(picker.getByRole('searchbox', { name: 'Search skills' }), { target: { value: 'zzz' } });
    expect(picker.getByText('No skills match “zzz”.')).toBeTruthy();
    await save();
    expect(sentAgents()[0].selectedSkillIds).toEqual(['s-b', 's-a']);
  });
});

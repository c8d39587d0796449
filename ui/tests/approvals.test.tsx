// The permission cards, the path-grant cards and the question panel over
// the shell's bridge: what they show, what they send, and how the stack
// follows the backend's events.
import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { beforeEach, describe, expect, it } from 'vitest';

import { isBroadPath, isCredentialPath, isPathInvalid } from '../src/approvals/approvalModel';
import { AskUserPanel } from '../src/approvals/AskUserPanel';
import { PathGrantRequestCards } from '../src/approvals/PathGrantRequestCards';
import { PermissionRequestCards } from '../src/approvals/PermissionRequestCards';
import { type PendingAskUser, resetAssistantStore, useAssistantStore } from '../src/stores/assistantStore';
import { flush, installFakeShell } from './fakeShell';

const shell = installFakeShell();
const settle = () => act(async () => {
  await flush();
  await flush();
});

beforeEach(() => {
  shell.reset();
  resetAssistantStore();
});

const segment = (text: string, suggestedPrefix: string | null = text.split(' ')[0], kind = 'simple') => ({ text, kind, suggestedPrefix });
const permission = (requestId: string, segments: unknown[], extra: Record<string, unknown> = {}) => ({
  requestId,
  workspaceId: 'w1',
  agentId: 'a1',
  agentName: null,
  command: (segments as { text: string }[]).map((s) => s.text).join(' | '),
  segments,
  ...extra,
});

// A backend answer the test releases: resolve or reject it later.
function later() {
  let resolve!: (v: unknown) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise((ok, fail) => {
    resolve = ok;
    reject = fail;
  });
  return { promise, resolve, reject };
}

describe('PermissionRequestCards', () => {
  it('shows listed and announced requests once each, of this workspace only, and drops resolved ones', async () => {
    shell.answer('list_pending_permission_requests', [permission('r1', [segment('ls -la')])]);
    render(<PermissionRequestCards workspaceId="w1" />);
    await settle();
    expect(shell.callsOf('list_pending_permission_requests')).toEqual([{ workspaceId: 'w1' }]);
    act(() => {
      shell.emit(
        'permissions://request',
        permission('r1', [segment('ls -la')]),
        permission('r2', [segment('make')], { agentName: 'Builder' }),
        permission('r3', [segment('rm -rf x')], { workspaceId: 'other' }),
        { requestId: 'r4', workspaceId: 'w1' },
      );
    });
    await settle();
    const cards = screen.getAllByRole('article', { name: 'Permission requested' });
    expect(cards).toHaveLength(2);
    expect(within(cards[0]).getByText('An agent wants to run:')).toBeTruthy();
    expect(within(cards[1]).getByText('Agent "Builder" wants to run:')).toBeTruthy();
    act(() => shell.emit('permissions://resolved', { requestId: 'r1' }));
    await settle();
    expect(screen.getAllByRole('article', { name: 'Permission requested' })).toHaveLength(1);
  });

  it('hands the focus to the next card once one is decided, then to the composer', async () => {
    shell
      .answer('list_pending_permission_requests', [permission('r1', [segment('ls -la')]), permission('r2', [segment('make')])])
      .answer('submit_permission_decision', null);
    render(
      <>
        <div className="approvals-region">
          <PermissionRequestCards workspaceId="w1" />
        </div>
        <textarea aria-label="Message" />
      </>,
    );
    await settle();
    const decide = async () => {
      const button = screen.getAllByRole('button', { name: 'Allow once' })[0];
      button.focus();
      fireEvent.click(button);
      await settle();
      await act(() => new Promise((done) => requestAnimationFrame(() => done(undefined))));
    };
    await decide();
    const left = screen.getAllByRole('article', { name: 'Permission requested' });
    expect(left).toHaveLength(1);
    expect(document.activeElement).toBe(within(left[0]).getByRole('button', { name: 'Allow once' }));
    await decide();
    expect(screen.queryByRole('article', { name: 'Permission requested' })).toBeNull();
    expect(document.activeElement).toBe(screen.getByRole('textbox', { name: 'Message' }));
  });

  it('submits a pipeline once every part has a decision, with trimmed or whole-segment prefixes', async () => {
    shell
      .answer('list_pending_permission_requests', [
        permission('r1', [segment('git log -5', 'git log'), segment('sort', 'sort'), segment('$(curl x)', null, 'opaque')]),
      ])
      .answer('submit_permission_decision', null);
    render(<PermissionRequestCards workspaceId="w1" />);
    await settle();
    expect(screen.getByText('3 parts need a decision (submits as soon as every part is decided):')).toBeTruthy();
    expect(screen.getByText('opaque').getAttribute('title')).toContain('review carefully');
    const rows = document.querySelectorAll('.approval-segment');
    // No stable prefix: no field and no "Always allow", but "Always deny".
    expect(within(rows[2] as HTMLElement).queryByRole('textbox')).toBeNull();
    expect(within(rows[2] as HTMLElement).queryByText('Always allow (this agent)')).toBeNull();

    fireEvent.change(within(rows[0] as HTMLElement).getByRole('textbox'), { target: { value: '  git log  ' } });
    fireEvent.click(within(rows[0] as HTMLElement).getByText('Always allow (this agent)'));
    fireEvent.change(within(rows[1] as HTMLElement).getByRole('textbox'), { target: { value: '   ' } });
    fireEvent.click(within(rows[1] as HTMLElement).getByText('Always allow (this agent)'));
    await settle();
    expect(shell.callsOf('submit_permission_decision')).toHaveLength(0);
    expect(within(rows[1] as HTMLElement).getByText('Always allow (this agent)').getAttribute('aria-pressed')).toBe('true');
    fireEvent.click(within(rows[2] as HTMLElement).getByText('Always deny (this agent)'));
    await settle();
    expect(shell.callsOf('submit_permission_decision')).toEqual([
      {
        requestId: 'r1',
        decisions: [
          { kind: 'allowAlways', scope: 'agent', prefix: 'git log' },
          { kind: 'allowAlways', scope: 'agent', prefix: 'sort' },
          { kind: 'denyAlways', scope: 'agent', prefix: '$(curl x)' },
        ],
      },
    ]);
    expect(screen.queryByRole('article')).toBeNull();
  });

  it('"Allow all (always)" falls back to once for an emptied or missing prefix; "Deny entire command" denies every part', async () => {
    shell
      .answer('list_pending_permission_requests', [
        permission('r1', [segment('cat a', 'cat'), segment('wc -l', 'wc'), segment('$(x)', null, 'opaque')]),
        permission('r2', [segment('a'), segment('b')]),
      ])
      .answer('submit_permission_decision', null);
    render(<PermissionRequestCards workspaceId="w1" />);
    await settle();
    const [first, second] = screen.getAllByRole('article');
    fireEvent.change(within(first).getAllByRole('textbox')[1], { target: { value: '' } });
    fireEvent.click(within(first).getByText('Allow all (always)'));
    await settle();
    fireEvent.click(within(second).getByText('Deny entire command'));
    await settle();
    expect(shell.callsOf('submit_permission_decision')).toEqual([
      {
        requestId: 'r1',
        decisions: [{ kind: 'allowAlways', scope: 'agent', prefix: 'cat' }, { kind: 'allowOnce' }, { kind: 'allowOnce' }],
      },
      { requestId: 'r2', decisions: [{ kind: 'denyOnce' }, { kind: 'denyOnce' }] },
    ]);
  });

  it('runs one submission at a time; a failure shows the backend text and a click sends the whole set again', async () => {
    shell.answer('list_pending_permission_requests', [
      permission('r1', [segment('make'), segment('make install')]),
      permission('r2', [segment('npm test')]),
    ]);
    render(<PermissionRequestCards workspaceId="w1" />);
    await settle();
    let pending = later();
    shell.answer('submit_permission_decision', () => pending.promise);
    const [first, second] = screen.getAllByRole('article');
    const rows = first.querySelectorAll('.approval-segment');
    fireEvent.click(within(rows[0] as HTMLElement).getByText('Allow once'));
    fireEvent.click(within(rows[1] as HTMLElement).getByText('Deny once'));
    fireEvent.click(within(second).getByText('Deny once'));
    await settle();
    expect(shell.callsOf('submit_permission_decision')).toHaveLength(1);
    expect((within(first).getAllByText('Allow once')[0] as HTMLButtonElement).disabled).toBe(true);
    expect((within(first).getAllByRole('textbox')[0] as HTMLInputElement).disabled).toBe(true);
    expect((within(second).getByText('Deny once') as HTMLButtonElement).disabled).toBe(false);

    await act(async () => pending.reject('No pending approval with request_id `r1` (already resolved or cleared)'));
    await settle();
    // Shown in every expanded card.
    expect(screen.getAllByRole('alert').map((a) => a.textContent)).toEqual([
      'No pending approval with request_id `r1` (already resolved or cleared)',
      'No pending approval with request_id `r1` (already resolved or cleared)',
    ]);
    pending = later();
    fireEvent.click(within(rows[0] as HTMLElement).getByText('Allow once'));
    await settle();
    expect(shell.callsOf('submit_permission_decision')[1]).toEqual({
      requestId: 'r1',
      decisions: [{ kind: 'allowOnce' }, { kind: 'denyOnce' }],
    });
    expect(screen.queryByRole('alert')).toBeNull();
    // Resolved elsewhere while it is sent: gone at once, the late success changes nothing.
    act(() => shell.emit('permissions://resolved', { requestId: 'r1' }));
    await settle();
    await act(async () => pending.resolve(null));
    await settle();
    expect(screen.getAllByRole('article')).toHaveLength(1);
    expect(screen.getByRole('article').textContent).toContain('npm test');
  });

  it('collapses a card to its command line and starts from nothing in another workspace', async () => {
    shell.answer('list_pending_permission_requests', (args: Record<string, unknown>) =>
      args.workspaceId === 'w1' ? [permission('r1', [segment('make')])] : [],
    );
    const view = render(<PermissionRequestCards workspaceId="w1" />);
    await settle();
    const toggle = screen.getByRole('button', { name: 'Collapse request' });
    expect(toggle.getAttribute('aria-expanded')).toBe('true');
    fireEvent.click(toggle);
    expect(screen.getByRole('button', { name: 'Expand request' }).getAttribute('title')).toBe('Expand');
    expect(screen.queryByText('Allow once')).toBeNull();
    expect(screen.getByRole('article').textContent).toContain('make');
    view.rerender(<PermissionRequestCards workspaceId="w2" />);
    await settle();
    expect(screen.queryByRole('article')).toBeNull();
    expect(shell.listenerCount('permissions://request')).toBe(1);
    act(() => shell.emit('permissions://request', permission('r9', [segment('ls')])));
    await settle();
    expect(screen.queryByRole('article')).toBeNull();
  });
});

const grant = (requestId: string, extra: Record<string, unknown> = {}) => ({
  requestId,
  workspaceId: 'w1',
  agentId: 'a1',
  agentName: null,
  requestedPath: '/home/user/projects',
  requestedAccess: 'read_write',
  reason: 'To read the notes.',
  ...extra,
});

describe('path-grant rules', () => {
  it.each([
    ['/home/user/projects', '/home/user/projects', false],
    ['/home/user/projects', '/home/user/projects/app', false],
    ['/home/user/projects', '/home/user/projects/app ', false],
    ['/home/user/projects', '/home/user/projects ', true],
    ['/home/user/projects', '/home/user/projects-old', true],
    ['/home/user/projects', '/home/user', true],
    ['/home/user/projects', '/home/user/projects/../other', true],
    ['/home/user/projects', '/home/user/projects/app/../../projects/x', false],
    ['/home/user/projects', 'home/user/projects/app', true],
    ['/home/user/projects', '   ', true],
    ['/srv/data/', '/srv/data/x', false],
    ['/srv/data/', '/srv/data', false],
  ])('requested %s, field %j: invalid %s', (requested, field, invalid) => {
    expect(isPathInvalid(field, requested)).toBe(invalid);
  });

  it.each([
    ['/home/user', true, false],
    ['/Users/user/', true, false],
    ['/', true, false],
    ['/etc', true, false],
    ['/home/user/code', false, false],
    ['/home/user/.ssh', false, true],
    ['/home/user/.config/gcloud/keys', false, true],
    ['/home/user/.sshx', false, false],
    ['', false, false],
  ])('%j: broad %s, credentials %s', (path, broad, credential) => {
    expect(isBroadPath(path)).toBe(broad);
    expect(isCredentialPath(path)).toBe(credential);
  });
});

describe('PathGrantRequestCards', () => {
  const field = () => screen.getByLabelText('Path (you can narrow to a more specific subpath, but not widen)') as HTMLInputElement;
  const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;

  it('grants a narrowed path trimmed, refuses a widened one in the card, and denies whatever the field holds', async () => {
    shell
      .answer('list_pending_path_grant_requests', [grant('g1'), grant('g2', { reason: '', agentName: 'Reader', requestedAccess: 'read_only' })])
      .answer('submit_path_grant_decision', null);
    render(<PathGrantRequestCards workspaceId="w1" />);
    await settle();
    const [first, second] = screen.getAllByRole('article', { name: 'Path grant requested' });
    expect(within(second).getByText('(no reason given)')).toBeTruthy();
    expect(within(second).getByText('Agent "Reader" wants to extend its filesystem grants:')).toBeTruthy();
    const path = within(first).getByRole('textbox') as HTMLInputElement;
    const allowOnce = within(first).getByText('Allow once') as HTMLButtonElement;

    fireEvent.change(path, { target: { value: '/home/user/projects/../../user' } });
    expect(path.getAttribute('aria-invalid')).toBe('true');
    expect(first.textContent).toContain('Path must be the requested path or a descendant of it. Requested: /home/user/projects');
    expect(allowOnce.disabled).toBe(true);
    expect((within(first).getByText('Always allow (this agent)') as HTMLButtonElement).disabled).toBe(true);

    fireEvent.change(path, { target: { value: '/home/user/projects/app ' } });
    expect(first.textContent).not.toContain('Path must be');
    fireEvent.click(within(first).getByLabelText('Read only'));
    fireEvent.click(allowOnce);
    await settle();

    // Read-only asked: "Read + write" cannot be chosen.
    const upgrade = within(second).getByLabelText('Read + write') as HTMLInputElement;
    expect(upgrade.disabled).toBe(true);
    expect(upgrade.closest('label')?.getAttribute('title')).toBe("The agent asked for read-only; you can't upgrade it here.");
    fireEvent.change(within(second).getByRole('textbox'), { target: { value: '' } });
    expect(second.textContent).not.toContain('Path must be');
    fireEvent.click(within(second).getByText('Deny'));
    await settle();

    expect(shell.callsOf('submit_path_grant_decision')).toEqual([
      { requestId: 'g1', decision: { kind: 'allowOnce', path: '/home/user/projects/app', access: 'read_only' } },
      { requestId: 'g2', decision: { kind: 'deny' } },
    ]);
    expect(screen.queryByRole('article')).toBeNull();
  });

  it('warns about broad and credential paths, one warning at most, and keeps the fields after a failure', async () => {
    shell
      .answer('list_pending_path_grant_requests', [grant('g1', { requestedPath: '/' })])
      .fail('submit_path_grant_decision', 'Approval may not upgrade access from read_only to read_write; the modal may only downgrade');
    render(<PathGrantRequestCards workspaceId="w1" />);
    await settle();
    const notes = () => screen.queryAllByRole('note').map((n) => n.textContent);
    expect(notes()).toEqual([expect.stringContaining('This is a very broad path.')]);
    fireEvent.change(field(), { target: { value: '/home/user/.ssh' } });
    expect(notes()).toEqual([expect.stringContaining('This path typically holds credentials or secrets')]);
    fireEvent.change(field(), { target: { value: '/home/user/.ssh/' } });
    expect(notes()).toEqual([expect.stringContaining('credentials')]);
    fireEvent.change(field(), { target: { value: '/home/alice' } });
    expect(notes()).toEqual([expect.stringContaining('very broad')]);

    fireEvent.click(button('Always allow (this agent)'));
    await settle();
    expect(shell.callsOf('submit_path_grant_decision')).toEqual([
      { requestId: 'g1', decision: { kind: 'allowAlways', path: '/home/alice', access: 'read_write', scope: 'agent' } },
    ]);
    expect(screen.getByRole('alert').textContent).toBe(
      'Approval may not upgrade access from read_only to read_write; the modal may only downgrade',
    );
    expect(field().value).toBe('/home/alice');
    expect(button('Allow once').disabled).toBe(false);
  });
});

const question = (extra: Partial<PendingAskUser> = {}): PendingAskUser => ({
  pendingId: 'q1',
  question: 'Which colour?',
  options: [{ label: 'Red' }, { label: 'Green', description: 'Like grass' }, { label: 'Blue' }],
  multiSelect: false,
  extraContext: null,
  ...extra,
});

function ask(pending: PendingAskUser | null) {
  act(() => {
    const store = useAssistantStore.getState();
    if (!store.sessions.s1) store.initSession({ id: 's1' } as never);
    if (pending) useAssistantStore.getState().setAskUserPending('s1', pending);
    else useAssistantStore.getState().clearAskUserPending('s1', null);
  });
}

describe('AskUserPanel', () => {
  const send = () => screen.getByRole('button', { name: /Send answer|Sending…/ }) as HTMLButtonElement;
  const sent = () => shell.callsOf('assistant_submit_user_input').map((a) => a.request);

  it('single choice: a listed choice sends its label and index, "Other" needs a text and sends only it', async () => {
    shell.answer('assistant_submit_user_input', () => later().promise);
    render(<AskUserPanel sessionId="s1" />);
    expect(screen.queryByRole('dialog')).toBeNull();
    ask(question({ extraContext: 'For the cover\npage.' }));
    const panel = screen.getByRole('dialog', { name: 'Agent question' });
    // The first choice takes the focus, not the panel around it.
    expect(document.activeElement).toBe(screen.getByLabelText(/Red/));
    // A choice is named by its label alone; its description is read after it.
    const green = screen.getByRole('radio', { name: 'Green' });
    expect(document.getElementById(green.getAttribute('aria-describedby')!)?.textContent).toBe('Like grass');
    expect(panel.textContent).toContain('For the cover\npage.');
    expect(send().disabled).toBe(true);
    fireEvent.click(screen.getByLabelText(/Other/));
    expect(screen.getByPlaceholderText('Type your answer… (Enter sends, Ctrl+Enter for a new line)').getAttribute('rows')).toBe('3');
    expect(send().disabled).toBe(true);
    fireEvent.change(screen.getByRole('textbox'), { target: { value: '  teal ' } });
    expect(send().disabled).toBe(false);
    fireEvent.click(screen.getByLabelText(/Green/));
    // Enter on the chosen radio button confirms it.
    fireEvent.keyDown(screen.getByLabelText(/Green/), { key: 'Enter' });
    await settle();
    expect(sent()).toEqual([{ pendingId: 'q1', answer: 'Green', selectedOptionIndex: 1, selectedOptionIndexes: null }]);
    expect(send().textContent).toBe('Sending…');
    expect((screen.getByLabelText(/Red/) as HTMLInputElement).disabled).toBe(true);
    // It stays until the store drops the question.
    ask(null);
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('multi-select: sorted labels then the trimmed text; only "Other" sends an empty index list', async () => {
    shell.answer('assistant_submit_user_input', null);
    render(<AskUserPanel sessionId="s1" />);
    ask(question({ multiSelect: true }));
    expect(screen.getByText('Select all that apply.')).toBeTruthy();
    fireEvent.click(screen.getByLabelText(/Blue/));
    fireEvent.click(screen.getByLabelText(/Red/));
    fireEvent.click(screen.getByLabelText(/Other/));
    fireEvent.change(screen.getByRole('textbox'), { target: { value: '  teal  ' } });
    fireEvent.click(send());
    await settle();
    ask(question({ pendingId: 'q2', multiSelect: true }));
    expect((screen.getByLabelText(/Blue/) as HTMLInputElement).checked).toBe(false);
    fireEvent.click(screen.getByLabelText(/Other/));
    expect(send().disabled).toBe(true);
    fireEvent.change(screen.getByRole('textbox'), { target: { value: 'none of them' } });
    fireEvent.click(send());
    await settle();
    expect(sent()).toEqual([
      { pendingId: 'q1', answer: 'Red, Blue, teal', selectedOptionIndex: null, selectedOptionIndexes: [0, 2] },
      { pendingId: 'q2', answer: 'none of them', selectedOptionIndex: null, selectedOptionIndexes: [] },
    ]);
  });

  it('free text: Enter sends, Ctrl+Enter breaks the line, a blank answer is never sent, a failure keeps the text', async () => {
    shell.fail('assistant_submit_user_input', 'No pending ask_user with id `q1`');
    render(<AskUserPanel sessionId="s1" />);
    ask(question({ options: [] }));
    const box = screen.getByRole('textbox') as HTMLTextAreaElement;
    expect(box.getAttribute('rows')).toBe('4');
    fireEvent.keyDown(box, { key: 'Enter' });
    fireEvent.change(box, { target: { value: '   ' } });
    fireEvent.keyDown(box, { key: 'Enter' });
    await settle();
    expect(sent()).toEqual([]);

    fireEvent.change(box, { target: { value: 'Quarterly' } });
    box.setSelectionRange(9, 9);
    fireEvent.keyDown(box, { key: 'Enter', ctrlKey: true });
    expect(box.value).toBe('Quarterly\n');
    expect(sent()).toEqual([]);
    fireEvent.change(box, { target: { value: 'Quarterly\nreport' } });
    fireEvent.keyDown(box, { key: 'Enter' });
    await settle();
    expect(sent()).toEqual([{ pendingId: 'q1', answer: 'Quarterly\nreport', selectedOptionIndex: null, selectedOptionIndexes: null }]);
    expect(screen.getByRole('alert').textContent).toBe('No pending ask_user with id `q1`');
    expect(box.value).toBe('Quarterly\nreport');
    expect(send().disabled).toBe(false);
  });

  it('the resolved event of an older question leaves the newer one', async () => {
    render(<AskUserPanel sessionId="s1" />);
    ask(question());
    ask(question({ pendingId: 'q2', question: 'Which size?' }));
    act(() => useAssistantStore.getState().clearAskUserPending('s1', 'q1'));
    expect(screen.getByRole('dialog').textContent).toContain('Which size?');
    fireEvent.click(screen.getByRole('button', { name: 'Collapse question' }));
    expect(screen.queryByRole('button', { name: /Send answer/ })).toBeNull();
    expect(screen.getByRole('dialog').textContent).toContain('Which size?');
  });
});

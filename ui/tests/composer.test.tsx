// The composer card on its own (route and callbacks as properties) and bound
// to the backend through its wrapper.
import { act, fireEvent, render, screen } from '@testing-library/react';
import { MemoryRouter, Route, Routes } from 'react-router';
import { beforeEach, describe, expect, it, vi } from 'vitest';

import { Composer, type ComposerProps } from '../src/composer/Composer';
import { ComposerWrapper } from '../src/composer/ComposerWrapper';
import { parseInput, routeFacts, workspaceRoute } from '../src/composer/composerModel';
import { resetAssistantStore, useAssistantStore } from '../src/stores/assistantStore';
import { flush, installFakeShell } from './fakeShell';

vi.mock('@xterm/xterm', async () => ({ Terminal: (await import('./xtermFake')).FakeTerminal }));
vi.mock('@xterm/addon-fit', async () => ({ FitAddon: (await import('./xtermFake')).FakeFitAddon }));
vi.mock('@xterm/addon-webgl', async () => ({ WebglAddon: (await import('./xtermFake')).FakeWebglAddon }));

const shell = installFakeShell();

const image = { type: 'image' as const, id: 'i1', path: '.velk/images/i1.png', media_type: 'image/png', filename: 'shot.png' };

function card(overrides: Partial<ComposerProps> = {}) {
  const props: ComposerProps = {
    pathname: '/workspace/a',
    onSendToChat: vi.fn(async () => ({})),
    onAgentCommand: vi.fn(async () => ({ message: 'Conversation compacted.' })),
    onPickImage: vi.fn(async () => ({ part: image })),
    agentWorking: false,
    recoverablePrompt: '',
    onRecoverablePromptConsumed: vi.fn(),
    ...overrides,
  };
  const view = render(<Composer {...props} />);
  return { props, view, rerender: (more: Partial<ComposerProps>) => view.rerender(<Composer {...props} {...more} />) };
}

const field = () => screen.getByRole('textbox', { name: 'Message' }) as HTMLTextAreaElement;
async function type(text: string) {
  fireEvent.change(field(), { target: { value: text } });
  await act(async () => {
    fireEvent.keyDown(field(), { key: 'Enter' });
  });
}
const outputs = () => [...document.querySelectorAll('.composer-output__message')].map((m) => m.textContent);

beforeEach(() => {
  shell.reset();
  resetAssistantStore();
  shell.answer('workspace_get_snapshot', { workspaceId: 'a' }).answer('get_mcp_servers', []).answer('provider_connection_list', []);
});

describe('reading the route and the line', () => {
  it.each([
    ['/workspace/a%20b/', { workspaceArea: true, routeWorkspaceId: 'a b', hasWorkspace: true }],
    ['/workspace', { workspaceArea: true, routeWorkspaceId: null, hasWorkspace: false }],
    ['/workspace/a/files', { workspaceArea: true, routeWorkspaceId: null, hasWorkspace: false }],
    ['/fleet', { workspaceArea: false, routeWorkspaceId: null, hasWorkspace: false }],
  ])('%s', (path, facts) => {
    expect(routeFacts(path)).toEqual(facts);
  });

  it('keys the session tab by the workspace, or "default"', () => {
    expect(workspaceRoute('/workspace/')).toEqual({ onWorkspace: true, workspaceKey: 'default' });
    expect(workspaceRoute('/workspace/w1')).toEqual({ onWorkspace: true, workspaceKey: 'w1' });
    expect(workspaceRoute('/fleet')).toEqual({ onWorkspace: false, workspaceKey: 'default' });
  });

  it.each([
    ['   ', false, { kind: 'empty' }],
    ['  ', true, { kind: 'chat', text: '' }],
    ['!', false, { kind: 'terminal', command: null }],
    ['!   ls -la   ', false, { kind: 'terminal', command: 'ls -la' }],
    ['/fork  carry on ', false, { kind: 'slash', rest: 'fork  carry on', name: 'fork', argument: 'carry on' }],
    ['/', false, { kind: 'slash', rest: '', name: '', argument: '' }],
  ])('%j (attachments: %s)', (text, attachments, parsed) => {
    expect(parseInput(text, attachments)).toEqual(parsed);
  });
});

describe('the composer card', () => {
  it('sends the trimmed text, and with an attachment even an empty message; blanks alone do nothing', async () => {
    const { props } = card();
    await type('   \n ');
    expect(props.onSendToChat).not.toHaveBeenCalled();
    await type('  hello \n');
    expect(props.onSendToChat).toHaveBeenCalledWith('hello', []);
    expect(field().value).toBe('');

    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: 'Attach image' }));
    });
    expect(screen.getByLabelText('Image attachments').textContent).toContain('shot.png');
    await type('  ');
    expect(props.onSendToChat).toHaveBeenLastCalledWith('', [image]);
    expect(screen.queryByLabelText('Image attachments')).toBeNull();
  });

  it('a failed send shows why and puts the draft back only into an empty field', async () => {
    let answer: (value: { error?: string }) => void = () => {};
    const onSendToChat = vi.fn(() => new Promise<{ error?: string }>((done) => (answer = done)));
    card({ onSendToChat });
    fireEvent.change(field(), { target: { value: ' first try ' } });
    fireEvent.keyDown(field(), { key: 'Enter' });
    await act(async () => answer({ error: 'Assistant request failed.' }));
    expect(field().value).toBe(' first try ');
    expect(outputs()).toEqual(['✗Assistant request failed.']);

    fireEvent.keyDown(field(), { key: 'Enter' });
    fireEvent.change(field(), { target: { value: 'typed meanwhile' } });
    await act(async () => answer({ error: 'Nope' }));
    expect(field().value).toBe('typed meanwhile');
  });

  it('runs the slash commands by their exact names', async () => {
    const { props } = card();
    const commands = vi.fn();
    window.addEventListener('velk-workspace-ui-command', (e) => commands((e as CustomEvent).detail));
    await type('/Help');
    await type('/');
    await type('/fork');
    await type('/settings now');
    await type('/compact');
    expect(props.onAgentCommand).toHaveBeenCalledWith('compact');
    expect(outputs()).toEqual([
      '✗Unknown command: /Help. Type /help for available commands.',
      '✗Unknown command: /. Type /help for available commands.',
      '✓Conversation compacted.',
    ]);
    expect(commands.mock.calls.map((c) => c[0])).toEqual([
      { action: 'fork', workspaceId: 'a', prompt: '' },
      { action: 'settings', workspaceId: 'a', prompt: null },
    ]);
    await type('/help');
    expect(screen.getByRole('dialog', { name: 'Available commands' }).textContent).toContain(
      "Anything that doesn't start with / is sent to the agent.",
    );
  });

  it('outside a workspace "!" and the workspace commands say what is missing', async () => {
    card({ pathname: '/fleet', onAgentCommand: undefined });
    expect(field().placeholder).toBe('Open a workspace to chat, or run a /command (/help)...');
    await type('! ls');
    expect(field().value).toBe('');
    await type('/settings');
    await type('/clear');
    expect(outputs()).toEqual([
      '✗Open a workspace to run terminal commands.',
      '✗Open a workspace to use /settings.',
      '✗Assistant commands are not available here.',
    ]);
    // Escape in the field clears them.
    fireEvent.keyDown(field(), { key: 'Escape' });
    expect(outputs()).toEqual([]);
  });

  it('keeps the five newest messages', async () => {
    card();
    for (let i = 1; i <= 6; i++) await type(`/nope${i}`);
    expect(outputs().map((t) => t?.match(/nope\d/)?.[0])).toEqual(['nope2', 'nope3', 'nope4', 'nope5', 'nope6']);
  });

  it('"!" opens the terminal in place of the field; Ctrl+\\ toggles it, but not on the fleet page', async () => {
    const { rerender } = card();
    await type('!');
    expect(screen.queryByRole('textbox', { name: 'Message' })).toBeNull();
    expect(await screen.findByRole('button', { name: 'Back to chat' })).toBeTruthy();
    const toggle = () => {
      const event = new KeyboardEvent('keydown', { key: '\\', code: 'Backslash', ctrlKey: true, bubbles: true, cancelable: true });
      act(() => {
        document.dispatchEvent(event);
      });
      return event.defaultPrevented;
    };
    expect(toggle()).toBe(true);
    expect(field()).toBeTruthy();
    expect(toggle()).toBe(true);
    expect(screen.queryByRole('textbox', { name: 'Message' })).toBeNull();
    rerender({ pathname: '/fleet' });
    expect(toggle()).toBe(false);
  });

  it('restores each workspace draft and terminal mode on return and drops the attachments', async () => {
    const { rerender } = card();
    fireEvent.change(field(), { target: { value: 'draft for a' } });
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: 'Attach image' }));
    });
    rerender({ pathname: '/workspace/b' });
    expect(field().value).toBe('');
    expect(screen.queryByLabelText('Image attachments')).toBeNull();
    await type('!');
    rerender({ pathname: '/workspace/a' });
    expect(field().value).toBe('draft for a');
    expect(screen.queryByLabelText('Image attachments')).toBeNull();
    rerender({ pathname: '/workspace/b' });
    expect(screen.queryByRole('textbox', { name: 'Message' })).toBeNull();
  });

  it('a pasted text still asks for a clipboard image, and a recoverable prompt fills only an empty field', async () => {
    const file = new File(['x'], 'pasted.png', { type: 'image/png' });
    const onReadClipboardImage = vi.fn(async () => file);
    const onAttachImage = vi.fn(async () => ({ part: image }));
    const url = vi.fn(() => 'blob:preview');
    vi.stubGlobal('URL', Object.assign(URL, { createObjectURL: url, revokeObjectURL: vi.fn() }));
    const { props, rerender } = card({ onReadClipboardImage, onAttachImage });
    await act(async () => {
      fireEvent.paste(field(), { clipboardData: { items: [{ kind: 'string', type: 'text/plain', getAsFile: () => null }] } });
      await flush();
    });
    expect(onReadClipboardImage).toHaveBeenCalledTimes(1);
    expect(onAttachImage).toHaveBeenCalledWith(file);
    expect((screen.getByAltText('shot.png') as HTMLImageElement).src).toBe('blob:preview');

    rerender({ recoverablePrompt: 'taken back' });
    expect(field().value).toBe('taken back');
    expect(props.onRecoverablePromptConsumed).toHaveBeenCalledTimes(1);
    fireEvent.change(field(), { target: { value: 'mine' } });
    rerender({ recoverablePrompt: 'another' });
    expect(field().value).toBe('mine');
  });
});

describe('the composer bound to the backend', () => {
  const session = { id: 's1', updatedAt: 1 };
  const sent = { id: 'm1', sessionId: 's1', role: 'user', content: [{ type: 'text', text: 'hello' }], createdAt: 2 };

  function mount(path = '/workspace/a') {
    return render(
      <MemoryRouter initialEntries={[path]}>
        <Routes>
          <Route path="*" element={<ComposerWrapper />} />
        </Routes>
      </MemoryRouter>,
    );
  }

  it('sends to the workspace session with its connection and marks a queued message', async () => {
    shell
      .answer('workspace_get_or_create_session', { session, providerConnectionId: 'c1' })
      .answer('assistant_send_message', { session, message: sent, run: null, queued: true });
    mount();
    await type('hello');
    await act(flush);
    expect(shell.callsOf('assistant_send_message')).toEqual([{ sessionId: 's1', message: 'hello', connectionId: 'c1', images: [] }]);
    const state = useAssistantStore.getState();
    expect(state.activeSessionByTab['workspace:a']).toBe('s1');
    expect(state.sessions.s1.messages.map((m) => m.id)).toEqual(['m1']);
    expect(state.sessions.s1.queuedMessageIds).toEqual(['m1']);
  });

  it('without a connection it neither sends nor attaches, and says why', async () => {
    shell.answer('workspace_get_or_create_session', { session, providerConnectionId: null });
    mount();
    await type('hello');
    await act(flush);
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: 'Attach image' }));
      await flush();
    });
    expect(shell.callsOf('assistant_send_message')).toEqual([]);
    expect(outputs()).toEqual([
      '✗Add an enabled assistant provider connection before sending prompts from this workspace.',
      '✗Add an enabled assistant provider connection before attaching images.',
    ]);
    expect(field().value).toBe('hello');
  });

  it('clears the conversation into a new session and reports compaction outcomes', async () => {
    let created = 0;
    shell
      .answer('workspace_get_or_create_session', () => ({ session: { id: created++ < 1 ? 's1' : 's2' }, providerConnectionId: 'c1' }))
      .answer('assistant_delete_session', null)
      .answer('assistant_compact_session', { compaction: null, summaryMessage: null });
    mount();
    await type('/clear');
    await act(flush);
    expect(shell.callsOf('assistant_delete_session')).toEqual([{ sessionId: 's1' }]);
    expect(useAssistantStore.getState().activeSessionByTab['workspace:a']).toBe('s2');
    await type('/compact');
    await act(flush);
    expect(shell.callsOf('assistant_compact_session')).toEqual([{ sessionId: 's2', connectionId: 'c1' }]);
    shell.answer('assistant_compact_session', { compaction: { strategy: 'session_rotation_summary' }, summaryMessage: null });
    await type('/compact');
    await act(flush);
    shell.fail('assistant_compact_session', 'Compaction needs a connection that answers.');
    await type('/compact');
    await act(flush);
    expect(outputs()).toEqual([
      '✓Conversation history cleared.',
      '✓There is not enough history to compact yet.',
      '✓Conversation compacted. The CLI session will rotate on the next prompt.',
      '✗Compaction needs a connection that answers.',
    ]);
  });

  it('tells the user when the model takes no images', async () => {
    shell
      .answer('workspace_get_or_create_session', { session, providerConnectionId: 'c1' })
      .answer('assistant_connection_supports_images', false);
    mount();
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: 'Attach image' }));
      await flush();
    });
    await act(flush);
    expect(outputs()).toEqual(['✗The selected model does not support image input.']);
    expect(shell.callsOf('workspace_pick_and_store_image')).toEqual([]);
  });
});

// The chat transcript: which messages make rows, how tool-only replies
// merge, what brings the view down, the queue's editing, the footer, images
// and a history of 10,000 messages.
import { act, fireEvent, render, screen } from '@testing-library/react';
import { Profiler } from 'react';
import { beforeEach, describe, expect, it, vi } from 'vitest';

import type { AssistantMessage, ContentPart } from '../src/api/types';
import { resetAssistantStore, useAssistantStore } from '../src/stores/assistantStore';
import { ChatTranscript, SessionTranscript, useStreamedMessages } from '../src/transcript/ChatTranscript';
import {
  buildItems,
  continuesPrevious,
  displayParts,
  forceScrollKey,
  formatElapsed,
  thinkingPreview,
  visibleMessages,
} from '../src/transcript/transcriptModel';
import { WorkspaceTaskTranscriptPanel } from '../src/transcript/WorkspaceTaskTranscriptPanel';
import { flush, installFakeShell } from './fakeShell';
import { installLayoutFake, settle } from './layoutFake';

const shell = installFakeShell();

const msg = (id: string, role: AssistantMessage['role'], content: ContentPart[], createdAt = 1): AssistantMessage => ({
  id,
  sessionId: 's1',
  role,
  content,
  createdAt,
});
const text = (t: string): ContentPart => ({ type: 'text', text: t });
const use = (id: string, name = 'fs_read'): ContentPart => ({ type: 'tool_use', tool_call_id: id, tool_name: name, arguments: { path: id } });
const user = (id: string, t: string) => msg(id, 'user', [text(t)]);
const reply = (id: string, t: string) => msg(id, 'assistant', [text(t)]);
const toolOnly = (id: string) => msg(id, 'assistant', [text(' '), use(`${id}-call`)]);
const toolMsg = (id: string) => msg(id, 'tool', [{ type: 'tool_result', tool_call_id: 'x', payload: {} }]);

beforeEach(() => {
  installLayoutFake();
  shell.reset();
  resetAssistantStore();
});

describe('the rows of a conversation', () => {
  it('merges tool-only replies across tool messages into one group whose key follows its members', () => {
    const three = [user('u', 'go'), toolOnly('a'), toolMsg('t1'), toolOnly('b'), toolMsg('t2'), toolOnly('c'), reply('r', 'done')];
    const items = buildItems(visibleMessages(three, {}), false);
    expect(items.map((i) => i.key)).toEqual(['message:u', 'tool-group:a-b-c', 'message:r']);
    expect(continuesPrevious(items, 1)).toBe(false);
    expect(continuesPrevious(items, 2)).toBe(true);
    const four = buildItems([...three.slice(0, 6), toolOnly('d')], true);
    expect(four.map((i) => i.key)).toEqual(['load-earlier', 'message:u', 'tool-group:a-b-c-d']);
    expect(buildItems([user('u', 'go'), toolOnly('a'), reply('r', 'x')], false).map((i) => i.key)).toEqual([
      'message:u',
      'message:a',
      'message:r',
    ]);
  });

  it('drops empty replies until streaming text arrives, and hides run triggers and empty user messages', () => {
    const messages = [
      user('u1', 'hello'),
      msg('u2', 'user', [text('--- Manual run at 10:00')]),
      msg('u3', 'user', []),
      msg('a1', 'assistant', [text('')]),
    ];
    // The trigger's own text is hidden; where its run starts is marked.
    expect(buildItems(visibleMessages(messages, {}), false).map((i) => i.key)).toEqual(['message:u1', 'run-start:u2']);
    expect(buildItems(visibleMessages(messages, { a1: 'Hi' }), false).map((i) => i.key)).toEqual([
      'message:u1',
      'run-start:u2',
      'message:a1',
    ]);
    // The hidden trigger is passed over: the message before it decides.
    expect(forceScrollKey(messages.slice(0, 2))).toBe('u1');
    expect(forceScrollKey([...messages.slice(0, 1), reply('a2', 'x')])).toBeNull();
  });

  it('starts each scheduled run as its own answer, never inside the one before', () => {
    // An answer, then two scheduled ticks whose tool calls would otherwise
    // merge into one group continuing that answer's card.
    const messages = [
      user('u1', 'hello'),
      reply('a1', 'Here is the answer.'),
      msg('t1', 'user', [text('--- New scheduled run at 00:52 ---\nTool outputs above')], 52),
      toolOnly('b1'),
      toolMsg('r1'),
      toolOnly('b2'),
      msg('t2', 'user', [text('--- New scheduled run at 00:53 ---')], 53),
      toolOnly('c1'),
      toolMsg('r2'),
      toolOnly('c2'),
    ];
    const items = buildItems(visibleMessages(messages, {}), false);
    expect(items.map((i) => i.key)).toEqual([
      'message:u1',
      'message:a1',
      'run-start:t1',
      'tool-group:b1-b2',
      'run-start:t2',
      'tool-group:c1-c2',
    ]);
    expect(items.map((_, i) => continuesPrevious(items, i))).toEqual([false, false, false, false, false, false]);
    expect(items[2]).toMatchObject({ kind: 'run-start', trigger: 'scheduled', createdAt: 52 });

    render(<ChatTranscript messages={messages} />);
    const marks = screen.getAllByRole('separator');
    expect(marks.map((m) => m.textContent)).toEqual([expect.stringContaining('Scheduled run'), expect.stringContaining('Scheduled run')]);
    // Each run's answer has a header of its own.
    expect(document.querySelectorAll('.chat-message--assistant .chat-message__header')).toHaveLength(3);
  });

  it('starts a delegated run with its mark before the manager\'s request, which stays shown', () => {
    const request = msg(
      'd1',
      'user',
      [text('You have been assigned a workspace-local task by the manager.\n\nTask ID: t1\nTask title: Draft the report')],
      47,
    );
    const messages = [request, toolOnly('b1'), toolMsg('r1'), toolOnly('b2'), reply('a1', 'BLOCKED: no data.')];
    const items = buildItems(visibleMessages(messages, {}), false);
    expect(items.map((i) => i.key)).toEqual(['run-start:d1', 'message:d1', 'tool-group:b1-b2', 'message:a1']);
    expect(items[0]).toMatchObject({ kind: 'run-start', trigger: 'delegated', createdAt: 47 });
    // A user's message that merely quotes the words is no delegation.
    const quoted = [user('u1', 'Why does it say "You have been assigned a workspace-local task by the manager."?')];
    expect(buildItems(quoted, false).map((i) => i.key)).toEqual(['message:u1']);

    render(<ChatTranscript messages={messages} userLabel="Main agent" />);
    const mark = screen.getByRole('separator');
    expect(mark.textContent).toContain('Delegated run');
    expect(mark.getAttribute('aria-label')).toMatch(/^Delegated run, /);
    expect(screen.getByText('Main agent')).toBeTruthy();
    expect(screen.getByText(/Task title: Draft the report/)).toBeTruthy();
  });

  it('builds the parts of a reply in order, with the streamed text last', () => {
    const message = msg('a', 'assistant', [
      { type: 'thinking', text: 'hmm ' },
      { type: 'thinking', text: 'ok' },
      text('one'),
      text('two'),
      use('c1'),
      use('c2'),
      { type: 'tool_result', tool_call_id: 'c1', payload: {} },
    ]);
    expect(displayParts(message, 'more').map((p) => p.kind)).toEqual(['thinking', 'text', 'tools', 'text']);
    expect(displayParts(message, undefined)[1]).toEqual({ kind: 'text', text: 'onetwo', streaming: false });
  });

  it('formats the elapsed time and the thinking preview', () => {
    expect(formatElapsed(0, 7_900)).toBe('0:07');
    expect(formatElapsed(0, 750_000)).toBe('12:30');
    expect(formatElapsed(5_000, 0)).toBe('0:00');
    expect(thinkingPreview('  a \n\n b ')).toBe('a b');
    expect(thinkingPreview('x'.repeat(121))).toBe(`${'x'.repeat(120)}…`);
  });
});

describe('ChatTranscript', () => {
  it('keeps only the visible rows of 10,000 messages in the DOM', async () => {
    const messages = Array.from({ length: 10_000 }, (_, i) => (i % 2 ? reply(`m${i}`, `answer ${i}`) : user(`m${i}`, `question ${i}`)));
    const { container } = render(<ChatTranscript messages={messages} />);
    await settle();
    const rows = container.querySelectorAll('.virtual-list__row');
    // 600 px of view and 1400 px of overscan above it, at 48 + 12 px a row.
    expect(rows.length).toBeGreaterThan(0);
    expect(rows.length).toBeLessThanOrEqual(40);
    expect(container.querySelectorAll('.chat-message').length).toBe(rows.length);
    // It opened at the bottom: the newest message is among them.
    expect(screen.getByText('answer 9999')).toBeTruthy();
  });

  it('draws the answer after a tool call in the same card: flush rows, no border between them', async () => {
    const turn = [user('u', 'go'), toolOnly('a'), toolMsg('t1'), reply('r', 'the answer')];
    const { container } = render(<ChatTranscript messages={turn} />);
    await settle();
    const card = (key: string) => container.querySelector(`[data-key="${key}"] .chat-message`) as HTMLElement;
    const row = (key: string) => container.querySelector(`[data-key="${key}"]`) as HTMLElement;
    expect(card('message:a').classList.contains('is-followed')).toBe(true);
    expect(card('message:a').classList.contains('is-continued')).toBe(false);
    expect(card('message:r').classList.contains('is-continued')).toBe(true);
    expect(card('message:r').classList.contains('is-followed')).toBe(false);
    expect(card('message:u').className).toBe('chat-message chat-message--user');
    // Rows of one height: the answer's row starts where the tool row ends,
    // while the tool row keeps its gap below the user's row.
    const top = (key: string) => parseFloat(row(key).style.top);
    const step = top('message:r') - top('message:a');
    expect(step).toBeGreaterThan(0);
    expect(top('message:a') - top('message:u')).toBe(step + 12);
  });

  it('shows a thinking part alone, but not once the reply is merged into a tool group', () => {
    const thinkingTools = msg('a', 'assistant', [{ type: 'thinking', text: 'plan it' }, use('c1')]);
    const view = render(<ChatTranscript messages={[user('u', 'go'), thinkingTools]} />);
    expect(screen.getByText('Thinking')).toBeTruthy();
    view.rerender(<ChatTranscript messages={[user('u', 'go'), thinkingTools, toolOnly('b')]} />);
    expect(screen.queryByText('Thinking')).toBeNull();
    expect(screen.getAllByText('Read')).toHaveLength(2);
  });

  it('a finished reply goes on revealing from where the stream was, then shows whole', async () => {
    const long = 'word '.repeat(400).trim();
    const streaming = msg('a', 'assistant', [text('')]);
    const view = render(<ChatTranscript messages={[user('u', 'go'), streaming]} streamingText={{ a: long }} isStreaming />);
    await act(() => new Promise((done) => setTimeout(done, 150)));
    const shown = () => view.container.querySelector('.chat-message--assistant .markdown-content')?.textContent?.length ?? 0;
    const during = shown();
    expect(during).toBeGreaterThan(0);
    expect(during).toBeLessThan(long.length);
    view.rerender(<ChatTranscript messages={[user('u', 'go'), msg('a', 'assistant', [text(long)])]} />);
    expect(shown()).toBeGreaterThanOrEqual(during);
    expect(shown()).toBeLessThan(long.length);
    await act(() => new Promise((done) => setTimeout(done, 1500)));
    expect(shown()).toBe(long.length);
  });

  it('edits a queued message: saving trims, the same text sends nothing, Escape cancels', () => {
    const onEdit = vi.fn();
    const onDelete = vi.fn();
    const queued = user('q', ' fix the tests ');
    const view = render(
      <ChatTranscript
        messages={[queued]}
        queuedMessageIds={['q']}
        onEditQueuedMessage={onEdit}
        onDeleteQueuedMessage={onDelete}
      />,
    );
    expect(screen.getByText('Queued').getAttribute('title')).toBe('Waiting for the agent to pick this up');
    const edit = () => fireEvent.click(screen.getByRole('button', { name: 'Edit queued message' }));
    const field = () => screen.getByRole('textbox', { name: 'Edit queued message' }) as HTMLTextAreaElement;

    edit();
    fireEvent.change(field(), { target: { value: 'fix the tests  ' } });
    fireEvent.keyDown(field(), { key: 'Enter' });
    expect(onEdit).not.toHaveBeenCalled();
    expect(screen.queryByRole('textbox', { name: 'Edit queued message' })).toBeNull();

    edit();
    fireEvent.change(field(), { target: { value: '   ' } });
    expect((screen.getByRole('button', { name: 'Save' }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.keyDown(field(), { key: 'Escape' });

    edit();
    fireEvent.change(field(), { target: { value: '  fix the lint too \n' } });
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    expect(onEdit).toHaveBeenCalledWith('q', 'fix the lint too');

    fireEvent.click(screen.getByRole('button', { name: 'Remove queued message' }));
    expect(onDelete).toHaveBeenCalledWith('q');

    // Delivered: chip and buttons go.
    view.rerender(<ChatTranscript messages={[queued]} queuedMessageIds={[]} onEditQueuedMessage={onEdit} />);
    expect(screen.queryByText('Queued')).toBeNull();
    expect(screen.queryByRole('button', { name: 'Edit queued message' })).toBeNull();
  });

  it('the footer shows the running indicator, else the last error in its style, else nothing', () => {
    const messages = [user('u', 'hi')];
    const view = render(<ChatTranscript messages={messages} isStreaming />);
    expect(screen.getByRole('status').textContent).toBe('');
    expect(screen.getByAltText('Velk')).toBeTruthy();
    view.rerender(<ChatTranscript messages={messages} isStreaming runStartedAt={Date.now() - 65_000} />);
    expect(screen.getByRole('status').textContent).toBe('1:05');
    view.rerender(<ChatTranscript messages={messages} runError="Usage limit reached" runErrorIsLimit />);
    expect(screen.getByRole('alert').textContent).toBe('⏳Usage limit reached');
    view.rerender(<ChatTranscript messages={messages} runError="Boom" />);
    expect(screen.getByRole('alert').textContent).toBe('⚠Boom');
    view.rerender(<ChatTranscript messages={messages} />);
    expect(view.container.querySelector('.virtual-list__footer')).toBeNull();
  });

  it('loads earlier history from its row and from scrolling near the top', async () => {
    const onLoad = vi.fn();
    const view = render(<ChatTranscript messages={[user('u', 'hi')]} hasOlderMessages onLoadOlderMessages={onLoad} />);
    fireEvent.click(screen.getByRole('button', { name: 'Load earlier' }));
    expect(onLoad).toHaveBeenCalledTimes(1);
    fireEvent.wheel(view.container.querySelector('.chat-transcript')!, { deltaY: -10 });
    expect(onLoad).toHaveBeenCalledTimes(2);
    view.rerender(<ChatTranscript messages={[user('u', 'hi')]} hasOlderMessages isLoadingOlderMessages onLoadOlderMessages={onLoad} />);
    expect((screen.getByRole('button', { name: 'Loading…' }) as HTMLButtonElement).disabled).toBe(true);
  });

  it('reads image attachments from the workspace and zooms them; a failed read says so', async () => {
    shell.answer('workspace_read_file_base64', (args: Record<string, unknown>) => {
      const path = (args.request as { path: string }).path;
      if (path.endsWith('gone.png')) return null;
      return { mime: 'image/png', base64: 'AAAA' };
    });
    const image = (id: string, path: string, filename?: string): ContentPart => ({ type: 'image', id, path, media_type: 'image/png', filename });
    render(
      <ChatTranscript
        workspaceId="w1"
        messages={[msg('u', 'user', [text('look'), image('i1', '.velk/images/a.png', 'shot.png'), image('i2', '.velk/images/gone.png')])]}
      />,
    );
    await act(flush);
    await act(flush);
    const thumb = screen.getByAltText('shot.png') as HTMLImageElement;
    expect(thumb.src).toBe('data:image/png;base64,AAAA');
    expect(shell.callsOf('workspace_read_file_base64')[0]).toEqual({ request: { workspaceId: 'w1', path: '.velk/images/a.png' } });
    fireEvent.click(thumb);
    expect(screen.getByRole('dialog', { name: 'shot.png' })).toBeTruthy();
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(screen.getByText('Image unavailable')).toBeTruthy();
  });

  it('a scroll request follows only when the view is at the bottom', async () => {
    const messages = Array.from({ length: 100 }, (_, i) => user(`m${i}`, `q${i}`));
    const view = render(<ChatTranscript messages={messages} />);
    await settle();
    const el = view.container.querySelector('.chat-transcript') as HTMLElement;
    const bottom = () => el.scrollHeight - el.clientHeight;
    expect(el.scrollTop).toBe(bottom());
    // A new reply while scrolled up does not move the view; a new user message does.
    await act(async () => {
      el.scrollTop = 100;
      el.dispatchEvent(new Event('scroll'));
    });
    await settle();
    view.rerender(<ChatTranscript messages={[...messages, reply('r', 'hi')]} />);
    await settle();
    expect(el.scrollTop).toBe(100);
    await act(async () => {
      window.dispatchEvent(new Event('velk-scroll-chat-bottom'));
    });
    await settle();
    expect(el.scrollTop).toBe(100);
    view.rerender(<ChatTranscript messages={[...messages, reply('r', 'hi'), user('n', 'next')]} />);
    await settle();
    expect(el.scrollTop).toBe(bottom());
  });
});

it('a session transcript draws its deltas at the next frame, not as each arrives, and none of another session', async () => {
  const store = useAssistantStore.getState();
  store.initSession({ id: 's1' });
  store.initSession({ id: 's2' });
  let commits = 0;
  const view = render(
    <Profiler id="transcript" onRender={() => commits++}>
      <SessionTranscript sessionId="s1" messages={[user('u', 'go'), msg('a', 'assistant', [text('')])]} isStreaming />
    </Profiler>,
  );
  await act(() => new Promise((done) => setTimeout(done, 50)));
  const shown = () => view.container.querySelector('.chat-message--assistant .markdown-content')?.textContent ?? '';
  commits = 0;
  act(() => {
    for (const word of ['Hello ', 'there, ', 'reader.']) useAssistantStore.getState().appendDelta('s1', 'a', word);
    useAssistantStore.getState().appendDelta('s2', 'b', 'elsewhere');
  });
  expect(commits).toBe(0);
  await act(() => new Promise((done) => setTimeout(done, 1500)));
  expect(shown()).toBe('Hello there, reader.');
  commits = 0;
  act(() => useAssistantStore.getState().appendDelta('s2', 'b', ' and more'));
  await act(() => new Promise((done) => setTimeout(done, 100)));
  expect(commits).toBe(0);
});

it('a session transcript is laid out again when a message starts or stops streaming; its row follows the deltas between itself', async () => {
  const store = useAssistantStore.getState();
  store.initSession({ id: 's1' });
  const frame = () => act(() => new Promise((done) => setTimeout(done, 40)));
  let layouts = 0;
  function Layout() {
    useStreamedMessages('s1');
    layouts++;
    return null;
  }
  const view = render(
    <>
      <Layout />
      <SessionTranscript sessionId="s1" messages={[user('u', 'go'), msg('a', 'assistant', [text('')])]} isStreaming />
    </>,
  );
  const shown = () => view.container.querySelector('.chat-message--assistant .markdown-content')?.textContent ?? '';
  const words = ['Hello ', 'there, ', 'reader ', 'of ', 'the ', 'streamed ', 'words.'];
  for (const word of words) {
    act(() => useAssistantStore.getState().appendDelta('s1', 'a', word));
    await frame();
  }
  expect(layouts).toBe(2);
  await act(() => new Promise((done) => setTimeout(done, 1500)));
  expect(shown()).toBe(words.join(''));
  act(() => useAssistantStore.getState().setRunStatus('s1', { id: 'r1', sessionId: 's1', status: 'completed' }));
  await frame();
  expect(layouts).toBe(3);
});

describe('WorkspaceTaskTranscriptPanel', () => {
  const task = { id: 't1', title: 'Summarise the logs', status: 'running', sessionId: 'task-session-123456', assignedAgentDisplayName: 'Researcher' };

  it('loads a session the store does not hold, and shows one it holds at once', async () => {
    shell
      .answer('assistant_get_session', { id: task.sessionId })
      .answer('assistant_load_session_messages_page', { messages: [reply('a', 'found it')], toolCalls: [], nextCursor: null, hasMore: false, totalCount: 1 })
      .answer('assistant_list_runs', []);
    const view = render(<WorkspaceTaskTranscriptPanel task={task} onClose={() => {}} />);
    expect(screen.getByText('Loading transcript…')).toBeTruthy();
    await act(flush);
    await act(flush);
    expect(screen.getByText('found it')).toBeTruthy();
    expect(screen.getByRole('region', { name: 'Transcript for Summarise the logs' }).textContent).toContain('Researcher·session task-ses');
    view.unmount();

    shell.calls = [];
    render(<WorkspaceTaskTranscriptPanel task={task} onClose={() => {}} />);
    expect(screen.getByText('found it')).toBeTruthy();
    expect(shell.callsOf('assistant_get_session')).toEqual([]);
  });

  it('says when there is no session or the load failed', async () => {
    const view = render(<WorkspaceTaskTranscriptPanel task={{ ...task, sessionId: null }} onClose={() => {}} />);
    expect(screen.getByText(/This task has no session transcript/)).toBeTruthy();
    view.unmount();
    shell.fail('assistant_get_session', 'Workspace database is closed.');
    shell.answer('assistant_load_session_messages_page', { messages: [] }).answer('assistant_list_runs', []);
    render(<WorkspaceTaskTranscriptPanel task={{ ...task, sessionId: 'other' }} onClose={() => {}} />);
    await act(flush);
    await act(flush);
    expect(screen.getByText('Workspace database is closed.')).toBeTruthy();
    expect(useAssistantStore.getState().sessions.other).toBeUndefined();
  });
});

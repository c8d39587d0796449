import { beforeEach, describe, expect, it, vi } from 'vitest';

import type { AssistantEventEnvelope, AssistantMessage, AssistantRun, RunStatus } from '../src/api/types';
import { resetActiveRunsStore, useActiveRunsStore } from '../src/stores/activeRunsStore';
import { dispatchAssistantEvent, forgetHeldAssistantEvents } from '../src/stores/assistantEvents';
import { resetAssistantStore, useAssistantStore } from '../src/stores/assistantStore';

const S = 's1';
const W = 'w1';
const store = () => useAssistantStore.getState();
const state = () => store().sessions[S];

const session = (id = S) => ({ id, kind: 'manager', createdAt: 1, updatedAt: 1 });
const text = (t: string) => ({ type: 'text' as const, text: t });
const message = (id: string, role: AssistantMessage['role'] = 'assistant', parts = [text(id)]): AssistantMessage => ({
  id, sessionId: S, role, content: parts, createdAt: 1,
});
const run = (id: string, status: RunStatus): AssistantRun => ({ id, sessionId: S, status });

function emit(type: string, payload: Record<string, unknown>, workspaceId: string | null = W) {
  const envelope: AssistantEventEnvelope = { sessionId: S, workspaceId, timestamp: 0, event: { type, payload } };
  dispatchAssistantEvent(envelope);
}

beforeEach(() => {
  resetAssistantStore();
  resetActiveRunsStore();
  store().initSession(session());
});

describe('messages', () => {
  it('a message seen from both the send result and its event is kept once, and counted once', () => {
    store().loadSessionData(S, session(), [], [], [], [], null, false, 4);
    store().addMessage(S, message('m1', 'user'));
    emit('message_created', { message: message('m1', 'user') });
    expect(state().messages.map((m) => m.id)).toEqual(['m1']);
    expect(state().totalMessageCount).toBe(5);
  });

  it('events for a session the UI has not loaded are dropped, except its creation', () => {
    dispatchAssistantEvent({ sessionId: 'other', event: { type: 'message_created', payload: { message: message('x') } } });
    dispatchAssistantEvent({ sessionId: 'other', event: { type: 'assistant_delta', payload: { message_id: 'x', text: 'a' } } });
    expect(store().sessions.other).toBeUndefined();
    expect(store().streamingText.other).toBeUndefined();
    dispatchAssistantEvent({ sessionId: 'other', event: { type: 'session_created', payload: { session: session('other') } } });
    expect(store().sessions.other.messages).toEqual([]);
  });

  it('initSession leaves an existing state, its record included, as it is', () => {
    store().addMessage(S, message('m1'));
    store().initSession({ ...session(), title: 'renamed' });
    expect(state().session.title).toBeUndefined();
    expect(state().messages).toHaveLength(1);
  });

  it('deleting a user message offers its text back; an assistant message offers nothing', () => {
    store().addMessage(S, message('u1', 'user', [text('  first part '), text('second  ')]));
    store().addMessage(S, message('a1', 'assistant', [text('answer')]));
    store().markMessageQueued(S, 'u1');
    emit('message_deleted', { message_id: 'a1' });
    expect(store().recoverablePrompts[S]).toBeUndefined();
    emit('message_deleted', { message_id: 'u1' });
    expect(store().recoverablePrompts[S]).toBe('first part second');
    expect(state().messages).toEqual([]);
    expect(state().queuedMessageIds).toEqual([]);
    store().clearRecoverablePrompt(S);
    expect(store().recoverablePrompts[S]).toBeUndefined();
  });

  it('the total never drops below zero', () => {
    store().loadSessionData(S, session(), [message('m1')], [], [], [], null, false, 0);
    store().removeMessage(S, 'm1');
    expect(state().totalMessageCount).toBe(0);
  });

  it('completing drops only that message’s streaming text; an unseen message is not added', () => {
    store().addMessage(S, message('a1'));
    emit('assistant_delta', { message_id: 'a1', text: 'Hel' });
    emit('assistant_delta', { message_id: 'a2', text: 'other' });
    emit('assistant_message_completed', { message: message('a1', 'assistant', [text('Hello')]) });
    expect(state().messages[0].content).toEqual([text('Hello')]);
    expect(store().streamingText[S]).toEqual({ a2: 'other' });
    emit('assistant_message_completed', { message: message('ghost') });
    emit('assistant_message_updated', { message: message('ghost') });
    expect(state().messages.map((m) => m.id)).toEqual(['a1']);
  });

  it('an older page goes in front, without duplicates, and sets the paging state', () => {
    store().addMessage(S, message('m3'));
    store().setOlderMessagesLoading(S, true);
    const cursor = { sessionId: S, createdAt: 1, messageId: 'm1' };
    const call = { id: 't1', runId: 'r', sessionId: S, toolName: 'read', params: {}, status: 'completed' as const };
    store().prependMessagePage(S, [message('m1'), message('m2'), message('m3')], [call, call], cursor, true, 9);
    expect(state().messages.map((m) => m.id)).toEqual(['m1', 'm2', 'm3']);
    expect(state().toolCalls).toHaveLength(1);
    expect(state()).toMatchObject({ olderMessageCursor: cursor, hasOlderMessages: true, isLoadingOlderMessages: false, totalMessageCount: 9 });
  });
});

describe('runs and streaming', () => {
  it('run_started sets the start time once; run_completed clears it and the open question', () => {
    vi.spyOn(Date, 'now').mockReturnValue(1000);
    emit('run_started', { run: run('r1', 'running') });
    expect(state()).toMatchObject({ isStreaming: true, runStartedAt: 1000 });
    vi.spyOn(Date, 'now').mockReturnValue(2000);
    emit('run_started', { run: run('r2', 'running') });
    expect(state().runStartedAt).toBe(1000);
    emit('ask_user_requested', { pending_id: 'p1', question: 'Which?', options: [{ label: 'A' }], multi_select: false });
    emit('assistant_delta', { message_id: 'a1', text: 'x' });
    emit('run_completed', { run: run('r1', 'completed') });
    expect(state()).toMatchObject({ isStreaming: false, runStartedAt: null, pendingAskUser: null });
    expect(store().streamingText[S]).toBeUndefined();
    expect(state().runs.map((r) => [r.id, r.status])).toEqual([['r1', 'completed'], ['r2', 'running']]);
  });

  it('a delta appends to its own message and session only, leaving the others as they were', () => {
    store().initSession(session('s2'));
    store().appendDelta('s2', 'b1', 'other');
    const other = { texts: store().streamingText.s2, state: store().sessions.s2 };
    emit('assistant_delta', { message_id: 'a1', text: 'Hel' });
    expect(state().isStreaming).toBe(true);
    const held = state();
    emit('assistant_delta', { message_id: 'a1', text: 'lo' });
    emit('assistant_delta', { message_id: 'a2', text: 'x' });
    expect(store().streamingText[S]).toEqual({ a1: 'Hello', a2: 'x' });
    expect(state()).toBe(held);
    expect(store().streamingText.s2).toBe(other.texts);
    expect(store().sessions.s2).toBe(other.state);
    emit('run_completed', { run: run('r1', 'completed') });
    expect(store().streamingText[S]).toBeUndefined();
    expect(store().streamingText.s2).toEqual({ b1: 'other' });
  });

  it('run_queued alone marks the session streaming without a start time', () => {
    emit('run_queued', { run: run('r1', 'queued') });
    expect(state()).toMatchObject({ isStreaming: true, runStartedAt: null });
  });

  it('active runs are counted per workspace only when the envelope names one', () => {
    emit('run_queued', { run: run('r1', 'queued') });
    emit('run_started', { run: run('r1', 'running') });
    emit('run_started', { run: run('r2', 'running') }, null);
    expect(useActiveRunsStore.getState().activeRunsByWorkspace).toEqual({ [W]: ['r1'] });
    expect(state().runs).toHaveLength(2);
    const before = useActiveRunsStore.getState();
    emit('run_failed', { run: run('r9', 'failed') });
    expect(useActiveRunsStore.getState()).toBe(before);
    emit('run_cancelled', { run: run('r1', 'cancelled') });
    expect(useActiveRunsStore.getState().activeRunsByWorkspace).toEqual({});
  });

  it('a repeated start leaves the active-runs state object as it was', () => {
    useActiveRunsStore.getState().markRunStarted(W, 'r1');
    const before = useActiveRunsStore.getState().activeRunsByWorkspace;
    useActiveRunsStore.getState().markRunStarted(W, 'r1');
    expect(useActiveRunsStore.getState().activeRunsByWorkspace).toBe(before);
  });

  it('tool calls are replaced by id or appended', () => {
    const call = { id: 't1', runId: 'r1', sessionId: S, toolName: 'shell', params: {}, status: 'running' as const };
    emit('tool_call_started', { tool_call: call });
    emit('tool_call_completed', { tool_call: { ...call, status: 'completed' } });
    emit('tool_call_failed', { tool_call: { ...call, id: 't2', status: 'failed' } });
    expect(state().toolCalls.map((t) => [t.id, t.status])).toEqual([['t1', 'completed'], ['t2', 'failed']]);
  });

  it('a burst of 10,000 deltas keeps every piece, in order', () => {
    store().addMessage(S, message('a1'));
    let expected = '';
    for (let i = 0; i < 10_000; i++) {
      const piece = `${i},`;
      expected += piece;
      emit('assistant_delta', { message_id: 'a1', text: piece });
    }
    expect(store().streamingText[S].a1).toBe(expected);
    expect(state().isStreaming).toBe(true);
  });

  it('thinking deltas and unknown types change nothing', () => {
    const before = store();
    emit('assistant_thinking_delta', { text: 'hmm' });
    emit('something_new', {});
    dispatchAssistantEvent({ sessionId: S } as AssistantEventEnvelope);
    expect(store()).toBe(before);
  });
});

describe('a session opened while its run goes on', () => {
  const O = 'opened';
  const to = (type: string, payload: Record<string, unknown>) =>
    dispatchAssistantEvent({ sessionId: O, workspaceId: W, event: { type, payload } });
  const opened = () => store().sessions[O];
  const load = (runs: AssistantRun[], messages: AssistantMessage[] = []) =>
    store().loadSessionData(O, session(O), messages, runs, [], [], null, false, messages.length);
  const orun = (id: string, status: RunStatus): AssistantRun => ({ id, sessionId: O, status });

  beforeEach(() => forgetHeldAssistantEvents());

  it('its loaded runs show it running, with a start time only for a running one', () => {
    vi.spyOn(Date, 'now').mockReturnValue(5000);
    load([orun('r0', 'completed'), orun('r1', 'running')]);
    expect(opened()).toMatchObject({ isStreaming: true, runStartedAt: 5000 });
    store().removeSession(O);
    load([orun('r1', 'waiting_for_tool')]);
    expect(opened()).toMatchObject({ isStreaming: true, runStartedAt: null });
    store().removeSession(O);
    load([orun('r0', 'failed')]);
    expect(opened()).toMatchObject({ isStreaming: false, runStartedAt: null });
  });

  it('events heard before the history arrives are applied, in order, once it does', () => {
    to('run_started', { run: orun('r1', 'running') });
    to('message_created', { message: { ...message('a1'), sessionId: O } });
    to('assistant_delta', { message_id: 'a1', text: 'Hel' });
    to('assistant_delta', { message_id: 'a1', text: 'lo' });
    expect(opened()).toBeUndefined();
    expect(useActiveRunsStore.getState().activeRunsByWorkspace).toEqual({ [W]: ['r1'] });
    // The history was read before the answer's message was written.
    load([orun('r1', 'running')]);
    expect(opened().messages.map((m) => m.id)).toEqual(['a1']);
    expect(store().streamingText[O]).toEqual({ a1: 'Hello' });
    expect(opened().isStreaming).toBe(true);
    to('assistant_delta', { message_id: 'a1', text: '!' });
    expect(store().streamingText[O].a1).toBe('Hello!');
  });

  it('a run that ended before the history arrived leaves it idle', () => {
    to('run_started', { run: orun('r1', 'running') });
    to('assistant_delta', { message_id: 'a1', text: 'x' });
    to('run_completed', { run: orun('r1', 'completed') });
    load([orun('r1', 'running')]);
    expect(opened()).toMatchObject({ isStreaming: false, runStartedAt: null });
    expect(opened().runs.map((r) => r.status)).toEqual(['completed']);
    expect(store().streamingText[O]).toBeUndefined();
    expect(useActiveRunsStore.getState().activeRunsByWorkspace).toEqual({});
  });

  it('a run whose end was heard after the history was read but before it arrived stays ended', () => {
    store().initSession(session(O));
    to('run_started', { run: orun('r1', 'running') });
    to('run_completed', { run: orun('r1', 'completed') });
    load([orun('r1', 'running')]);
    expect(opened().isStreaming).toBe(false);
    expect(opened().runs.map((r) => r.status)).toEqual(['completed']);
  });
});

describe('ask-user questions', () => {
  it('a stale pending id leaves the newer question open; no id clears any', () => {
    emit('ask_user_requested', { pending_id: 'p1', question: 'One?' });
    emit('ask_user_requested', { pending_id: 'p2', question: 'Two?', options: [{ label: 'Y', description: 'yes' }], multi_select: true, extra_context: 'ctx' });
    expect(state().pendingAskUser).toEqual({
      pendingId: 'p2', question: 'Two?', options: [{ label: 'Y', description: 'yes' }], multiSelect: true, extraContext: 'ctx',
    });
    emit('ask_user_resolved', { pending_id: 'p1' });
    expect(state().pendingAskUser?.pendingId).toBe('p2');
    store().clearAskUserPending(S);
    expect(state().pendingAskUser).toBeNull();
  });

  it('absent optional fields are null', () => {
    emit('ask_user_requested', { pending_id: 'p1', question: 'Q' });
    expect(state().pendingAskUser).toEqual({ pendingId: 'p1', question: 'Q', options: null, multiSelect: null, extraContext: null });
  });
});

describe('queued messages', () => {
  it('250 ids delivered at once are all kept; a following batch of 10 keeps the newest 200', () => {
    const first = Array.from({ length: 250 }, (_, i) => `q${i}`);
    emit('queued_messages_delivered', { message_ids: first });
    expect(store().deliveredQueuedMessageIds[S]).toEqual(first);
    const second = Array.from({ length: 10 }, (_, i) => `n${i}`);
    emit('queued_messages_delivered', { message_ids: second });
    expect(store().deliveredQueuedMessageIds[S]).toEqual([...first, ...second].slice(-200));
  });

  it('a delivery that arrives before the send result wins, even for a session without state', () => {
    emit('queued_messages_delivered', { message_ids: ['m1'] });
    store().markMessageQueued(S, 'm1');
    expect(state().queuedMessageIds).toEqual([]);
    dispatchAssistantEvent({ sessionId: 'later', event: { type: 'queued_messages_delivered', payload: { message_ids: ['x'] } } });
    store().loadSessionData('later', session('later'), [], [], [], ['x', 'y']);
    expect(store().sessions.later.queuedMessageIds).toEqual(['y']);
  });

  it('queued, then delivered', () => {
    store().markMessageQueued(S, 'm1');
    store().markMessageQueued(S, 'm1');
    store().markMessageQueued(S, 'm2');
    expect(state().queuedMessageIds).toEqual(['m1', 'm2']);
    emit('queued_messages_delivered', { message_ids: ['m1'] });
    expect(state().queuedMessageIds).toEqual(['m2']);
    emit('queued_messages_delivered', { message_ids: [] });
    expect(store().deliveredQueuedMessageIds[S]).toEqual(['m1']);
  });
});

describe('loading a session', () => {
  it('keeps the streaming state and the current queue of a streaming session', () => {
    vi.spyOn(Date, 'now').mockReturnValue(500);
    emit('run_started', { run: run('r1', 'running') });
    store().markMessageQueued(S, 'live');
    const cursor = { sessionId: S, createdAt: 1, messageId: 'm1' };
    store().loadSessionData(S, { ...session(), updatedAt: 2 }, [message('m1')], [run('r1', 'running')], [], ['snapshot'], cursor, true, 30);
    expect(state()).toMatchObject({
      isStreaming: true, runStartedAt: 500, queuedMessageIds: ['live'], olderMessageCursor: cursor,
      hasOlderMessages: true, totalMessageCount: 30,
    });
    expect(state().session.updatedAt).toBe(2);
    // Values not given are carried over.
    store().loadSessionData(S, session(), []);
    expect(state()).toMatchObject({ olderMessageCursor: cursor, hasOlderMessages: true, totalMessageCount: 30, runs: [] });
  });

  it('removing a session forgets it everywhere, tab mappings included', () => {
    store().setActiveSessionForTab('workspace:w1', S);
    store().setActiveSessionForTab('workspace:w2', 'other');
    emit('assistant_delta', { message_id: 'a', text: 'x' });
    emit('queued_messages_delivered', { message_ids: ['q'] });
    store().removeSession(S);
    expect(store().sessions[S]).toBeUndefined();
    expect(store().streamingText[S]).toBeUndefined();
    expect(store().deliveredQueuedMessageIds[S]).toBeUndefined();
    expect(store().activeSessionByTab).toEqual({ 'workspace:w2': 'other' });
  });
});

describe('unreachable MCP servers', () => {
  it('are kept from the run that names them until the next run starts; malformed entries are dropped', () => {
    emit('run_started', { run: run('r1', 'running') });
    emit('mcp_servers_unreachable', {
      servers: [{ id: 'm1', name: 'Docs', error: 'connection refused' }, { id: 'm2', name: '' }, { name: 'no id' }, 'junk', null],
    });
    expect(state().unreachableMcpServers).toEqual([
      { id: 'm1', name: 'Docs', error: 'connection refused' },
      { id: 'm2', name: 'm2', error: '' },
    ]);
    // Reloading the session's history keeps what the run reported.
    store().loadSessionData(S, session(), [], [run('r1', 'running')]);
    expect(state().unreachableMcpServers).toHaveLength(2);
    emit('run_completed', { run: run('r1', 'completed') });
    expect(state().unreachableMcpServers).toHaveLength(2);
    emit('run_started', { run: run('r2', 'running') });
    expect(state().unreachableMcpServers).toEqual([]);
    emit('mcp_servers_unreachable', { servers: 'not a list' });
    expect(state().unreachableMcpServers).toEqual([]);
  });
});

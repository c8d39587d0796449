// The conversation turned into the transcript's rows: which messages show,
// runs of tool-only replies merged into one group, the parts of a reply, and
// the key that brings a newly sent message into view.
import type { AssistantMessage, ContentPart, ToolInvocation } from '../api/types';
import { shortToolName, type ToolUseView } from './toolCallModel';

type ToolUsePart = Extract<ContentPart, { type: 'tool_use' }>;

export type TranscriptItem =
  | { kind: 'load-earlier'; key: string }
  // Where a run the user did not start by a message begins (a schedule's
  // tick, "Run now", a task the manager handed over): what follows is that
  // run's own answer.
  | { kind: 'run-start'; key: string; trigger: RunStartTrigger; createdAt?: number }
  | { kind: 'tool-group'; key: string; id: string; createdAt?: number; messages: AssistantMessage[]; toolUses: ToolUsePart[] }
  | { kind: 'message'; key: string; message: AssistantMessage };

export type DisplayPart =
  | { kind: 'text'; text: string; streaming: boolean }
  | { kind: 'thinking'; text: string }
  | { kind: 'tools'; uses: ToolUsePart[] };

// The message's text parts, joined.
export const joinedText = (message: AssistantMessage) =>
  (message.content ?? []).map((part) => (part.type === 'text' ? part.text : '')).join('');

export type RunStartTrigger = 'scheduled' | 'manual' | 'delegated';

const SCHEDULED_MARK = '--- New scheduled run at';
const MANUAL_MARK = '--- Manual run at';
// How the backend opens the session of a task the manager delegated.
const DELEGATED_MARK = 'You have been assigned a workspace-local task by the manager.';

// The run a hidden marker message starts, when it is one.
export function runTrigger(message: AssistantMessage): 'scheduled' | 'manual' | null {
  if (message.role !== 'user') return null;
  const text = joinedText(message);
  if (text.startsWith(SCHEDULED_MARK)) return 'scheduled';
  if (text.startsWith(MANUAL_MARK)) return 'manual';
  return null;
}

// The manager's request that starts a delegated run: shown, with the mark
// of its run before it.
export function isDelegationRequest(message: AssistantMessage): boolean {
  return message.role === 'user' && joinedText(message).startsWith(DELEGATED_MARK);
}

export function isHiddenTranscriptMessage(message: AssistantMessage | null | undefined): boolean {
  if (!message || message.role === 'tool') return true;
  if (message.role !== 'user') return false;
  const text = joinedText(message);
  if (text.startsWith(SCHEDULED_MARK) || text.startsWith(MANUAL_MARK)) return true;
  return !(message.content ?? []).some((part) => part.type === 'text' || part.type === 'image');
}

function hasVisibleContent(message: AssistantMessage): boolean {
  return (message.content ?? []).some((part) =>
    part.type === 'text' || part.type === 'thinking' ? part.text !== '' : true,
  );
}

export function visibleMessages(messages: AssistantMessage[], streamingText: Record<string, string>): AssistantMessage[] {
  return messages.filter(
    (m) => !(m.role === 'assistant' && !hasVisibleContent(m) && !streamingText[m.id]),
  );
}

function isToolOnly(message: AssistantMessage): boolean {
  return (
    message.role === 'assistant' &&
    joinedText(message).trim() === '' &&
    (message.content ?? []).some((part) => part.type === 'tool_use')
  );
}

export function buildItems(visible: AssistantMessage[], withLoadEarlier: boolean): TranscriptItem[] {
  const items: TranscriptItem[] = [];
  if (withLoadEarlier) items.push({ kind: 'load-earlier', key: 'load-earlier' });
  let i = 0;
  while (i < visible.length) {
    const message = visible[i];
    if (isHiddenTranscriptMessage(message)) {
      const trigger = message ? runTrigger(message) : null;
      if (trigger) items.push({ kind: 'run-start', key: `run-start:${message.id}`, trigger, createdAt: message.createdAt });
      i++;
      continue;
    }
    if (isToolOnly(message)) {
      const run = [message];
      let j = i + 1;
      while (j < visible.length) {
        const next = visible[j];
        // A new run's marker ends the group: its calls are not this run's.
        if (isHiddenTranscriptMessage(next) && !runTrigger(next)) j++;
        else if (isToolOnly(next)) {
          run.push(next);
          j++;
        } else break;
      }
      if (run.length >= 2) {
        const id = run.map((m) => m.id).join('-');
        items.push({
          kind: 'tool-group',
          key: `tool-group:${id}`,
          id,
          createdAt: run[0].createdAt,
          messages: run,
          toolUses: run.flatMap((m) => (m.content ?? []).filter((p): p is ToolUsePart => p.type === 'tool_use')),
        });
      } else {
        items.push({ kind: 'message', key: `message:${message.id}`, message });
      }
      i = j;
      continue;
    }
    if (isDelegationRequest(message))
      items.push({ kind: 'run-start', key: `run-start:${message.id}`, trigger: 'delegated', createdAt: message.createdAt });
    items.push({ kind: 'message', key: `message:${message.id}`, message });
    i++;
  }
  return items;
}

const assistantLike = (item: TranscriptItem | undefined) =>
  !!item && (item.kind === 'tool-group' || (item.kind === 'message' && item.message.role === 'assistant'));

export function continuesPrevious(items: TranscriptItem[], index: number): boolean {
  return index > 0 && assistantLike(items[index]) && assistantLike(items[index - 1]);
}

export function forceScrollKey(visible: AssistantMessage[]): string | null {
  for (let i = visible.length - 1; i >= 0; i--) {
    const message = visible[i];
    if (isHiddenTranscriptMessage(message)) continue;
    return message.role === 'user' ? message.id : null;
  }
  return null;
}

export function displayParts(message: AssistantMessage, streaming: string | undefined): DisplayPart[] {
  const parts: DisplayPart[] = [];
  for (const part of message.content ?? []) {
    const last = parts[parts.length - 1];
    if (part.type === 'text' && part.text) {
      if (last?.kind === 'text') last.text += part.text;
      else parts.push({ kind: 'text', text: part.text, streaming: false });
    } else if (part.type === 'thinking' && part.text) {
      if (last?.kind === 'thinking') last.text += part.text;
      else parts.push({ kind: 'thinking', text: part.text });
    } else if (part.type === 'tool_use') {
      if (last?.kind === 'tools') last.uses.push(part);
      else parts.push({ kind: 'tools', uses: [part] });
    }
  }
  if (streaming) parts.push({ kind: 'text', text: streaming, streaming: true });
  return parts;
}

export function toolUseViews(uses: ToolUsePart[], calls: Map<string, ToolInvocation>): ToolUseView[] {
  return uses.map((use) => {
    const record = calls.get(use.tool_call_id);
    return {
      toolCallId: use.tool_call_id,
      toolName: shortToolName(use.tool_name ?? ''),
      offeredName: use.tool_name ?? '',
      arguments: use.arguments,
      status: record?.status ?? 'running',
      params: record?.params,
      result: record?.result,
      error: record?.error,
    };
  });
}

export function formatTime(createdAt: number | undefined | null): string {
  if (createdAt === undefined || createdAt === null || !Number.isFinite(createdAt)) return '';
  return new Date(createdAt).toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit' });
}

export function formatElapsed(startedAt: number, now: number): string {
  const seconds = Math.max(0, Math.floor((now - startedAt) / 1000));
  return `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, '0')}`;
}

export const THINKING_PREVIEW_CHARS = 120;

export function thinkingPreview(text: string): string {
  const flat = text.replace(/\s+/g, ' ').trim();
  return flat.length > THINKING_PREVIEW_CHARS ? `${flat.slice(0, THINKING_PREVIEW_CHARS)}…` : flat;
}

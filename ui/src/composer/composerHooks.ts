// The composer card's effects: its message area, the field's height, the
// card's height for the page, the draft a workspace keeps, a queued message
// taken back, and the keys on the whole document.
import { type RefObject, useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';

import { SCROLL_CHAT_BOTTOM_EVENT } from '../transcript/ChatTranscript';
import { appendOutput, OUTPUT_COLLAPSE_MS, type OutputMessage } from './composerModel';

export const MIN_FIELD_PX = 20;
const MAX_FIELD_PX = 150;

// The card's own messages under the field; the area collapses a while after
// the newest error while the pointer is away from it.
export function useComposerOutput() {
  const [output, setOutput] = useState<OutputMessage[]>([]);
  const [expanded, setExpanded] = useState(true);
  const [pointerOver, setPointerOver] = useState(false);
  const nextId = useRef(1);

  const addOutput = useCallback((message: string, type: 'error' | 'success') => {
    setOutput((list) => appendOutput(list, { id: nextId.current++, text: message, type, timestamp: Date.now() }));
    if (type === 'error') setExpanded(true);
  }, []);

  const newestErrorId = [...output].reverse().find((m) => m.type === 'error')?.id ?? 0;
  const hasOutput = output.length > 0;
  useEffect(() => {
    if (pointerOver || !expanded || !hasOutput) return;
    const timer = setTimeout(() => setExpanded(false), OUTPUT_COLLAPSE_MS);
    return () => clearTimeout(timer);
  }, [pointerOver, expanded, hasOutput, newestErrorId]);

  return { output, expanded, setPointerOver, addOutput, clearOutput: () => setOutput([]) };
}

// The field grows with its text up to a height, then scrolls.
export function useFieldHeight(field: RefObject<HTMLTextAreaElement | null>, text: string) {
  const resizeField = useCallback(() => {
    const el = field.current;
    if (!el) return;
    el.style.height = `${MIN_FIELD_PX}px`;
    const height = Math.min(Math.max(el.scrollHeight, MIN_FIELD_PX), MAX_FIELD_PX);
    el.style.height = `${height}px`;
    el.style.overflowY = el.scrollHeight > MAX_FIELD_PX ? 'auto' : 'hidden';
  }, [field]);
  useLayoutEffect(resizeField, [text, resizeField]);
}

interface Live {
  text: string;
  terminalMode: boolean;
}

// Per-workspace draft and terminal mode: leaving a workspace keeps its
// draft and mode, coming back restores them; attachments do not follow.
export function useWorkspaceMemory(
  routeId: string | null,
  live: RefObject<Live>,
  setText: (text: string) => void,
  setTerminalMode: (on: boolean) => void,
  dropAttachments: () => void,
) {
  const memory = useRef({ key: routeId ?? '', drafts: new Map<string, string>(), modes: new Map<string, boolean>() });
  useEffect(() => {
    const key = routeId ?? '';
    const held = memory.current;
    if (held.key === key) return;
    held.drafts.set(held.key, live.current.text);
    held.modes.set(held.key, live.current.terminalMode);
    setText(held.drafts.get(key) ?? '');
    setTerminalMode(held.modes.get(key) ?? false);
    held.key = key;
    dropAttachments();
  }, [routeId, dropAttachments, live, setText, setTerminalMode]);
}

// A queued message taken back comes back into an empty field.
export function useRecoveredPrompt(
  recoverablePrompt: string,
  onConsumed: (() => void) | undefined,
  live: RefObject<Live>,
  setText: (text: string) => void,
) {
  const lastRecoverable = useRef('');
  useEffect(() => {
    if (!recoverablePrompt) {
      lastRecoverable.current = '';
      return;
    }
    if (recoverablePrompt === lastRecoverable.current) return;
    if (live.current.text.trim() === '') setText(recoverablePrompt);
    lastRecoverable.current = recoverablePrompt;
    onConsumed?.();
  }, [recoverablePrompt, onConsumed, live, setText]);
}

// The card's height, for the page to keep that much room below the chat.
export function useCardHeight(card: RefObject<HTMLDivElement | null>) {
  useEffect(() => {
    const el = card.current;
    if (!el || typeof ResizeObserver !== 'function') return;
    const root = document.documentElement.style;
    const observer = new ResizeObserver(() => {
      root.setProperty('--terminal-height', `${Math.round(el.getBoundingClientRect().height)}px`);
    });
    observer.observe(el);
    return () => {
      observer.disconnect();
      root.removeProperty('--terminal-height');
    };
  }, [card]);
}

interface KeyTargets {
  field: RefObject<HTMLTextAreaElement | null>;
  terminalShown: boolean;
  hasWorkspace: boolean;
  toggleFullscreen(): void;
  openTerminal(): void;
  setTerminalMode(on: boolean): void;
}

// Showing the terminal scrolls the chat down and hiding it gives the field
// back; the keys on the whole document switch between the two, make the
// terminal full screen, and bring the focus to the field.
export function useComposerKeys({ field, terminalShown, hasWorkspace, toggleFullscreen, openTerminal, setTerminalMode }: KeyTargets) {
  const wasShown = useRef(terminalShown);
  useEffect(() => {
    const before = wasShown.current;
    wasShown.current = terminalShown;
    if (terminalShown) {
      const timer = setTimeout(() => window.dispatchEvent(new Event(SCROLL_CHAT_BOTTOM_EVENT)), 120);
      return () => clearTimeout(timer);
    }
    if (before) field.current?.focus();
  }, [terminalShown, field]);

  useEffect(() => {
    const onCapture = (event: globalThis.KeyboardEvent) => {
      const mod = event.ctrlKey || event.metaKey;
      if (!mod) return;
      if (event.shiftKey && event.key === 'Enter') {
        if (!terminalShown) return;
        event.preventDefault();
        event.stopPropagation();
        toggleFullscreen();
        return;
      }
      if (!event.altKey && (event.code === 'Backslash' || event.code === 'Backquote' || event.key === '\\')) {
        if (!hasWorkspace) return;
        event.preventDefault();
        event.stopPropagation();
        if (terminalShown) setTerminalMode(false);
        else openTerminal();
      }
    };
    const onKey = (event: globalThis.KeyboardEvent) => {
      if ((event.ctrlKey || event.metaKey) && event.key === 'l') {
        event.preventDefault();
        field.current?.focus();
      }
    };
    document.addEventListener('keydown', onCapture, true);
    document.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('keydown', onCapture, true);
      document.removeEventListener('keydown', onKey);
    };
  }, [terminalShown, hasWorkspace, toggleFullscreen, openTerminal, setTerminalMode, field]);

  // The field does not take the focus on its own, so that the keyboard
  // starts at the top of the page; text typed while nothing has the focus
  // goes to the field all the same.
  useEffect(() => {
    if (terminalShown) return;
    const onType = (event: globalThis.KeyboardEvent) => {
      if (event.defaultPrevented || event.ctrlKey || event.metaKey || event.altKey || event.key.length !== 1) return;
      const active = document.activeElement;
      if (active && active !== document.body && active !== document.documentElement) return;
      field.current?.focus();
    };
    document.addEventListener('keydown', onType);
    return () => document.removeEventListener('keydown', onType);
  }, [terminalShown, field]);
}

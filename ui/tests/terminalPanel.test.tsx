// The terminal panel over the shell's real page bridge, with xterm.js played
// by a recording stand-in.
import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import {
  probeWebglRenderer,
  resetWebglDecisionForTesting,
  TerminalPanel,
  type TerminalPanelProps,
} from '../src/terminal/TerminalPanel';
import { flush, installFakeShell } from './fakeShell';
import { FakeTerminal, FakeWebglAddon, resetXtermFakes } from './xtermFake';

vi.mock('@xterm/xterm', async () => ({ Terminal: (await import('./xtermFake')).FakeTerminal }));
vi.mock('@xterm/addon-fit', async () => ({ FitAddon: (await import('./xtermFake')).FakeFitAddon }));
vi.mock('@xterm/addon-webgl', async () => ({ WebglAddon: (await import('./xtermFake')).FakeWebglAddon }));

const shell = installFakeShell();

const b64 = (text: string) => btoa(text);
let channelId = 0;
let seq = 0;
function play(...messages: unknown[]) {
  act(() => {
    shell.channelBatch(messages.map((m) => ({ c: channelId, i: seq++, m })));
  });
}

function panel(overrides: Partial<TerminalPanelProps> = {}) {
  const props: TerminalPanelProps = {
    workspaceId: 'w1',
    visible: true,
    fullscreen: false,
    consumeInitialCommand: vi.fn(() => null),
    onToggleFullscreen: vi.fn(),
    onBackToChat: vi.fn(),
    onShellExit: vi.fn(),
    ...overrides,
  };
  const view = render(<TerminalPanel {...props} />);
  return { props, view, term: () => FakeTerminal.all[FakeTerminal.all.length - 1]! };
}

// A canvas whose WebGL 2 context names `renderer`, or none at all.
function webglRenderer(renderer: string | null) {
  const lose = vi.fn();
  vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockImplementation(((kind: string) => {
    if (kind !== 'webgl2' || renderer === null) return null;
    return {
      RENDERER: 1,
      getExtension: (name: string) =>
        name === 'WEBGL_debug_renderer_info' ? { UNMASKED_RENDERER_WEBGL: 2 } : name === 'WEBGL_lose_context' ? { loseContext: lose } : null,
      getParameter: (p: number) => (p === 2 ? renderer : 'masked'),
    };
  }) as never);
  return lose;
}

beforeEach(() => {
  resetXtermFakes();
  resetWebglDecisionForTesting();
  webglRenderer(null);
  seq = 0;
  shell.reset();
  shell.answer('terminal_open', (args: Record<string, unknown>) => {
    channelId = (args.onEvent as { __velkChannel: number }).__velkChannel;
    return 'session-1';
  });
  shell.answer('terminal_write', null).answer('terminal_resize', null).answer('terminal_close', null);
});

afterEach(() => {
  vi.restoreAllMocks();
  vi.useRealTimers();
});

describe('TerminalPanel', () => {
  it('opens a session at its size, writes the "!" command once after the first output, and closes on unmount', async () => {
    const consume = vi.fn().mockReturnValueOnce('ls -la').mockReturnValue(null);
    const { view, term } = panel({ consumeInitialCommand: consume });
    await act(flush);
    const t = term();
    expect(t.options).toMatchObject({ fontSize: 13, scrollback: 8000, cursorBlink: true });
    // Opened with the size after the first fit.
    expect(shell.callsOf('terminal_open')).toEqual([
      { workspaceId: 'w1', cwd: null, cols: 100, rows: 30, onEvent: { __velkChannel: channelId } },
    ]);
    expect(t.focused).toBeGreaterThan(0);
    expect(shell.callsOf('terminal_write')).toEqual([]);

    play({ type: 'output', dataB64: b64('$ ') }, { type: 'output', dataB64: b64('more') });
    await act(flush);
    expect(t.text()).toBe('$ more');
    expect(shell.callsOf('terminal_write')).toEqual([{ sessionId: 'session-1', data: 'ls -la\r' }]);

    t.type('x');
    t.resize(90, 20);
    await act(flush);
    expect(shell.callsOf('terminal_write').at(-1)).toEqual({ sessionId: 'session-1', data: 'x' });
    expect(shell.callsOf('terminal_resize').at(-1)).toEqual({ sessionId: 'session-1', cols: 90, rows: 20 });

    view.unmount();
    await act(flush);
    expect(shell.callsOf('terminal_close')).toEqual([{ sessionId: 'session-1' }]);
    expect(t.disposed).toBe(true);
  });

  it('closes a session that opens after the panel went away', async () => {
    let answer: (id: string) => void = () => {};
    shell.answer('terminal_open', () => new Promise<string>((done) => (answer = done)));
    const { view } = panel();
    view.unmount();
    answer('late-session');
    await act(flush);
    await act(flush);
    expect(shell.callsOf('terminal_close')).toEqual([{ sessionId: 'late-session' }]);
    expect(shell.callsOf('terminal_resize')).toEqual([]);
  });

  it.each([
    [0, '\r\n\x1b[33m[process exited (code 0)]\x1b[0m\r\n'],
    [null, '\r\n\x1b[33m[process exited]\x1b[0m\r\n'],
  ])('ends with the exit line for code %s and tells the composer 600 ms later', async (code, line) => {
    const { props, term } = panel();
    await act(flush);
    vi.useFakeTimers();
    play({ type: 'output', dataB64: b64('bye') }, { type: 'exit', code });
    expect(term().text()).toBe(`bye${line}`);
    act(() => vi.advanceTimersByTime(599));
    expect(props.onShellExit).not.toHaveBeenCalled();
    act(() => vi.advanceTimersByTime(1));
    expect(props.onShellExit).toHaveBeenCalledTimes(1);
  });

  it('shows a failed open in red and stays without a session', async () => {
    shell.fail('terminal_open', 'Failed to open pty: No space left on device');
    const { props, term } = panel();
    await act(flush);
    expect(term().text()).toBe('\r\n\x1b[31m[failed to open terminal: Failed to open pty: No space left on device]\x1b[0m\r\n');
    term().type('ls\r');
    term().resize(70, 10);
    await act(flush);
    expect(shell.callsOf('terminal_write')).toEqual([]);
    expect(shell.callsOf('terminal_resize')).toEqual([]);
    expect(props.onShellExit).not.toHaveBeenCalled();
  });

  it('copies a selection with Ctrl+Shift+C, lets the key through without one, and pastes with Ctrl+Shift+V', async () => {
    const writeText = vi.fn(async () => {});
    const readText = vi.fn(async () => 'pasted text');
    Object.defineProperty(navigator, 'clipboard', { value: { writeText, readText }, configurable: true });
    const { term } = panel();
    await act(flush);
    const t = term();
    const key = (code: string, more: KeyboardEventInit = { ctrlKey: true, shiftKey: true }) =>
      t.keyHandler!(new KeyboardEvent('keydown', { code, ...more }));
    expect(key('KeyC')).toBe(true);
    expect(writeText).not.toHaveBeenCalled();
    t.selection = 'picked';
    expect(key('KeyC')).toBe(false);
    expect(writeText).toHaveBeenCalledWith('picked');
    expect(key('KeyV', { metaKey: true })).toBe(false);
    await act(flush);
    expect(t.pasted).toEqual(['pasted text']);
    expect(key('KeyA')).toBe(true);
    expect(t.keyHandler!(new KeyboardEvent('keyup', { code: 'KeyV', ctrlKey: true, shiftKey: true }))).toBe(true);
  });

  it('runs a command handed over while the shell already runs once the panel is shown again', async () => {
    const consume = vi.fn(() => null as string | null);
    const { props, view } = panel({ consumeInitialCommand: consume });
    await act(flush);
    play({ type: 'output', dataB64: b64('$ ') });
    view.rerender(<TerminalPanel {...props} visible={false} />);
    expect(document.querySelector('.terminal-panel')?.hasAttribute('hidden')).toBe(true);
    consume.mockReturnValueOnce('make test');
    view.rerender(<TerminalPanel {...props} visible />);
    await act(() => new Promise((done) => requestAnimationFrame(() => done(undefined))));
    expect(shell.callsOf('terminal_write')).toEqual([{ sessionId: 'session-1', data: 'make test\r' }]);
  });

  it('offers full screen and the way back to the chat', () => {
    const { props, view } = panel();
    fireEvent.click(screen.getByRole('button', { name: 'Fullscreen' }));
    expect(props.onToggleFullscreen).toHaveBeenCalled();
    expect(screen.getByTitle('Fullscreen (Ctrl+Shift+Enter)').textContent).toBe('⤢');
    view.rerender(<TerminalPanel {...props} fullscreen />);
    expect(screen.getByRole('button', { name: 'Exit fullscreen' }).textContent).toBe('⤡');
    fireEvent.click(screen.getByRole('button', { name: 'Back to chat' }));
    expect(props.onBackToChat).toHaveBeenCalled();
    expect(screen.getByTitle('Back to chat (Ctrl+\\)').textContent).toBe('Chat ⌄');
  });
});

describe('WebGL renderer choice', () => {
  it.each([
    [null, 'unavailable'],
    ['', 'unknown'],
    ['Apple GPU', 'generic'],
    ['llvmpipe (LLVM 15.0.6, 256 bits)', 'software'],
    ['ANGLE (Software Adapter)', 'software'],
    ['Mesa Intel(R) UHD Graphics 620', 'hardware'],
  ])('names %s %s and releases its context', (renderer, expected) => {
    const lose = webglRenderer(renderer);
    expect(probeWebglRenderer()).toBe(expected);
    if (renderer !== null) expect(lose).toHaveBeenCalled();
  });

  it('loads the WebGL add-on only off a software renderer, and drops it when its context is lost', async () => {
    webglRenderer('llvmpipe');
    const first = panel();
    await act(flush);
    expect(FakeWebglAddon.created).toBe(0);
    first.view.unmount();

    resetWebglDecisionForTesting();
    webglRenderer('NVIDIA GeForce RTX 3060');
    const second = panel();
    await act(flush);
    const webgl = second.term().addons.find((a) => a instanceof FakeWebglAddon) as FakeWebglAddon;
    expect(webgl).toBeTruthy();
    webgl.loseContext();
    expect(webgl.disposed).toBe(true);
  });
});

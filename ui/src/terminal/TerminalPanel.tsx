// A workspace's embedded terminal: one backend shell session for as long as
// the panel is mounted, drawn by xterm.js. The composer keeps the panel
// mounted while the user is back in the chat, so the shell lives on; it
// hands over the "!" command, which runs once the shell has shown its
// prompt, and hears when the shell has exited.
import { FitAddon } from '@xterm/addon-fit';
import { WebglAddon } from '@xterm/addon-webgl';
import { type ITerminalOptions, Terminal } from '@xterm/xterm';
import '@xterm/xterm/css/xterm.css';
import { useEffect, useRef } from 'react';

import { Channel } from '../api/core';
import { type TerminalEvent, terminalClose, terminalOpen, terminalResize, terminalWrite } from '../api/terminal';
import './TerminalPanel.css';

export interface TerminalPanelProps {
  workspaceId: string;
  visible: boolean;
  fullscreen: boolean;
  consumeInitialCommand(): string | null;
  onToggleFullscreen(): void;
  onBackToChat(): void;
  onShellExit(): void;
}

const OPTIONS: ITerminalOptions = {
  fontFamily: 'ui-monospace, SFMono-Regular, Menlo, Consolas, monospace',
  fontSize: 13,
  scrollback: 8000,
  cursorBlink: true,
  theme: { background: '#0b0e14', foreground: '#cbd5e1', cursor: '#7ee787' },
};

const EXIT_NOTICE_MS = 600;
const SETTLE_MS = 320;

export type WebglRenderer = 'unavailable' | 'unknown' | 'generic' | 'software' | 'hardware';

const SOFTWARE_MARKERS = [
  'swiftshader',
  'llvmpipe',
  'softpipe',
  'software rasterizer',
  'microsoft basic render',
  'angle (software',
];
const GENERIC_MARKERS = ['apple gpu'];

// What draws WebGL here, asked of a throw-away canvas whose context is
// released at once.
export function probeWebglRenderer(): WebglRenderer {
  let gl: WebGL2RenderingContext | null = null;
  try {
    gl = document.createElement('canvas').getContext('webgl2');
  } catch {
    return 'unavailable';
  }
  if (!gl) return 'unavailable';
  try {
    const info = gl.getExtension('WEBGL_debug_renderer_info');
    const renderer: unknown = info ? gl.getParameter(info.UNMASKED_RENDERER_WEBGL) : gl.getParameter(gl.RENDERER);
    if (typeof renderer !== 'string' || renderer === '') return 'unknown';
    const name = renderer.toLowerCase();
    if (GENERIC_MARKERS.some((m) => name.includes(m))) return 'generic';
    if (SOFTWARE_MARKERS.some((m) => name.includes(m))) return 'software';
    return 'hardware';
  } catch {
    return 'unknown';
  } finally {
    try {
      gl.getExtension('WEBGL_lose_context')?.loseContext();
    } catch {
      // nothing to release
    }
  }
}

let webglDecision: boolean | null = null;

// Probed once per page load.
export function shouldUseWebglRenderer(): boolean {
  if (webglDecision === null) {
    const renderer = probeWebglRenderer();
    webglDecision = renderer === 'hardware' || renderer === 'generic' || renderer === 'unknown';
  }
  return webglDecision;
}

export function resetWebglDecisionForTesting(): void {
  webglDecision = null;
}

function decodeBase64(text: string): Uint8Array {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

function failureText(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  return String(error);
}

interface Live {
  term: Terminal | null;
  fit: FitAddon | null;
  sessionId: string | null;
  hasOutput: boolean;
}

export function TerminalPanel(props: TerminalPanelProps) {
  const { workspaceId, visible, fullscreen } = props;
  const area = useRef<HTMLDivElement>(null);
  const live = useRef<Live>({ term: null, fit: null, sessionId: null, hasOutput: false });
  // The latest callbacks, for handlers made once at mount.
  const callbacks = useRef(props);
  callbacks.current = props;

  const sendCommand = (command: string) => {
    const id = live.current.sessionId;
    if (!id) return;
    terminalWrite(id, `${command}\r`).catch(() => {});
  };

  const fitAndResize = () => {
    const { term, fit } = live.current;
    if (!term || !fit) return;
    try {
      fit.fit();
    } catch {
      return;
    }
    const id = live.current.sessionId;
    if (id) terminalResize(id, term.cols, term.rows).catch(() => {});
  };

  useEffect(() => {
    const element = area.current;
    if (!element) return;
    let disposed = false;
    let pendingInitial: string | null = null;
    const state = live.current;

    const term = new Terminal(OPTIONS);
    const fit = new FitAddon();
    term.loadAddon(fit);
    term.open(element);
    if (shouldUseWebglRenderer()) {
      try {
        const webgl = new WebglAddon();
        webgl.onContextLoss(() => webgl.dispose());
        term.loadAddon(webgl);
      } catch {
        // The default renderer stays.
      }
    }
    state.term = term;
    state.fit = fit;
    state.sessionId = null;
    state.hasOutput = false;
    try {
      fit.fit();
    } catch {
      // sized on the next fit
    }

    term.attachCustomKeyEventHandler((event) => {
      if (event.type !== 'keydown') return true;
      const chord = (event.ctrlKey && event.shiftKey) || event.metaKey;
      if (chord && event.code === 'KeyC') {
        if (!term.hasSelection()) return true;
        navigator.clipboard?.writeText(term.getSelection()).catch(() => {});
        return false;
      }
      if (chord && event.code === 'KeyV') {
        navigator.clipboard
          ?.readText()
          .then((text) => {
            if (text && !disposed) term.paste(text);
          })
          .catch(() => {});
        return false;
      }
      return true;
    });

    const channel = new Channel<TerminalEvent>((message) => {
      if (disposed) return;
      if (message.type === 'output') {
        term.write(decodeBase64(message.dataB64));
        if (!state.hasOutput) {
          state.hasOutput = true;
          if (pendingInitial !== null) {
            const command = pendingInitial;
            pendingInitial = null;
            sendCommand(command);
          }
        }
      } else if (message.type === 'exit') {
        const code = message.code === null ? '' : ` (code ${message.code})`;
        term.write(`\r\n\x1b[33m[process exited${code}]\x1b[0m\r\n`);
        setTimeout(() => {
          if (!disposed) callbacks.current.onShellExit();
        }, EXIT_NOTICE_MS);
      }
    });

    terminalOpen(workspaceId, term.cols, term.rows, channel).then(
      (id) => {
        if (disposed) {
          terminalClose(id).catch(() => {});
          return;
        }
        state.sessionId = id;
        term.focus();
        term.onData((data) => {
          terminalWrite(id, data).catch(() => {});
        });
        term.onResize(({ cols, rows }) => {
          terminalResize(id, cols, rows).catch(() => {});
        });
        fitAndResize();
        const initial = callbacks.current.consumeInitialCommand();
        if (initial !== null) {
          if (state.hasOutput) sendCommand(initial);
          else pendingInitial = initial;
        }
      },
      (error: unknown) => {
        if (disposed) return;
        term.write(`\r\n\x1b[31m[failed to open terminal: ${failureText(error)}]\x1b[0m\r\n`);
      },
    );

    const onWindowResize = () => fitAndResize();
    window.addEventListener('resize', onWindowResize);
    const observer = typeof ResizeObserver === 'function' ? new ResizeObserver(() => fitAndResize()) : null;
    observer?.observe(element);

    return () => {
      disposed = true;
      window.removeEventListener('resize', onWindowResize);
      observer?.disconnect();
      state.term = null;
      state.fit = null;
      if (state.sessionId) terminalClose(state.sessionId).catch(() => {});
      state.sessionId = null;
      term.dispose();
    };
    // One session per mount; the panel is keyed by its workspace.
  }, []);

  // Shown again: refit, take the focus, and run a "!" command handed over
  // for a shell that is already running.
  useEffect(() => {
    if (!visible) return;
    const frame = requestAnimationFrame(() => {
      fitAndResize();
      const { term, sessionId, hasOutput } = live.current;
      term?.focus();
      if (hasOutput && sessionId) {
        const command = callbacks.current.consumeInitialCommand();
        if (command !== null) sendCommand(command);
      }
    });
    return () => cancelAnimationFrame(frame);
  }, [visible]);

  // The card changes its layout with these; fit now and once it settled.
  useEffect(() => {
    if (!visible) return;
    const frame = requestAnimationFrame(() => fitAndResize());
    const timer = setTimeout(() => fitAndResize(), SETTLE_MS);
    return () => {
      cancelAnimationFrame(frame);
      clearTimeout(timer);
    };
  }, [visible, fullscreen]);

  return (
    <div
      className={`terminal-panel${fullscreen ? ' is-fullscreen' : ''}`}
      hidden={!visible}
      data-workspace-id={workspaceId}
    >
      <div className="terminal-panel__buttons">
        <button
          type="button"
          className="terminal-panel__button"
          title={fullscreen ? 'Exit fullscreen (Ctrl+Shift+Enter)' : 'Fullscreen (Ctrl+Shift+Enter)'}
          aria-label={fullscreen ? 'Exit fullscreen' : 'Fullscreen'}
          onClick={() => props.onToggleFullscreen()}
        >
          {fullscreen ? '⤡' : '⤢'}
        </button>
        <button
          type="button"
          className="terminal-panel__button"
          title="Back to chat (Ctrl+\)"
          aria-label="Back to chat"
          onClick={() => props.onBackToChat()}
        >
          Chat ⌄
        </button>
      </div>
      <div className="terminal-panel__area" ref={area} />
    </div>
  );
}

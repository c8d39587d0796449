// Stand-ins for xterm.js and its add-ons, which need a real layout engine:
// each terminal records what it was given and lets a test play in what the
// user does. Used through vi.mock('@xterm/...').
type Listener<T> = (value: T) => void;

export class FakeTerminal {
  static all: FakeTerminal[] = [];
  cols = 80;
  rows = 24;
  written: (string | Uint8Array)[] = [];
  pasted: string[] = [];
  addons: unknown[] = [];
  selection = '';
  focused = 0;
  disposed = false;
  opened: HTMLElement | null = null;
  keyHandler: ((event: KeyboardEvent) => boolean) | null = null;
  private dataListeners: Listener<string>[] = [];
  private resizeListeners: Listener<{ cols: number; rows: number }>[] = [];

  constructor(readonly options: Record<string, unknown>) {
    FakeTerminal.all.push(this);
  }

  loadAddon(addon: { activate?(t: FakeTerminal): void }) {
    this.addons.push(addon);
    addon.activate?.(this);
  }
  open(element: HTMLElement) {
    this.opened = element;
  }
  write(data: string | Uint8Array) {
    this.written.push(data);
  }
  paste(text: string) {
    this.pasted.push(text);
  }
  focus() {
    this.focused += 1;
  }
  hasSelection() {
    return this.selection !== '';
  }
  getSelection() {
    return this.selection;
  }
  attachCustomKeyEventHandler(handler: (event: KeyboardEvent) => boolean) {
    this.keyHandler = handler;
  }
  onData(listener: Listener<string>) {
    this.dataListeners.push(listener);
    return { dispose() {} };
  }
  onResize(listener: Listener<{ cols: number; rows: number }>) {
    this.resizeListeners.push(listener);
    return { dispose() {} };
  }
  dispose() {
    this.disposed = true;
  }

  // What the user does.
  type(data: string) {
    for (const l of this.dataListeners) l(data);
  }
  resize(cols: number, rows: number) {
    this.cols = cols;
    this.rows = rows;
    for (const l of this.resizeListeners) l({ cols, rows });
  }
  // Everything written, bytes decoded as UTF-8.
  text() {
    return this.written.map((w) => (typeof w === 'string' ? w : new TextDecoder().decode(w))).join('');
  }
}

export class FakeFitAddon {
  fits = 0;
  throws = false;
  private term: FakeTerminal | null = null;
  activate(term: FakeTerminal) {
    this.term = term;
  }
  fit() {
    if (this.throws) throw new Error('no layout');
    this.fits += 1;
    if (this.term && this.term.cols === 80) this.term.resize(100, 30);
  }
  dispose() {}
}

export class FakeWebglAddon {
  static created = 0;
  private lost: (() => void)[] = [];
  disposed = false;
  constructor() {
    FakeWebglAddon.created += 1;
  }
  activate() {}
  onContextLoss(listener: () => void) {
    this.lost.push(listener);
    return { dispose() {} };
  }
  loseContext() {
    for (const l of this.lost) l();
  }
  dispose() {
    this.disposed = true;
  }
}

export function resetXtermFakes() {
  FakeTerminal.all = [];
  FakeWebglAddon.created = 0;
}

// The terminal in the real window: a "!" command opens the panel and runs in
// the workspace's shell once it is ready; the shell sees its directory and
// its size, lives on while the user is in the chat or another workspace, and
// its exit hands the composer back. Then the backend's side as the page
// reaches it: unknown sessions, a 50 MB stream through a page channel with
// no byte lost, and no shell left once the window is closed. One window
// serves every case, in order.
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { By, Key, until, type WebDriver } from 'selenium-webdriver';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';

import { childrenOf, closeApp, type Harness, invokeFromPage, navigate, shot, startHarness, uiReady } from './harness';

let harness: Harness;
let driver: WebDriver | null = null;
beforeAll(async () => {
  harness = await startHarness();
  driver = await harness.startApp();
  try {
    await uiReady(driver);
  } catch {
    await uiReady(driver);
  }
  // The stream case waits in one page script for the whole stream.
  await driver.manage().setTimeouts({ script: 400_000 });
  // WebKit names every WebGL renderer "Apple GPU" to pages, which the panel
  // takes for a real one. The rows are read from the document, so the page
  // is made one without WebGL 2 before the first panel probes for it.
  const renderer = await driver.executeScript(`
    const gl = document.createElement('canvas').getContext('webgl2');
    const info = gl && gl.getExtension('WEBGL_debug_renderer_info');
    const name = info ? gl.getParameter(info.UNMASKED_RENDERER_WEBGL) : null;
    gl?.getExtension('WEBGL_lose_context')?.loseContext();
    const original = HTMLCanvasElement.prototype.getContext;
    HTMLCanvasElement.prototype.getContext = function (kind, ...rest) {
      return kind === 'webgl2' ? null : original.call(this, kind, ...rest);
    };
    return name;`);
  console.info(`WebGL 2 renderer as the page sees it: ${String(renderer)}`);
});
afterAll(async () => {
  if (driver) await closeApp(driver);
  harness?.stop();
});

const app = () => driver!;

// The visible panel's rows as text (xterm.js's default renderer draws them
// into the document).
const screenText = async () =>
  ((await app().executeScript(
    `const rows = document.querySelector('.terminal-panel:not([hidden]) .xterm-rows');
     return rows ? [...rows.children].map((r) => r.textContent.replace(/\\u00a0/g, ' ').trimEnd()).join('\\n') : '';`,
  )) as string);

async function waitForScreen(what: string, test: (text: string) => boolean, ms = 20_000): Promise<string> {
  let last = '';
  try {
    await app().wait(async () => test((last = await screenText())), ms);
  } catch {
    throw new Error(`the terminal never showed ${what}; it shows:\n${last}`);
  }
  return last;
}

async function typeInTerminal(text: string): Promise<void> {
  await app().findElement(By.css('.terminal-panel:not([hidden]) .xterm')).click();
  await app().actions().sendKeys(text, Key.ENTER).perform();
}

async function composerSend(text: string): Promise<void> {
  const field = await app().wait(until.elementLocated(By.css('textarea[aria-label="Message"]')), 10_000);
  await field.sendKeys(text, Key.ENTER);
}

const panelShown = async () =>
  (await app().executeScript("return !!document.querySelector('.terminal-panel:not([hidden])')")) === true;

// The shells the window started: those of its children that are a shell.
const SHELL_NAMES = ['bash', 'sh', 'dash', (process.env.SHELL ?? '').split('/').pop() ?? ''].filter(Boolean);

function shellsOf(appPid: number | null): number[] {
  if (appPid === null) return [];
  return childrenOf(appPid).filter((pid) => {
    try {
      return SHELL_NAMES.includes(readFileSync(`/proc/${pid}/comm`, 'utf8').trim());
    } catch {
      return false; // gone meanwhile
    }
  });
}

// Whether `pid` still runs (a zombie has ended).
function running(pid: number): boolean {
  try {
    return !/^\d+ \(.*\) Z/s.test(readFileSync(`/proc/${pid}/stat`, 'utf8'));
  } catch {
    return false;
  }
}

const pause = () => new Promise((done) => setTimeout(done, 100));

describe('the terminal in the window', () => {
  let first = '';
  let second = '';
  let firstRoot = '';

  it('"!ls" opens the panel and runs in the workspace once the shell is ready, drawn without WebGL', async () => {
    await app().wait(until.urlMatches(/\/workspace\/[^/]+$/), 15_000);
    first = await invokeFromPage<string>(app(), 'workspace_create', { title: 'Terminal one' });
    second = await invokeFromPage<string>(app(), 'workspace_create', { title: 'Terminal two' });
    firstRoot = join(harness.home, 'home', '.velk', 'workspaces', first);
    mkdirSync(firstRoot, { recursive: true });
    writeFileSync(join(firstRoot, 'marker-for-ls.txt'), 'x');
    await navigate(app(), `/workspace/${first}`);

    await composerSend('!ls');
    await app().wait(panelShown, 10_000, 'the panel did not open');
    await waitForScreen('the listing', (t) => t.includes('marker-for-ls.txt'));
    // Without WebGL 2 the default renderer draws: no WebGL canvas.
    expect(await app().executeScript("return document.querySelectorAll('.terminal-panel canvas').length")).toBe(0);
    await shot(app(), 'terminal-ls');
  });

  it('runs pwd and stty size, and a larger panel gives the shell a larger size', async () => {
    await typeInTerminal('pwd');
    await waitForScreen('the workspace root', (t) => t.split('\n').some((row) => row.trim() === firstRoot));
    await typeInTerminal('stty size');
    const before = await waitForScreen('a size', (t) => /^\d+ \d+$/m.test(t));
    const [rows] = before.match(/^(\d+) (\d+)$/m)!.slice(1).map(Number);

    await app().findElement(By.css('button[aria-label="Fullscreen"]')).click();
    await app().wait(until.elementLocated(By.css('button[aria-label="Exit fullscreen"]')), 5_000);
    // Asked until the refit after the card's change has reached the shell.
    await app().wait(async () => {
      await typeInTerminal('clear; stty size');
      const text = await screenText();
      const m = text.match(/^(\d+) (\d+)$/m);
      return !!m && Number(m[1]) > rows;
    }, 20_000, 'the shell never saw the larger size');
    await shot(app(), 'terminal-fullscreen');
    await app().findElement(By.css('button[aria-label="Exit fullscreen"]')).click();
  });

  it('keeps the shell while the user is in the chat and in another workspace', async () => {
    await typeInTerminal('clear; echo "shell-pid=$$"');
    const pid = (await waitForScreen('the pid', (t) => /^shell-pid=\d+$/m.test(t))).match(/^shell-pid=(\d+)$/m)![1];

    await app().findElement(By.css('button[aria-label="Back to chat"]')).click();
    await app().wait(until.elementLocated(By.css('textarea[aria-label="Message"]')), 5_000);
    expect(await panelShown()).toBe(false);
    await navigate(app(), `/workspace/${second}`);
    await composerSend('!echo "second-$((20+3))"');
    await waitForScreen('the second shell', (t) => t.includes('second-23'));
    await navigate(app(), `/workspace/${first}`);
    // The first workspace comes back in chat mode, its shell untouched.
    await app().findElement(By.css('button[aria-label="Switch to terminal mode"]')).click();
    await app().wait(panelShown, 5_000);
    await typeInTerminal('echo "again-pid=$$"');
    await waitForScreen('the same pid', (t) => t.includes(`again-pid=${pid}`));
  });

  it('exit ends the session with its code and hands the composer back', async () => {
    await typeInTerminal('exit 4');
    await waitForScreen('the exit line', (t) => t.includes('[process exited (code 4)]'));
    await app().wait(until.elementLocated(By.css('textarea[aria-label="Message"]')), 10_000);
    expect(await panelShown()).toBe(false);
  });

  it('answers unknown sessions with the backend texts', async () => {
    const fail = (cmd: string, args: Record<string, unknown>) =>
      invokeFromPage(app(), cmd, args).then(
        () => 'no error',
        (e: Error) => e.message,
      );
    expect(await fail('terminal_write', { sessionId: 'nope', data: 'ls\r' })).toBe('No such terminal session');
    expect(await fail('terminal_resize', { sessionId: 'nope', cols: 80, rows: 24 })).toBe('No such terminal session');
    expect(await invokeFromPage(app(), 'terminal_close', { sessionId: 'nope' })).toBeNull();
  });

  it('streams 50 MB to the page with no byte lost while other calls are answered', async () => {
    const result = (await app().executeAsyncScript(
      `const done = arguments[arguments.length - 1];
       const velk = window.__VELK__;
       const chunks = [];
       let messages = 0, afterAnswer = 0, answered = false, session = null, exit = null;
       const channel = new velk.Channel((m) => {
         if (m.type === 'output') {
           chunks.push(atob(m.dataB64));
           messages += 1;
           if (answered) afterAnswer += 1;
           if (session && messages === 2) {
             velk.invoke('workspace_list', {}).then(() => { answered = true; }, () => { answered = true; });
           }
         } else {
           exit = m.code;
           const all = chunks.join('');
           const begin = all.indexOf('BEGIN\\r\\n');
           const end = all.indexOf('END\\r\\n');
           const stream = begin >= 0 && end > begin ? all.slice(begin + 7, end) : '';
           let h = 0x811c9dc5, e = 0x811c9dc5;
           for (let i = 0; i < stream.length; i++) h = Math.imul(h ^ stream.charCodeAt(i), 16777619);
           const unit = 'y\\r\\n';
           for (let i = 0; i < 75000000; i++) e = Math.imul(e ^ unit.charCodeAt(i % 3), 16777619);
           done({ exit, messages, afterAnswer, length: stream.length, same: h === e });
         }
       });
       velk.invoke('terminal_open', { workspaceId: null, cwd: null, cols: 80, rows: 24, onEvent: channel }).then((id) => {
         session = id;
         velk.invoke('terminal_write', {
           sessionId: id,
           data: "printf '%s%s\\\\n' BEG IN; yes | head -c 50000000; printf '%s%s\\\\n' EN D; exit 0\\r",
         });
       }, (e) => done({ error: String(e) }));`,
    )) as { exit: number; messages: number; afterAnswer: number; length: number; same: boolean; error?: string };
    expect(result.error).toBeUndefined();
    expect(result.exit).toBe(0);
    expect(result.length).toBe(75_000_000);
    expect(result.same).toBe(true);
    expect(result.afterAnswer).toBeGreaterThan(1);
  }, 400_000);

  it('closing the window ends every shell', async () => {
    // The second workspace's panel is still open; one more from the page.
    await invokeFromPage(app(), 'terminal_open', {
      workspaceId: null,
      cwd: null,
      cols: 80,
      rows: 24,
      onEvent: { __velkChannel: 999_999 },
    }).catch(() => null);
    let shells: number[] = [];
    while ((shells = shellsOf(harness.appPid())).length < 2) await pause();
    await closeApp(app());
    driver = null;
    // Each one the window started, by its pid; the test's time-out is the
    // bound.
    while (shells.some(running)) await pause();
    expect(shells.filter(running)).toEqual([]);
  });
});

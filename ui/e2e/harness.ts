// The pieces every end-to-end file shares: a WebKitWebDriver of its own with
// a fresh home, the built application started for automation under the
// test's X server, and screenshots of what it shows.
import { spawn, type ChildProcess } from 'node:child_process';
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, readlinkSync, realpathSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';

import { Capabilities, error, type Locator, WebDriver } from 'selenium-webdriver';
import { Executor, HttpClient } from 'selenium-webdriver/http';

export const APP = process.env.VELK_APP ?? resolve(__dirname, '../../build/velk');
export const SCREENS = process.env.VELK_UI_SCREENS ?? resolve(__dirname, '../../build/ui-screens');

function freePort(): Promise<number> {
  return new Promise((done, fail) => {
    const server = createServer();
    server.once('error', fail);
    server.listen(0, '127.0.0.1', () => {
      const { port: found } = server.address() as { port: number };
      server.close(() => done(found));
    });
  });
}

async function waitForPort(port: number, limitMs: number): Promise<void> {
  const until = Date.now() + limitMs;
  while (Date.now() < until) {
    try {
      const answer = await fetch(`http://127.0.0.1:${port}/status`);
      if (answer.ok) return;
    } catch {
      // not up yet
    }
    await new Promise((done) => setTimeout(done, 100));
  }
  throw new Error('WebKitWebDriver did not start');
}

// The children of `pid`, from the lists its threads keep: what a process
// started, without looking through every process on the machine.
export function childrenOf(pid: number): number[] {
  const found: number[] = [];
  let tasks: string[] = [];
  try {
    tasks = readdirSync(`/proc/${pid}/task`);
  } catch {
    return found; // gone
  }
  for (const task of tasks) {
    try {
      for (const child of readFileSync(`/proc/${pid}/task/${task}/children`, 'utf8').split(' ')) {
        if (child.trim() !== '') found.push(Number(child));
      }
    } catch {
      // the thread ended meanwhile
    }
  }
  return found;
}

// The application's process among the driver's children (a zombie's
// executable cannot be read, so one that has ended drops out).
function appProcessOf(driverPid: number): number | null {
  const app = realpathSync(APP);
  for (const pid of childrenOf(driverPid)) {
    try {
      if (readlinkSync(`/proc/${pid}/exe`) === app) return pid;
    } catch {
      // gone meanwhile
    }
  }
  return null;
}

export interface Harness {
  // The temporary directory holding the application's and the user's homes.
  home: string;
  velkHome: string;
  startApp(): Promise<WebDriver>;
  // The pid of the window's process while it runs.
  appPid(): number | null;
  stop(): void;
  // The native file dialogs ("Add files", a download's save dialog, ...)
  // of the window started for automation are answered by the test: before
  // the click that opens one, queue its answer, e.g.
  //   harness.answerFileDialogs([join(dir, 'a.txt'), join(dir, 'b.txt')]);  // one open dialog, two files
  //   harness.answerFileDialogs(join(dir, 'out.md'));                          // one save dialog
  //   harness.answerFileDialogs(null);                                         // one dialog, cancelled
  // Each argument answers one dialog, in order; a dialog with nothing queued
  // counts as cancelled. `fileDialogsAsked()` lists every dialog the window
  // asked for so far (kind "open" or "save", title, defaultPath, ...).
  answerFileDialogs(...answers: (string | string[] | null)[]): void;
  fileDialogsAsked(): FileDialogAsked[];
}

export interface FileDialogAsked {
  kind: 'open' | 'save';
  title: string;
  defaultPath: string;
  directory: boolean;
  multiple: boolean;
  filters: { name: string; extensions: string[] }[];
}

// A driver whose application sees a fresh home; `env` adds to or replaces
// the variables it is started with (the session bus, for one).
export async function startHarness(env: Record<string, string> = {}): Promise<Harness> {
  mkdirSync(SCREENS, { recursive: true });
  const home = mkdtempSync(join(tmpdir(), 'velk-ui-e2e-'));
  const port = await freePort();
  const full: Record<string, string> = {
    ...(process.env as Record<string, string>),
    HOME: join(home, 'home'),
    VELK_HOME: join(home, 'velk'),
    XDG_CONFIG_HOME: join(home, 'xdg-config'),
    XDG_DATA_HOME: join(home, 'xdg-data'),
    XDG_CACHE_HOME: join(home, 'xdg-cache'),
    XDG_RUNTIME_DIR: join(home, 'xdg-runtime'),
    DBUS_SESSION_BUS_ADDRESS: 'disabled:',
    NO_AT_BRIDGE: '1',
    GTK_A11Y: 'none',
    GIO_USE_VFS: 'local',
    GTK_USE_PORTAL: '0',
    GIT_ALLOW_PROTOCOL: 'file',
    NO_PROXY: '127.0.0.1,localhost',
    no_proxy: '127.0.0.1,localhost',
    VELK_LOG: 'warn',
    // Read by the shell only under --automation.
    VELK_TEST_FILE_DIALOGS: join(home, 'file-dialogs'),
    ...env,
  };
  for (const dir of ['home', 'velk', 'xdg-config', 'xdg-data', 'xdg-cache', 'xdg-runtime', 'file-dialogs']) {
    mkdirSync(join(home, dir), { recursive: true, mode: 0o700 });
  }
  const driverProcess: ChildProcess = spawn('WebKitWebDriver', [`--port=${port}`], { env: full, stdio: 'ignore' });
  await waitForPort(port, 30_000);

  const appPid = () => appProcessOf(driverProcess.pid!);
  // A window's session ends before its process has let go of the home's
  // instance lock; a start in that gap is refused, and the driver may then
  // wait on the refused start for good. So the previous window's process is
  // waited for, and a start refused all the same is tried again for a while.
  const startApp = async (): Promise<WebDriver> => {
    while (appPid() !== null) await new Promise((done) => setTimeout(done, 100));
    const caps = new Capabilities();
    caps.set('webkitgtk:browserOptions', { binary: APP, args: ['--automation'] });
    const deadline = Date.now() + 60_000;
    for (;;) {
      try {
        const driver = WebDriver.createSession(new Executor(new HttpClient(`http://127.0.0.1:${port}`)), caps);
        await driver.getSession();
        return driver;
      } catch (error) {
        if (Date.now() > deadline) throw error;
        await new Promise((done) => setTimeout(done, 500));
      }
    }
  };
  const dialogs = full.VELK_TEST_FILE_DIALOGS;
  const answersFile = join(dialogs, 'answers.json');
  const answerFileDialogs = (...answers: (string | string[] | null)[]) => {
    // Appended to what is still queued: the shell removes each answer it uses.
    let queued: unknown[] = [];
    try {
      queued = JSON.parse(readFileSync(answersFile, 'utf8')) as unknown[];
    } catch {
      // nothing queued yet
    }
    const next = answers.map((a) => (a === null ? null : Array.isArray(a) ? a : [a]));
    writeFileSync(answersFile, JSON.stringify([...queued, ...next]));
  };
  const fileDialogsAsked = (): FileDialogAsked[] => {
    try {
      return readFileSync(join(dialogs, 'asked.jsonl'), 'utf8')
        .split('\n')
        .filter((line) => line.trim() !== '')
        .map((line) => JSON.parse(line) as FileDialogAsked);
    } catch {
      return [];
    }
  };
  return {
    home,
    velkHome: join(home, 'velk'),
    startApp,
    appPid,
    // A window still open (a test that failed before closing it) goes
    // first: the driver's end does not take it along.
    stop: () => {
      const app = appPid();
      if (app !== null) process.kill(app, 'SIGTERM');
      driverProcess.kill('SIGTERM');
    },
    answerFileDialogs,
    fileDialogsAsked,
  };
}

// Ending the session closes the one window, and with it the application;
// the driver may report the window gone while it does so.
export async function closeApp(driver: WebDriver): Promise<void> {
  try {
    await driver.quit();
  } catch (error) {
    if ((error as Error).name !== 'NoSuchWindowError') throw error;
  }
}

// Taken after two frames, so that the picture shows what the page now
// holds. The driver's screenshot waits for the window's next paint. Without
// accelerated compositing (no GPU, as under Xvfb) a page that is not
// changing never paints again, so while the picture is taken an invisible
// corner pixel is repainted every frame: its colour flips between two fully
// transparent values, which changes no pixel of the picture.
export async function screenshot(driver: WebDriver): Promise<string> {
  await driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    let dot = document.getElementById('__screenshot-pump');
    if (!dot) {
      dot = document.createElement('div');
      dot.id = '__screenshot-pump';
      dot.style.cssText = 'position:fixed;right:0;bottom:0;width:1px;height:1px;pointer-events:none;z-index:2147483647';
      document.documentElement.appendChild(dot);
    }
    let flip = false;
    const pump = () => {
      flip = !flip;
      dot.style.backgroundColor = flip ? 'rgba(0,0,0,0)' : 'rgba(255,255,255,0)';
      window.__screenshotPump = requestAnimationFrame(pump);
    };
    cancelAnimationFrame(window.__screenshotPump);
    pump();
    requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 50)));`);
  try {
    return await driver.takeScreenshot();
  } finally {
    await driver.executeScript(
      "cancelAnimationFrame(window.__screenshotPump); document.getElementById('__screenshot-pump')?.remove();",
    );
  }
}

export async function shot(driver: WebDriver, name: string): Promise<void> {
  writeFileSync(join(SCREENS, `${name}.png`), await screenshot(driver), 'base64');
}

// The UI is up once the splash has gone and a page is in the root. A first
// start on a machine busy with builds may take most of a minute.
export async function uiReady(driver: WebDriver): Promise<void> {
  await driver.wait(
    async () =>
      (await driver.executeScript(
        "return !document.getElementById('splash-screen') && !!document.querySelector('.main-layout');",
      )) === true,
    60_000,
    'the splash never gave way to the UI',
  );
}

export const navigate = (driver: WebDriver, path: string) =>
  driver.executeScript(
    'window.history.pushState(null, "", arguments[0]); window.dispatchEvent(new PopStateEvent("popstate"));',
    path,
  );

// A backend command called from the page, as the UI calls it: its value, or
// the error sentence thrown.
// How many elements `locator` finds now. The driver makes a handle for each
// element it found, and one the page replaced meanwhile fails that; the
// page is asked again then, so a wait on a count sees the page as it settles.
export async function countOf(driver: WebDriver, locator: Locator): Promise<number> {
  for (;;) {
    try {
      return (await driver.findElements(locator)).length;
    } catch (e) {
      if (!(e instanceof error.StaleElementReferenceError)) throw e;
    }
  }
}

export async function invokeFromPage<T>(driver: WebDriver, cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const answer = (await driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     window.__VELK__.invoke(arguments[0], arguments[1]).then((v) => done({ ok: v }), (e) => done({ err: String(e) }));`,
    cmd,
    args,
  )) as { ok?: T; err?: string };
  if (answer.err !== undefined) throw new Error(answer.err);
  return answer.ok as T;
}

// The create request of an OpenAI-compatible connection to a loopback model
// endpoint, with no key.
export const loopbackConnectionRequest = (baseUrl: string, name = 'Loopback') => ({
  request: {
    name,
    protocolId: 'openai',
    providerId: 'ollama',
    apiKey: null,
    authMode: null,
    baseUrl,
    modelId: 'loopback-model',
    accountLabel: null,
  },
});

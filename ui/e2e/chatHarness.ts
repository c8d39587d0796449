// The chat tests' window harness: the built application started for
// automation under the test's X server with a private home, driven through
// WebKit's WebDriver, and screenshots of what it shows.
import { spawn, type ChildProcess } from 'node:child_process';
import { mkdirSync, mkdtempSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';

import { Capabilities, WebDriver } from 'selenium-webdriver';
import { Executor, HttpClient } from 'selenium-webdriver/http';
import { afterAll, beforeAll } from 'vitest';

export const APP = process.env.VELK_APP ?? resolve(__dirname, '../../build/velk');
export const SCREENS = process.env.VELK_UI_SCREENS ?? resolve(__dirname, '../../build/ui-screens');

let driverProcess: ChildProcess;
let port = 0;
let home = '';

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

async function waitForPort(limitMs: number): Promise<void> {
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

// The previous window's process may still be letting go of the home's
// instance lock: a refused start is tried again for a while.
export async function startApp(): Promise<WebDriver> {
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

// After two frames, so that the picture shows what the page now holds.
export async function shot(driver: WebDriver, name: string): Promise<void> {
  await driver.executeAsyncScript(
    'const done = arguments[arguments.length - 1]; requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 50)));',
  );
  writeFileSync(join(SCREENS, `${name}.png`), await driver.takeScreenshot(), 'base64');
}

// The UI is up once the splash has gone and a page is in the root.
export async function uiReady(driver: WebDriver): Promise<void> {
  await driver.wait(
    async () =>
      (await driver.executeScript(
        "return !document.getElementById('splash-screen') && !!document.querySelector('.main-layout');",
      )) === true,
    30_000,
    'the splash never gave way to the UI',
  );
}

export const navigate = (driver: WebDriver, path: string) =>
  driver.executeScript(
    'window.history.pushState(null, "", arguments[0]); window.dispatchEvent(new PopStateEvent("popstate"));',
    path,
  );

// Each test file gets its own home and driver.
export function useWindowHarness(): void {
beforeAll(async () => {
  mkdirSync(SCREENS, { recursive: true });
  home = mkdtempSync(join(tmpdir(), 'velk-ui-e2e-'));
  port = await freePort();
  const env: Record<string, string> = {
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
    VELK_LOG: 'warn',
  };
  for (const dir of ['home', 'velk', 'xdg-config', 'xdg-data', 'xdg-cache', 'xdg-runtime']) {
    mkdirSync(join(home, dir), { recursive: true, mode: 0o700 });
  }
  driverProcess = spawn('WebKitWebDriver', [`--port=${port}`], { env, stdio: 'ignore' });
  await waitForPort(30_000);
});

afterAll(() => {
  driverProcess?.kill('SIGTERM');
});
}


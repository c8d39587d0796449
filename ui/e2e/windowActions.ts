// Reading and arranging the driven window: scripts run again when the
// driver loses their answer, waits that leave a picture and the page's text
// behind, the theme, the window's size, and pictures of both themes at two
// sizes.
import type { WebDriver } from 'selenium-webdriver';

import { invokeFromPage, loopbackConnectionRequest, shot, uiReady } from './harness';

// WebKit's driver now and then loses a script's answer while the page
// re-renders ("Could not parse script result"); the scripts given here
// only read, focus or scroll, so they are run again.
export async function script<T>(driver: WebDriver, source: string, ...args: unknown[]): Promise<T> {
  for (let attempt = 0; ; attempt++) {
    try {
      return (await driver.executeScript(source, ...args)) as T;
    } catch (error) {
      if (attempt >= 2 || !String(error).includes('Could not parse script result')) throw error;
    }
  }
}

// A wait that gives up leaves the picture `failedShot` and the workspace
// page's text in its error.
export async function waitOrTell(
  driver: WebDriver,
  failedShot: string,
  what: string,
  test: () => Promise<boolean>,
  ms = 20_000,
): Promise<void> {
  try {
    await driver.wait(test, ms, what);
  } catch (error) {
    await shot(driver, failedShot).catch(() => {});
    const text = await driver.executeScript("return document.querySelector('.workspace-page')?.innerText ?? ''").catch(() => '');
    throw new Error(`${what}; the page read:\n${String(text).slice(-3000)}`, { cause: error });
  }
}

export async function setTheme(driver: WebDriver, theme: 'light' | 'dark'): Promise<void> {
  await script(driver, "localStorage.setItem('velk.theme', arguments[0]); document.documentElement.dataset.theme = arguments[0];", theme);
}

export async function resize(driver: WebDriver, width: number, height: number): Promise<void> {
  await driver.manage().window().setRect({ width, height });
  await driver.wait(async () => (await script<number>(driver, 'return window.innerWidth')) === width, 5_000).catch(() => {});
  // The floating composer follows the column a frame later.
  await new Promise((done) => setTimeout(done, 300));
}

// Both themes, at the usual size and at 900x600, with `selector` (when
// given) scrolled into view; the window is left light at the usual size.
export async function pictures(driver: WebDriver, name: string, selector?: string): Promise<void> {
  for (const [width, height] of [
    [1280, 800],
    [900, 600],
  ]) {
    await resize(driver, width, height);
    for (const theme of ['light', 'dark'] as const) {
      await setTheme(driver, theme);
      if (selector) await script(driver, 'document.querySelector(arguments[0])?.scrollIntoView({ block: "nearest" })', selector);
      await shot(driver, `${name}-${width}x${height}-${theme}`);
    }
  }
  await setTheme(driver, 'light');
  await resize(driver, 1280, 800);
}

export interface LoopbackWorkspace {
  connectionId: string;
  workspaceId: string;
  root: string;
}

// A connection to the loopback model and a new workspace, in a window that
// is up: the workspace's folder is where the test puts its files. An error
// when the backend creates no connection (the caller skips).
export async function loopbackWorkspace(driver: WebDriver, modelUrl: string): Promise<LoopbackWorkspace | Error> {
  await uiReady(driver);
  await resize(driver, 1280, 800);
  const created = await invokeFromPage<{ id: string }>(driver, 'provider_connection_create', loopbackConnectionRequest(modelUrl)).catch(
    (e: Error) => e,
  );
  if (created instanceof Error) return created;
  const workspaceId = await invokeFromPage<string>(driver, 'workspace_create', { title: null });
  const snapshot = await invokeFromPage<{ rootPath?: string }>(driver, 'workspace_get_snapshot', {
    workspaceId,
    options: { includeSessionPayload: false },
  });
  if (!snapshot.rootPath) return new Error('the new workspace has no folder');
  return { connectionId: created.id, workspaceId, root: snapshot.rootPath };
}

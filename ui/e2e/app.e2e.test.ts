// The real window: the built application started for automation under the
// test's X server, driven through WebKit's WebDriver. Every page it visits is
// saved as a screenshot for a person to look at.
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { By, Key, until, type WebDriver } from 'selenium-webdriver';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';

import { closeApp, countOf, type Harness, navigate, SCREENS, shot, startHarness, uiReady } from './harness';
import { type Picture, decodePng, readXwd, xwdBandReader } from './png';

let harness: Harness;
const startApp = () => harness.startApp();

// The theme is chosen in the settings dialog's Appearance tab; Escape
// closes the dialog again.
async function chooseTheme(driver: WebDriver, theme: string, screen?: string): Promise<void> {
  await driver.findElement(By.css('[aria-label="Open settings"]')).click();
  await driver.wait(until.elementLocated(By.css('[data-settings-tab="appearance"]')), 10_000).click();
  const choice = await driver.wait(until.elementLocated(By.css(`[data-theme-choice="${theme}"]`)), 10_000);
  await choice.click();
  if (screen) await shot(driver, screen);
  await driver.actions().sendKeys(Key.ESCAPE).perform();
  await driver.wait(async () => (await countOf(driver, By.css('[role="dialog"]'))) === 0, 5_000);
}

beforeAll(async () => {
  harness = await startHarness();
});

afterAll(() => {
  harness?.stop();
});

// What a picture of the window shows: the splash (its dark ground with the
// mark's teal core and indigo arc), the fleet (mostly the light theme's
// ground), or something else (the empty screen, a blank window).
type FrameKind = 'splash' | 'fleet' | 'other';
function kindOf(picture: Picture): FrameKind {
  let dark = 0;
  let light = 0;
  let core = 0;
  let arc = 0;
  let samples = 0;
  for (let y = 0; y < picture.height; y += 4) {
    for (let x = 0; x < picture.width; x += 4) {
      const [r, g, b] = picture.at(x, y);
      samples++;
      if (Math.abs(r - 0x0a) <= 12 && Math.abs(g - 0x0e) <= 12 && Math.abs(b - 0x14) <= 12 && (r | g | b) !== 0) dark++;
      if (r > 200 && g > 200 && b > 200) light++;
      if (r < 60 && g > 150 && b > 110) core++;
      if (r > 70 && b > 180 && g < 150) arc++;
    }
  }
  if (light > samples * 0.1) return 'fleet';
  if (dark > samples * 0.1 && core > 5 && arc > 5) return 'splash';
  return 'other';
}

interface FirstFrames {
  splash: Picture | null;
  fleet: Picture | null;
  // The splash was painted before anything else that is not the empty screen.
  splashFirst: boolean;
}

// The window sits at the screen's top left, its splash mark at the middle
// of its 800 rows: a band of rows around it is all a look reads, so looks
// stay a few milliseconds apart however busy the machine is.
const BAND_FIRST_ROW = 272;
const BAND_ROWS = 200;

function watchFrames(file: string) {
  const seen: FirstFrames = { splash: null, fleet: null, splashFirst: false };
  let band: ReturnType<typeof xwdBandReader> | null = null;
  const look = () => {
    let picture: Picture;
    try {
      band ??= xwdBandReader(file, BAND_FIRST_ROW, BAND_ROWS);
      picture = band.read();
    } catch {
      return;
    }
    const kind = kindOf(picture);
    if (kind === 'splash' && !seen.splash) {
      // The whole screen, for a person to look at.
      try {
        seen.splash = readXwd(readFileSync(file));
      } catch {
        seen.splash = picture;
      }
      seen.splashFirst = seen.fleet === null;
    } else if (kind === 'fleet' && !seen.fleet) {
      seen.fleet = picture;
    }
  };
  const timer = setInterval(look, 5);
  return {
    frames: () => seen,
    stop: () => {
      clearInterval(timer);
      band?.close();
      return seen;
    },
  };
}

function toPpm(picture: Picture): Buffer {
  const head = Buffer.from(`P6\n${picture.width} ${picture.height}\n255\n`, 'latin1');
  const body = Buffer.alloc(picture.width * picture.height * 3);
  for (let y = 0; y < picture.height; y++)
    for (let x = 0; x < picture.width; x++) body.set(picture.at(x, y), (y * picture.width + x) * 3);
  return Buffer.concat([head, body]);
}

describe('the window', () => {
  it('shows the splash, then the UI; the chosen theme survives a restart', async () => {
    // Every frame of the private X server is watched from before the app
    // starts, so the first thing the window paints is seen however quickly
    // the fleet follows: it must be the splash's mark on its dark ground,
    // not a blank window and not the fleet's light one. Outside
    // scripts/test-ui.sh there is no such file, and the first screenshot
    // the driver can take stands in.
    const watcher = process.env.VELK_UI_FRAMEBUFFER ? watchFrames(process.env.VELK_UI_FRAMEBUFFER) : null;
    const first = await startApp();
    try {
      let seen: FirstFrames;
      if (watcher) {
        await first.wait(async () => watcher.frames().fleet !== null, 60_000, 'the fleet was never painted');
        seen = watcher.stop();
      } else {
        const start = decodePng(Buffer.from(await first.takeScreenshot(), 'base64'));
        seen = { splash: kindOf(start) === 'splash' ? start : null, fleet: null, splashFirst: kindOf(start) === 'splash' };
      }
      if (seen.splash) writeFileSync(join(SCREENS, '01-start.ppm'), toPpm(seen.splash));
      expect({ splash: seen.splash !== null, splashFirst: seen.splashFirst }).toEqual({ splash: true, splashFirst: true });
      await uiReady(first);

      // The document's head as the shell serves it.
      expect(await first.getTitle()).toBe('VELK');
      const head = (await first.executeScript(`
        const attr = (sel, name) => document.querySelector(sel)?.getAttribute(name);
        return {
          lang: document.documentElement.lang,
          charset: document.characterSet,
          description: attr('meta[name="description"]', 'content'),
          themeColour: attr('meta[name="theme-color"]', 'content'),
          icons: [...document.querySelectorAll('link[rel="icon"]')].map((l) => [l.getAttribute('href'), l.type, l.getAttribute('sizes')]),
          platform: document.documentElement.dataset.platform,
          theme: document.documentElement.dataset.theme,
          styleInline: !document.querySelector('link[rel="stylesheet"]') && !!document.querySelector('head style'),
          scripts: [...document.querySelectorAll('script[src]')].map((s) => s.getAttribute('src')),
        };`)) as Record<string, unknown>;
      expect(head).toEqual({
        lang: 'en',
        charset: 'UTF-8',
        description: 'Desktop multi-agent orchestration app with MCP-native tools',
        themeColour: '#00AB44',
        icons: [['./favicon.ico', 'image/x-icon', null], ['./icon.png', 'image/png', '512x512']],
        platform: 'linux',
        theme: 'light',
        styleInline: true,
        scripts: ['/assets/index.js'],
      });

      // The fleet either goes on to a workspace or says why it cannot, in
      // the backend's own words.
      const listed = (await first.executeAsyncScript(`
        const done = arguments[arguments.length - 1];
        window.__VELK__.invoke('workspace_list').then((v) => done({ ok: v }), (e) => done({ err: e }));`)) as {
        ok?: unknown[];
        err?: string;
      };
      if (listed.err !== undefined) {
        const alert = await first.wait(until.elementLocated(By.css('.fleet-content [role="alert"]')), 10_000);
        expect(await alert.getText()).toBe(listed.err);
      } else {
        await first.wait(until.urlMatches(/\/(workspace\/[^/]+|fleet)$/), 10_000);
      }
      await first.wait(until.elementLocated(By.css('img[alt="Velk"]')), 10_000);
      await shot(first, '02-fleet-light');

      await chooseTheme(first, 'dark', '03-settings-dark');
      expect(await first.executeScript('return document.documentElement.dataset.theme')).toBe('dark');
      await shot(first, '03-fleet-dark');

      // Notifications from other workspaces, the way the backend sends them.
      await first.executeScript(`
        window.__VELK__.emit('permissions://request', { requestId: 'r1', workspaceId: 'elsewhere', agentName: 'Builder',
          command: 'cargo build --release --target x86_64-unknown-linux-gnu && ./scripts/package-release.sh --sign --upload', segments: [] });
        window.__VELK__.emit('path-grants://request', { requestId: 'g1', workspaceId: 'elsewhere', agentName: 'Researcher',
          requestedPath: '/home/user/Documents/reports', requestedAccess: 'read_only', reason: null });
        window.__VELK__.emit('workspace://task-attention', { taskId: 't1', workspaceId: 'elsewhere', title: 'Summarise the weekly metrics',
          status: 'failed', error: 'The agent stopped: provider_connection_list is not available yet.', updatedAt: 1 });`);
      await first.wait(until.elementLocated(By.css('[aria-label="Permission notifications"] .toast-card')), 10_000);
      await first.wait(until.elementLocated(By.css('[aria-label="Workspace notifications"] .toast-card')), 10_000);
      await new Promise((done) => setTimeout(done, 400));
      await shot(first, '04-toasts-dark');
      const badges = await first.findElements(By.css('.toast-card__badge'));
      expect(await Promise.all(badges.map((b) => b.getText()))).toEqual(['Failed', 'Path access', 'Approval']);
      for (const dismiss of await first.findElements(By.css('[aria-label="Dismiss notification"]'))) await dismiss.click();
      expect(await first.findElements(By.css('.toast-card'))).toHaveLength(0);

      await navigate(first, '/settings');
      const heading = await first.wait(until.elementLocated(By.css('.not-found h1')), 10_000);
      expect(await heading.getText()).toBe('404');
      expect(await first.findElements(By.css('.fleet-topbar'))).toHaveLength(0);
      await shot(first, '05-not-found-dark');
      await first.findElement(By.linkText('Go back to Home')).click();
      await first.wait(until.elementLocated(By.css('.fleet-topbar')), 10_000);
      expect(await first.executeScript('return window.localStorage.getItem("velk.theme")')).toBe('dark');
    } finally {
      await closeApp(first);
    }

    const second = await startApp();
    try {
      await uiReady(second);
      expect(await second.executeScript('return document.documentElement.dataset.theme')).toBe('dark');
      await shot(second, '06-restart-dark');
      await second.findElement(By.css('[aria-label="Open settings"]')).click();
      await second.wait(until.elementLocated(By.css('[data-settings-tab="appearance"]')), 10_000).click();
      const selected = await second.wait(until.elementLocated(By.css('.theme-choice.is-selected')), 10_000);
      // Read as text content: while the dialog fades in, a visible-text read gives ''.
      expect(await selected.findElement(By.css('.theme-choice__label')).getAttribute('textContent')).toBe('Dark');
      await second.findElement(By.css('[data-theme-choice="light"]')).click();
      await second.actions().sendKeys(Key.ESCAPE).perform();
      await shot(second, '07-fleet-light-again');
    } finally {
      await closeApp(second);
    }
  });

  it('runs the fleet: lists, creates, stars, deletes, and keeps its path over a reload', async () => {
    const driver = await startApp();
    const rows = async () =>
      (await driver.executeScript(`
        return [...document.querySelectorAll('.fleet-rail .rail-row')].map((row) => ({
          title: row.querySelector('.rail-row__title')?.textContent ?? '',
          group: row.closest('.rail-group')?.getAttribute('aria-label') ?? '',
          selected: row.classList.contains('is-selected'),
        }));`)) as { title: string; group: string; selected: boolean }[];
    const summary = () => driver.findElement(By.css('[aria-label="Fleet summary"]')).getText();
    const text = async (selector: string) =>
      (await driver.executeScript('return document.querySelector(arguments[0])?.textContent ?? null', selector)) as
        | string
        | null;
    try {
      await uiReady(driver);
      // The theme of the previous test is light again; this one looks at both.
      await driver.wait(until.urlMatches(/\/workspace\/[^/]+$/), 15_000);
      // The rail marks the open workspace once its route has been read, a
      // moment after the address changed.
      await driver.wait(
        async () => (await rows()).some((row) => row.selected),
        10_000,
        'the rail never marked the first workspace as open',
      );
      expect(await rows()).toEqual([{ title: 'Default', group: 'Recent', selected: true }]);
      expect((await summary()).replace(/\s+/g, ' ')).toBe('1 workspace · 0 periodic · 0 running · 0 need attention');
      await driver.wait(async () => (await text('.workspace-header__title')) === 'Default', 10_000);
      await driver.wait(until.elementLocated(By.css('.chat-empty')), 10_000);
      await shot(driver, '10-workspace-light');

      // A second workspace is the newest, so it comes first, and is opened.
      const firstUrl = await driver.getCurrentUrl();
      await driver.findElement(By.css('[aria-label="New workspace"]')).click();
      await driver.wait(async () => (await driver.getCurrentUrl()) !== firstUrl, 10_000);
      await driver.wait(async () => {
        const now = await rows();
        return now.length === 2 && now[0].selected;
      }, 10_000, 'the new workspace was not listed first and open');
      const two = await rows();
      expect(two[0]).toMatchObject({ group: 'Recent', selected: true });
      expect(two[1]).toMatchObject({ title: 'Default', selected: false });
      expect((await summary()).replace(/\s+/g, ' ')).toMatch(/^2 workspaces ·/);
      const second = two[0].title;
      await shot(driver, '11-two-workspaces-light');

      // Starring the older one puts it under its own heading, first.
      const defaultRow = await driver.findElement(By.xpath("//div[contains(@class,'rail-row')][.//span[text()='Default']]"));
      await driver.actions().move({ origin: defaultRow }).perform();
      await defaultRow.findElement(By.css('[aria-label="Star workspace"]')).click();
      await driver.wait(async () => (await rows())[0]?.title === 'Default', 10_000, 'starring did not reorder the rail');
      expect(await rows()).toEqual([
        { title: 'Default', group: 'Starred', selected: false },
        { title: second, group: 'Recent', selected: true },
      ]);
      const headings = await driver.findElements(By.css('.rail-group-heading'));
      expect(await Promise.all(headings.map((h) => h.getText()))).toEqual(['STARRED', 'RECENT']);
      await shot(driver, '12-starred-light');
      await driver.findElement(By.css('[aria-label="Collapse sidebar"]')).click();
      await shot(driver, '12b-collapsed-light');
      await driver.findElement(By.css('[aria-label="Expand sidebar"]')).click();

      // The drawer and a rename, in the dark theme.
      await chooseTheme(driver, 'dark');
      await driver.findElement(By.xpath("//button[contains(., 'agents')]")).click();
      await driver.wait(until.elementLocated(By.css('[aria-label="agents drawer"] .roster__row')), 10_000);
      await shot(driver, '13-drawer-dark');
      await driver.findElement(By.css('[aria-label="Close panel"]')).click();

      // Deleting asks first; the open workspace goes, and the fleet opens
      // the one that is left.
      const secondRow = await driver.findElement(By.css('.rail-row.is-selected'));
      await driver.actions().move({ origin: secondRow }).perform();
      await secondRow.findElement(By.css('[aria-label="More actions"]')).click();
      await driver.wait(until.elementLocated(By.css('.rail-menu')), 5_000);
      await shot(driver, '14-row-menu-dark');
      await driver.findElement(By.xpath("//button[@role='menuitem'][text()='Delete']")).click();
      const dialog = await driver.wait(until.elementLocated(By.css('[role="dialog"]')), 5_000);
      expect(await dialog.findElement(By.css('h2')).getText()).toBe('Delete workspace?');
      expect(await dialog.getText()).toContain(`${second} will be permanently deleted`);
      await shot(driver, '15-delete-confirm-dark');
      expect(await rows()).toHaveLength(2);
      await dialog.findElement(By.xpath(".//button[text()='Delete workspace']")).click();
      await driver.wait(async () => (await rows()).length === 1, 10_000, 'the deleted workspace stayed in the rail');
      expect(await driver.findElements(By.css('[role="dialog"]'))).toHaveLength(0);
      await driver.wait(async () => (await rows())[0]?.selected === true, 10_000);
      expect((await rows())[0].title).toBe('Default');
      const listed = (await driver.executeAsyncScript(`
        const done = arguments[arguments.length - 1];
        window.__VELK__.invoke('workspace_list').then((v) => done(v.map((w) => w.title)));`)) as string[];
      expect(listed).toEqual(['Default']);

      // A reload at a deep path comes back to the same page.
      const deep = await driver.getCurrentUrl();
      await driver.navigate().refresh();
      await uiReady(driver);
      await driver.wait(async () => (await text('.workspace-header__title')) === 'Default', 10_000);
      expect(await driver.getCurrentUrl()).toBe(deep);
      expect(await driver.findElements(By.css('.not-found'))).toHaveLength(0);
      await shot(driver, '16-after-reload-dark');

      // Toasts sit below the top bar, clear of its settings button.
      await driver.executeScript(`
        window.__VELK__.emit('permissions://request', { requestId: 'r2', workspaceId: 'elsewhere', agentName: 'Builder',
          command: 'cargo build --release --target x86_64-unknown-linux-gnu && ./scripts/package-release.sh --sign --upload', segments: [] });`);
      const toast = await driver.wait(until.elementLocated(By.css('.toast-card')), 10_000);
      const gear = await driver.findElement(By.css('[aria-label="Open settings"]'));
      const [toastBox, gearBox] = [await toast.getRect(), await gear.getRect()];
      expect(toastBox.y).toBeGreaterThan(gearBox.y + gearBox.height);
      await new Promise((done) => setTimeout(done, 400));
      await shot(driver, '17-toast-below-topbar-dark');
      await chooseTheme(driver, 'light');
      await shot(driver, '18-toast-light');
    } finally {
      await closeApp(driver);
    }
  });
});

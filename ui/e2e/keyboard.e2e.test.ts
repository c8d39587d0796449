// The window from the keyboard alone, and at the sizes people use it: the
// Tab order starts at the top bar; dialogs keep the focus inside and give it
// back; the rail's menu works with keys; a sub-dialog closes on its own.
// Then the fleet, a drawer, a wide table and Settings are pictured at
// 1280x800 and 900x600 in both themes, and the narrow layout is measured.
// One window serves every case, in order: a start costs more than the
// cases, and a start right after a close races the old process for the
// home's lock.
import { By, Key, until, type WebDriver } from 'selenium-webdriver';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';

import { startFakeModelServer, type FakeModelServer } from './chatModelServer';
import { closeApp, countOf, type Harness, invokeFromPage, loopbackConnectionRequest, shot, startHarness, uiReady } from './harness';

// The first start in a fresh home can be slow on a busy machine.
async function ready(driver: WebDriver): Promise<void> {
  try {
    await uiReady(driver);
  } catch {
    await uiReady(driver);
  }
}

let harness: Harness;
let model: FakeModelServer;
let driver: WebDriver;
beforeAll(async () => {
  harness = await startHarness();
  model = await startFakeModelServer();
  driver = await harness.startApp();
  await ready(driver);
});
afterAll(async () => {
  if (driver) await closeApp(driver);
  harness?.stop();
  await model?.close();
});

// What has the focus: its name, and whether it is inside an open dialog or
// the top bar.
const focused = (driver: WebDriver) =>
  driver.executeScript(`
    const el = document.activeElement;
    const dialogs = [...document.querySelectorAll('[role="dialog"], [role="alertdialog"]')];
    return {
      name: el?.getAttribute('aria-label') || (el?.textContent ?? '').trim(),
      inDialog: dialogs.length > 0 && dialogs[dialogs.length - 1].contains(el),
      dialogs: dialogs.length,
      inTopBar: !!el?.closest('.fleet-topbar'),
      role: el?.getAttribute('role') ?? el?.tagName.toLowerCase(),
    };`) as Promise<{ name: string; inDialog: boolean; dialogs: number; inTopBar: boolean; role: string }>;

const press = (driver: WebDriver, ...keys: string[]) => driver.actions().sendKeys(...keys).perform();

async function tabUntil(driver: WebDriver, name: string, limit = 30): Promise<void> {
  for (let i = 0; i < limit; i++) {
    if ((await focused(driver)).name === name) return;
    await press(driver, Key.TAB);
  }
  throw new Error(`Tab never reached ${name}`);
}

async function setTheme(driver: WebDriver, theme: 'light' | 'dark'): Promise<void> {
  await driver.executeScript(
    "window.localStorage.setItem('velk.theme', arguments[0]); document.documentElement.dataset.theme = arguments[0];",
    theme,
  );
}

// Until the element has kept its place for three frames: a panel or a
// dialog that slides or fades in is measured and pictured where it stops.
// Bounded, so that an element that never stops is taken as it is.
async function settled(driver: WebDriver, selector: string): Promise<void> {
  await driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     const until = performance.now() + 2000;
     let last = '';
     let same = 0;
     const step = () => {
       const r = document.querySelector(arguments[0])?.getBoundingClientRect();
       const now = r ? [r.left, r.top, r.width, r.height].join() : '';
       same = now === last ? same + 1 : 0;
       last = now;
       if (same >= 3 || performance.now() > until) done();
       else requestAnimationFrame(step);
     };
     requestAnimationFrame(step);`,
    selector,
  );
}

async function resize(driver: WebDriver, width: number, height: number): Promise<void> {
  await driver.manage().window().setRect({ width, height });
  await driver.wait(async () => (await driver.executeScript('return window.innerWidth')) === width, 5_000).catch(() => {});
  await settled(driver, '.main-layout');
}

const rect = (driver: WebDriver, selector: string) =>
  driver.executeScript(
    'const r = document.querySelector(arguments[0])?.getBoundingClientRect(); return r ? { left: r.left, right: r.right, top: r.top, bottom: r.bottom, width: r.width } : null;',
    selector,
  ) as Promise<{ left: number; right: number; top: number; bottom: number; width: number } | null>;

describe('the keyboard and the narrow window', () => {
  it('starts at the top bar, keeps the focus in dialogs, and runs the rail menu from the keyboard', async () => {
    await driver.wait(until.urlMatches(/\/workspace\/[^/]+$/), 15_000);
    await driver.wait(until.elementLocated(By.css('.chat-empty')), 10_000);

    // Nothing has the focus at first; the first Tab lands in the top bar.
    expect((await focused(driver)).inTopBar).toBe(false);
    await press(driver, Key.TAB);
    expect(await focused(driver)).toMatchObject({ name: 'Open settings', inTopBar: true });

    // Settings from the keyboard: ten Tabs stay inside, Escape gives the
    // focus back to the gear.
    await press(driver, Key.ENTER);
    await driver.wait(until.elementLocated(By.css('.settings-modal')), 5_000);
    expect((await focused(driver)).inDialog).toBe(true);
    for (let i = 0; i < 10; i++) {
      await press(driver, Key.TAB);
      expect((await focused(driver)).inDialog, `after Tab ${i + 1}`).toBe(true);
    }
    await press(driver, Key.SHIFT, Key.TAB, Key.SHIFT);
    expect((await focused(driver)).inDialog).toBe(true);

    // The sections take arrow keys; the theme choice too.
    await driver.findElement(By.css('[data-settings-tab="provider"]')).click();
    await press(driver, Key.END);
    expect(await focused(driver)).toMatchObject({ name: 'About' });
    await press(driver, Key.ARROW_UP);
    expect(await focused(driver)).toMatchObject({ name: 'Appearance' });
    await driver.wait(until.elementLocated(By.css('[data-theme-choice="light"]')), 5_000).click();
    expect(await driver.executeScript('return document.documentElement.dataset.theme')).toBe('light');
    await press(driver, Key.ARROW_RIGHT);
    expect(await driver.executeScript('return document.documentElement.dataset.theme')).toBe('dark');
    expect((await focused(driver)).role).toBe('radio');
    await press(driver, Key.ARROW_LEFT);
    expect(await driver.executeScript('return document.documentElement.dataset.theme')).toBe('light');

    // Escape in a dialog over Settings closes that one only.
    await driver.findElement(By.css('[data-settings-tab="provider"]')).click();
    const add = await driver.wait(until.elementLocated(By.xpath("//button[contains(., 'Add Connection')]")), 20_000);
    await add.click();
    await driver.wait(until.elementLocated(By.css('.provider-chooser')), 10_000);
    expect((await focused(driver)).inDialog).toBe(true);
    await press(driver, Key.ESCAPE);
    await driver.wait(async () => (await countOf(driver, By.css('.provider-chooser'))) === 0, 5_000);
    expect(await driver.findElements(By.css('.settings-modal'))).toHaveLength(1);
    expect(await focused(driver)).toMatchObject({ inDialog: true });

    await press(driver, Key.ESCAPE);
    await driver.wait(async () => (await focused(driver)).dialogs === 0, 5_000);
    expect(await focused(driver)).toMatchObject({ name: 'Open settings', inTopBar: true });

    // A second workspace, so that one can be deleted.
    await driver.findElement(By.css('[aria-label="New workspace"]')).click();
    await driver.wait(async () => (await countOf(driver, By.css('.rail-row'))) === 2, 10_000);

    // The rail's menu with keys alone: Tab to its button, Enter opens it
    // on the first item, arrows and End move, Escape closes it back to
    // the button.
    await driver.findElement(By.css('[aria-label="Open settings"]')).click();
    await press(driver, Key.ESCAPE);
    await tabUntil(driver, 'More actions');
    await press(driver, Key.ENTER);
    await driver.wait(until.elementLocated(By.css('.rail-menu')), 5_000);
    expect(await focused(driver)).toMatchObject({ role: 'menuitem', name: 'Star workspace' });
    await press(driver, Key.ARROW_DOWN);
    expect((await focused(driver)).name).toBe('Settings');
    await press(driver, Key.END);
    expect((await focused(driver)).name).toBe('Delete');
    await press(driver, Key.HOME);
    expect((await focused(driver)).name).toBe('Star workspace');
    await press(driver, Key.ESCAPE);
    expect(await driver.findElements(By.css('.rail-menu'))).toHaveLength(0);
    expect((await focused(driver)).name).toBe('More actions');

    // Delete from the menu: the confirmation starts on Cancel, keeps Tab
    // inside, and Escape gives the focus back to the menu's button.
    await press(driver, Key.ARROW_DOWN);
    await press(driver, Key.END, Key.ENTER);
    await driver.wait(until.elementLocated(By.css('.dialog--confirm')), 5_000);
    expect(await focused(driver)).toMatchObject({ name: 'Cancel', inDialog: true });
    for (let i = 0; i < 6; i++) {
      await press(driver, Key.TAB);
      expect((await focused(driver)).inDialog, `after Tab ${i + 1}`).toBe(true);
    }
    await shot(driver, '50-delete-confirm-keyboard');
    await press(driver, Key.ESCAPE);
    await driver.wait(async () => (await focused(driver)).dialogs === 0, 5_000);
    expect((await focused(driver)).name).toBe('More actions');
    expect(await driver.findElements(By.css('.rail-row'))).toHaveLength(2);
  });

  let chat = false;
  it('lays out the fleet, a drawer, a wide table and Settings at 1280x800 and 900x600 in both themes', async () => {
    await driver.wait(until.urlMatches(/\/workspace\/[^/]+$/), 15_000);
    const workspaceId = decodeURIComponent((await driver.getCurrentUrl()).split('/workspace/')[1]);

    // A chat with a wide table, where the backend can answer.
    const probe = await invokeFromPage(driver, 'assistant_send_message', { sessionId: '', message: '', connectionId: '' }).catch(
      (error: Error) => error.message,
    );
    if (!String(probe).endsWith('is not available yet.')) {
      await invokeFromPage(driver, 'provider_connection_create', loopbackConnectionRequest(model.url));
      await driver.executeScript("window.dispatchEvent(new Event('assistant-provider-connections-changed'))");
      await driver.wait(until.elementLocated(By.css('select[aria-label="Provider connection"]')), 10_000);
      const field = await driver.findElement(By.css('textarea[aria-label="Message"]'));
      await field.sendKeys('show me a wide table', Key.ENTER);
      await driver.wait(
        async () =>
          (await driver.executeScript(
            "return (document.querySelector('.chat-transcript')?.textContent ?? '').includes('That is every run.') && !document.querySelector('.running-indicator')",
          )) === true,
        30_000,
        'the table never finished',
      );
      chat = true;
    }

    // A scheduled workspace with a long title, for the header.
    await invokeFromPage(driver, 'workspace_set_title', {
      workspaceId,
      title: 'Quarterly infrastructure cost review and forecasting',
    }).catch((error: Error) => console.warn('rename:', error.message));

    for (const [width, height] of [
      [1280, 800],
      [900, 600],
    ] as const) {
      await resize(driver, width, height);
      for (const theme of ['light', 'dark'] as const) {
        await setTheme(driver, theme);
        const tag = `${width}x${height}-${theme}`;
        await shot(driver, `51-${chat ? 'chat-table' : 'workspace'}-${tag}`);

        // The drawer beside the chat: the composer keeps to the column.
        await driver.findElement(By.xpath("//button[contains(., 'agents')]")).click();
        await driver.wait(until.elementLocated(By.css('.workspace-drawer')), 5_000);
        await settled(driver, '.workspace-drawer');
        const drawer = await rect(driver, '.workspace-drawer');
        const composer = await rect(driver, '.composer-card');
        if (drawer && composer) expect(composer.right).toBeLessThanOrEqual(drawer.left + 1);
        await shot(driver, `52-drawer-${tag}`);
        await driver.findElement(By.css('[aria-label="Close panel"]')).click();

        await driver.findElement(By.css('[aria-label="Open settings"]')).click();
        await driver.wait(until.elementLocated(By.css('.settings-modal')), 5_000);
        await settled(driver, '.settings-modal');
        await shot(driver, `53-settings-${tag}`);
        await press(driver, Key.ESCAPE);
        await driver.wait(async () => (await countOf(driver, By.css('.settings-modal'))) === 0, 5_000);
      }
    }

    // At 900 px the rail folds by itself; the title keeps its room.
    const rail = await rect(driver, '.fleet-rail');
    expect(rail?.width).toBeLessThanOrEqual(60);
    const title = await rect(driver, '.workspace-header__title');
    expect(title?.width).toBeGreaterThan(200);
  });

  it('keeps the provider form on screen in a short window, and the error banner above the page', async (ctx) => {
    // The provider form keeps its buttons on screen in a short window.
    await resize(driver, 900, 500);
    await driver.findElement(By.css('[aria-label="Open settings"]')).click();
    const add = await driver.wait(until.elementLocated(By.xpath("//button[contains(., 'Add Connection')]")), 20_000);
    await add.click();
    await driver.wait(until.elementLocated(By.css('[data-provider-card="openai"]')), 10_000).click();
    await driver.wait(until.elementLocated(By.css('.provider-form__footer')), 10_000);
    const footer = await rect(driver, '.provider-form__footer');
    const innerHeight = (await driver.executeScript('return window.innerHeight')) as number;
    expect(footer!.bottom).toBeLessThanOrEqual(innerHeight);
    await shot(driver, '54-provider-form-900x500-dark');
    await press(driver, Key.ESCAPE);
    await press(driver, Key.ESCAPE);

    // The fleet's error banner lies in the flow, above the page: a fork
    // of a workspace that does not exist fails.
    await resize(driver, 900, 600);
    // Sent again until the banner shows: the fleet may still be taking
    // its listeners back after the dialogs closed.
    await driver.wait(async () => {
      await driver.executeScript(
        "window.dispatchEvent(new CustomEvent('velk-workspace-ui-command', { detail: { action: 'fork', workspaceId: 'no-such-workspace' } }))",
      );
      await driver.sleep(250);
      return (await driver.findElements(By.css('.fleet-banners .banner--error'))).length > 0;
    }, 20_000);
    const banner = await driver.findElement(By.css('.fleet-banners .banner--error'));
    const header = await rect(driver, '.workspace-header');
    const bannerBox = await banner.getRect();
    expect(bannerBox.y + bannerBox.height).toBeLessThanOrEqual(header!.top + 1);
    await shot(driver, '55-fleet-error-900x600-dark');
    await setTheme(driver, 'light');
    await shot(driver, '55-fleet-error-900x600-light');
    if (!chat) ctx.annotate?.('the backend does not send messages yet: no chat was pictured');
  });
});

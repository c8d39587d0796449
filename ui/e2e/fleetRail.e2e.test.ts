// The rail of a fleet taller than the window: only the rows near its view
// are drawn, yet Tab walks every row and its buttons in order and Shift+Tab
// every row back, the list following the focus; the filter finds a row that
// was never drawn. Pictured at 900x600 in both themes, a row hovered and one
// focused from the keyboard.
import { By, Key, until, type WebDriver } from 'selenium-webdriver';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';

import { closeApp, countOf, type Harness, invokeFromPage, shot, startHarness, uiReady } from './harness';

const COUNT = 40;

let harness: Harness;
let driver: WebDriver;
beforeAll(async () => {
  harness = await startHarness();
  driver = await harness.startApp();
  try {
    await uiReady(driver);
  } catch {
    await uiReady(driver);
  }
});
afterAll(async () => {
  if (driver) await closeApp(driver);
  harness?.stop();
});

const press = (...keys: string[]) => driver.actions().sendKeys(...keys).perform();

// The focused element: its row's title (if in a row), its own name, and
// whether it is the row itself.
const focused = () =>
  driver.executeScript(`
    const el = document.activeElement;
    const row = el?.closest('.fleet-rail__list .rail-row');
    return {
      row: row?.querySelector('.rail-row__title')?.textContent ?? null,
      name: el?.getAttribute('aria-label') ?? el?.tagName.toLowerCase() ?? '',
      isRow: !!row && row === el,
    };`) as Promise<{ row: string | null; name: string; isRow: boolean }>;

const drawnRows = () => driver.executeScript("return document.querySelectorAll('.fleet-rail__list .rail-row').length") as Promise<number>;

describe('the rail of a large fleet', () => {
  it('draws the rows near its view, walks them all with Tab and Shift+Tab, and filters among all', async () => {
    await driver.wait(until.urlMatches(/\/workspace\/[^/]+$/), 15_000);
    // The first workspace is the home's default; the others are named in
    // the order they are made, so the rail (newest first) lists them down.
    for (let i = 1; i < COUNT; i++) {
      await invokeFromPage(driver, 'workspace_create', { title: `Fleet ${String(i).padStart(2, '0')}` });
    }
    await driver.manage().window().setRect({ width: 900, height: 600 });
    await driver.wait(async () => (await driver.executeScript('return window.innerWidth')) === 900, 5_000);
    // Narrow, the rail folds by itself; it opens for as long as wanted.
    await driver.wait(until.elementLocated(By.css('[aria-label="Expand sidebar"]')), 5_000).click();
    const filter = await driver.wait(until.elementLocated(By.css('[aria-label="Filter workspaces by name"]')), 5_000);
    await driver.wait(
      async () => (await driver.findElement(By.css('.fleet-rail__count')).getText()) === String(COUNT),
      15_000,
      'the rail never listed every workspace',
    );
    const titles = (await driver.executeScript(
      "return [...document.querySelectorAll('.fleet-rail__list .rail-row__title')].map((t) => t.textContent)",
    )) as string[];
    const drawn = await drawnRows();
    expect(drawn).toBeLessThan(COUNT);
    expect(titles.slice(0, 3)).toEqual(['Fleet 39', 'Fleet 38', 'Fleet 37']);

    // Forwards: each row, then its star and its menu's button, down to the
    // last row, the list scrolling along.
    await filter.click();
    const forwards: string[] = [];
    for (let i = 0; i < COUNT * 4; i++) {
      await press(Key.TAB);
      const at = await focused();
      if (at.row === null) break;
      forwards.push(at.isRow ? `row ${at.row}` : `${at.row}: ${at.name}`);
    }
    const expected = (rows: string[]) => rows.flatMap((title) => [`row ${title}`, `${title}: Star workspace`, `${title}: More actions`]);
    const all = [...Array.from({ length: COUNT - 1 }, (_, i) => `Fleet ${String(COUNT - 1 - i).padStart(2, '0')}`), 'Default'];
    expect(forwards).toEqual(expected(all));
    expect(await drawnRows()).toBeLessThan(COUNT);

    // Backwards: every row, from the last to the first.
    const backwards: string[] = [];
    for (let i = 0; i < COUNT * 2; i++) {
      await driver.actions().keyDown(Key.SHIFT).sendKeys(Key.TAB).keyUp(Key.SHIFT).perform();
      const at = await focused();
      if (at.name === 'Filter workspaces by name') break;
      if (at.isRow && at.row !== null) backwards.push(at.row);
    }
    expect(backwards).toEqual([...all].reverse());

    // Pictures: a row focused from the keyboard halfway down, and the row
    // above it under the pointer, in both themes.
    for (const theme of ['light', 'dark']) {
      await driver.executeScript(
        "window.localStorage.setItem('velk.theme', arguments[0]); document.documentElement.dataset.theme = arguments[0];",
        theme,
      );
      // The pointer away from the rail: a hovered row shows its buttons,
      // which Tab would visit too.
      await driver.actions().move({ origin: await driver.findElement(By.css('.fleet-topbar__name')) }).perform();
      await filter.click();
      for (let i = 0; i < 3 * 20 + 1; i++) await press(Key.TAB);
      expect(await focused()).toMatchObject({ row: 'Fleet 19', isRow: true });
      await shot(driver, `70-rail-focus-${theme}`);
      const hovered = await driver.findElement(By.xpath("//div[contains(@class,'rail-row')][.//span[text()='Fleet 20']]"));
      await driver.actions().move({ origin: hovered }).perform();
      await driver.wait(until.elementLocated(By.css('.rail-row:hover [aria-label="More actions"]')), 5_000);
      await shot(driver, `71-rail-hover-${theme}`);
    }

    // The filter finds the row the view never reached.
    await filter.click();
    await filter.sendKeys('Fleet 01');
    await driver.wait(async () => (await drawnRows()) === 1, 5_000);
    await driver.findElement(By.xpath("//div[contains(@class,'rail-row')][.//span[text()='Fleet 01']]")).click();
    await driver.wait(async () => (await countOf(driver, By.css('.rail-row.is-selected'))) === 1, 5_000);
    await shot(driver, '72-rail-filtered-dark');
    expect(
      await driver.executeScript("return document.querySelector('.rail-row.is-selected .rail-row__title')?.textContent"),
    ).toBe('Fleet 01');
  });
});

// What waits for the user, decided in the real window: a shell command
// outside the agent's policy (run in the real sandbox once allowed, saved
// to the workspace's config.json when always allowed, refused when denied),
// a path grant narrowed before it is given, and the agent's questions with
// choices, several choices and free text, and one whose run is stopped.
import { existsSync, mkdirSync, readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';

import { By, Key, type WebDriver, type WebElement } from 'selenium-webdriver';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';

import { DENIED_LINE, startFakeModelServer, type FakeModelServer } from './chatModelServer';
import { closeApp, countOf, type Harness, invokeFromPage, navigate, shot, startHarness } from './harness';
import { loopbackWorkspace, pictures, script, waitOrTell } from './windowActions';

let harness: Harness;
let model: FakeModelServer;
beforeAll(async () => {
  harness = await startHarness();
  model = await startFakeModelServer();
});
afterAll(async () => {
  harness?.stop();
  await model?.close();
});

const PERMISSION_CARD = 'article[aria-label="Permission requested"]';
const GRANT_CARD = 'article[aria-label="Path grant requested"]';
const QUESTION = '[role="dialog"][aria-label="Agent question"]';

// A wait that gives up leaves a picture and the conversation behind.
const wait = (driver: WebDriver, what: string, test: () => Promise<boolean>, ms = 20_000) =>
  waitOrTell(driver, 'approvals-failed', what, test, ms);
const present = async (driver: WebDriver, selector: string) =>
  script<boolean>(driver, 'return !!document.querySelector(arguments[0])', selector);
const textOf = (driver: WebDriver, selector: string) =>
  script<string>(driver, "return document.querySelector(arguments[0])?.textContent ?? ''", selector);
const idle = async (driver: WebDriver) => script<boolean>(driver, "return !document.querySelector('.running-indicator')");
const answers = (driver: WebDriver) =>
  script<number>(driver, "return [...document.querySelectorAll('.chat-message--assistant')].filter((m) => m.textContent.includes('Tool said:')).length");

async function send(driver: WebDriver, text: string): Promise<void> {
  const field = await driver.findElement(By.css('textarea[aria-label="Message"]'));
  await field.sendKeys(text, Key.ENTER);
}

// Waits until the run has answered after its tools, and the answer has
// been written out in full: what the last tool gave the model.
async function answered(driver: WebDriver, before: number, what: string): Promise<Record<string, unknown>> {
  let said: Record<string, unknown> | null = null;
  await wait(driver, what, async () => {
    if ((await answers(driver)) <= before || !(await idle(driver))) return false;
    const text = await script<string>(
      driver,
      "const all = [...document.querySelectorAll('.chat-message--assistant')].filter((m) => m.textContent.includes('Tool said:')); return all[all.length - 1].textContent",
    );
    try {
      said = JSON.parse(text.slice(text.indexOf('Tool said:') + 'Tool said:'.length).trim());
      return true;
    } catch {
      return false;
    }
  }, 30_000);
  return said as unknown as Record<string, unknown>;
}

// A button of the page found by its text inside a container, clicked once
// nothing covers it.
async function clickIn(driver: WebDriver, container: string, label: string, index = 0): Promise<void> {
  const buttons = await driver.findElements(By.xpath(`//button[normalize-space()='${label}']`));
  const inside: WebElement[] = [];
  for (const b of buttons) {
    if (await script<boolean>(driver, 'return !!arguments[0].closest(arguments[1])', b, container)) inside.push(b);
  }
  const button = inside[index];
  if (!button) throw new Error(`no button ${label} in ${container}`);
  await script(driver, 'arguments[0].scrollIntoView({ block: "center" })', button);
  // Uncovered, and where it was a moment ago: the layout has settled.
  let last = '';
  await wait(driver, `${label} stayed covered or kept moving`, async () => {
    const where = await script<string | null>(
      driver,
      'const r = arguments[0].getBoundingClientRect(); return document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2) === arguments[0] ? `${r.x},${r.y}` : null',
      button,
    );
    const settled = where !== null && where === last;
    last = where ?? '';
    if (!settled) await new Promise((done) => setTimeout(done, 100));
    return settled;
  }, 5_000);
  await button.click();
}

// Typed over the field's whole text, as a user who selected it all.
async function retype(driver: WebDriver, field: WebElement, text: string): Promise<void> {
  await script(driver, 'arguments[0].focus(); arguments[0].select()', field);
  await field.sendKeys(text);
}

const focusedText = (driver: WebDriver) =>
  script<string>(driver, "const el = document.activeElement; return (el?.getAttribute('aria-label') || el?.textContent || '').trim()");




interface StoredConfig {
  defaultAgentId: string;
  agents: { id: string; execution?: { shell?: { allowedCommandPrefixes?: string[] }; filesystem?: { extraPaths?: { path: string }[] } } }[];
}

describe('approvals and questions in the window', () => {
  it('decides a shell command, a path grant and three questions, and drops the question of a stopped run', async (ctx) => {
    const driver = await harness.startApp();
    try {
      const start = await loopbackWorkspace(driver, model.url);
      if (start instanceof Error) {
        ctx.skip(`the backend does not create connections: ${start.message}`);
        return;
      }
      const { workspaceId, root } = start;
      const config = () => JSON.parse(readFileSync(join(root, '.velk', 'config.json'), 'utf8')) as StoredConfig;
      const manager = () => {
        const c = config();
        return c.agents.find((a) => a.id === c.defaultAgentId);
      };
      await navigate(driver, `/workspace/${encodeURIComponent(workspaceId)}`);
      await script(driver, "window.dispatchEvent(new Event('assistant-provider-connections-changed'))");
      await driver.wait(async () => (await countOf(driver, By.css('select[aria-label="Provider connection"]'))) > 0, 15_000);
      await driver.wait(async () => (await countOf(driver, By.css('textarea[aria-label="Message"]'))) > 0, 15_000);

      // ---- a shell command of two parts, each allowed once from the keyboard
      const made = join(root, 'made', 'by-agent.txt');
      await send(driver, 'shell-run once');
      await wait(driver, 'no permission card came', () => present(driver, PERMISSION_CARD));
      const card = await textOf(driver, PERMISSION_CARD);
      expect(card).toContain('2 parts need a decision (submits as soon as every part is decided):');
      const segments = await script<string[]>(
        driver,
        'return [...document.querySelectorAll(arguments[0] + " .approval-segment__text code")].map((c) => c.textContent)',
        PERMISSION_CARD,
      );
      expect(segments).toEqual(['mkdir -p made', 'touch made/by-agent.txt']);
      const prefixes = await script<string[]>(
        driver,
        'return [...document.querySelectorAll(arguments[0] + " input")].map((i) => i.value)',
        PERMISSION_CARD,
      );
      expect(prefixes.every((p) => p.length > 0)).toBe(true);
      await pictures(driver, '60-permission-card', PERMISSION_CARD);
      await script(driver, 'document.querySelectorAll(arguments[0] + " .approval-segment")[0].querySelector("button").focus()', PERMISSION_CARD);
      expect(await focusedText(driver)).toBe('Allow once');
      await driver.actions().sendKeys(Key.ENTER).perform();
      await wait(driver, 'the first part was not marked allowed', () =>
        script<boolean>(driver, 'return document.querySelector(arguments[0] + " [aria-pressed=\\"true\\"]")?.textContent === "Allow once"', PERMISSION_CARD),
      );
      // The card stays until the second part is decided.
      expect(await present(driver, PERMISSION_CARD)).toBe(true);
      expect(existsSync(made)).toBe(false);
      for (let i = 0; i < 8; i++) {
        await driver.actions().sendKeys(Key.TAB).perform();
        const second = await script<boolean>(
          driver,
          'return document.querySelectorAll(arguments[0] + " .approval-segment")[1]?.contains(document.activeElement) && document.activeElement.textContent === "Allow once"',
          PERMISSION_CARD,
        );
        if (second) break;
      }
      expect(await focusedText(driver)).toBe('Allow once');
      await driver.actions().sendKeys(Key.SPACE).perform();
      let said = await answered(driver, 0, 'the allowed command never finished');
      expect(await present(driver, PERMISSION_CARD)).toBe(false);
      expect(existsSync(made)).toBe(true);
      expect(said).toMatchObject({ success: true, exitCode: 0 });
      expect(manager()?.execution?.shell?.allowedCommandPrefixes ?? []).not.toContain(prefixes[1]);

      // ---- always allowed: saved for the agent, and the same line runs unasked next time
      rmSync(join(root, 'made'), { recursive: true, force: true });
      await send(driver, 'shell-run always');
      await wait(driver, 'no permission card came the second time', () => present(driver, PERMISSION_CARD));
      await clickIn(driver, PERMISSION_CARD, 'Always allow (this agent)', 0);
      await wait(driver, 'the first part was not marked', () =>
        script<boolean>(driver, 'return !!document.querySelector(arguments[0] + " [aria-pressed=\\"true\\"]")', PERMISSION_CARD),
      );
      await clickIn(driver, PERMISSION_CARD, 'Always allow (this agent)', 1);
      await answered(driver, 1, 'the always-allowed command never finished');
      expect(existsSync(made)).toBe(true);
      const saved = manager()?.execution?.shell?.allowedCommandPrefixes ?? [];
      expect(saved).toEqual(expect.arrayContaining(prefixes));

      rmSync(join(root, 'made'), { recursive: true, force: true });
      await script(
        driver,
        'window.__sawCard = false; window.__cardWatch = setInterval(() => { if (document.querySelector(arguments[0])) window.__sawCard = true; }, 20);',
        PERMISSION_CARD,
      );
      await send(driver, 'shell-run again');
      await answered(driver, 2, 'the saved command did not run by itself');
      expect(await script<boolean>(driver, 'clearInterval(window.__cardWatch); return window.__sawCard')).toBe(false);
      expect(existsSync(made)).toBe(true);

      // ---- denied: the command is refused and nothing runs
      await send(driver, 'shell-deny');
      await wait(driver, 'no card for the denied command', () => present(driver, PERMISSION_CARD));
      expect(await textOf(driver, PERMISSION_CARD)).toContain('Choose how to handle this command:');
      expect(await textOf(driver, `${PERMISSION_CARD} .approval-command`)).toBe(DENIED_LINE);
      await clickIn(driver, PERMISSION_CARD, 'Deny once');
      said = await answered(driver, 3, 'the denied command never answered');
      expect(said).toEqual({ error: 'User denied one or more command segments' });
      expect(existsSync(join(root, 'made', 'copy.txt'))).toBe(false);

      // ---- a path grant: a widened path is refused in the card, a narrowed one granted
      const shared = join(harness.home, 'shared');
      mkdirSync(join(shared, 'data'), { recursive: true });
      mkdirSync(join(shared, 'other'), { recursive: true });
      await send(driver, `grant-folder ${shared}`);
      await wait(driver, 'no path-grant card came', () => present(driver, GRANT_CARD));
      expect(await textOf(driver, GRANT_CARD)).toContain('To save the report next to the data.');
      const field = await driver.findElement(By.css(`${GRANT_CARD} input[aria-invalid]`));
      const allowOnce = await driver.findElement(By.xpath(`//article[@aria-label='Path grant requested']//button[text()='Allow once']`));
      for (const wider of [harness.home, `${shared}/data/../../elsewhere`, `${shared}-old`]) {
        await retype(driver, field, wider);
        await wait(driver, `${wider} was not refused`, async () =>
          (await textOf(driver, GRANT_CARD)).includes(`Path must be the requested path or a descendant of it. Requested: ${shared}`),
        );
        expect(await allowOnce.isEnabled()).toBe(false);
      }
      await pictures(driver, '61-path-grant-widened', GRANT_CARD);
      await retype(driver, field, `${shared}/data`);
      await wait(driver, 'the narrowed path was not accepted', () => allowOnce.isEnabled());
      expect(await textOf(driver, GRANT_CARD)).not.toContain('Path must be');
      await clickIn(driver, GRANT_CARD, 'Allow once');
      said = await answered(driver, 4, 'the run did not go on after the grant');
      expect(said.error).toBeTruthy();
      expect(await present(driver, GRANT_CARD)).toBe(false);
      expect(readFileSync(join(shared, 'data', 'inside.txt'), 'utf8')).toBe('written inside the grant');
      expect(existsSync(join(shared, 'other', 'outside.txt'))).toBe(false);
      // Once: nothing was saved for the agent.
      expect((manager()?.execution?.filesystem?.extraPaths ?? []).map((g) => g.path)).not.toContain(`${shared}/data`);

      // ---- a question with choices, answered from the keyboard
      await send(driver, 'ask-options');
      await wait(driver, 'no question came', () => present(driver, QUESTION));
      // Its first choice has the keyboard, not the panel around it.
      await wait(driver, 'the question did not take the focus', () =>
        script<boolean>(
          driver,
          'return document.activeElement?.type === "radio" && document.querySelector(arguments[0]).contains(document.activeElement)',
          QUESTION,
        ),
      );
      expect(await textOf(driver, QUESTION)).toContain('The cover page');
      await pictures(driver, '62-question-options', QUESTION);
      await script(driver, 'document.querySelector(arguments[0]).focus()', QUESTION);
      await driver.actions().sendKeys(Key.TAB, Key.TAB).perform();
      await wait(driver, 'Tab did not reach the choices', () =>
        script<boolean>(driver, 'return document.activeElement?.type === "radio"'),
      );
      await driver.actions().sendKeys(Key.ARROW_DOWN).perform();
      await wait(driver, 'the arrow did not choose Green', () =>
        script<boolean>(driver, 'return document.activeElement?.checked && document.activeElement.closest("label").textContent.startsWith("Green")'),
      );
      await driver.actions().sendKeys(Key.ENTER).perform();
      said = await answered(driver, 5, 'the chosen answer did not resume the run');
      expect(await present(driver, QUESTION)).toBe(false);
      expect(said).toEqual({ answer: 'Green', selectedOptionIndex: 1 });

      // ---- several choices and a free text of their own
      await send(driver, 'ask-several');
      await wait(driver, 'no multi-select question came', () => present(driver, QUESTION));
      expect(await textOf(driver, QUESTION)).toContain('Select all that apply.');
      for (const label of ['Blue', 'Red', 'Other']) {
        const box = await driver.findElement(By.xpath(`//div[@aria-label='Agent question']//label[.//span[text()='${label}']]//input`));
        await box.click();
      }
      const other = await driver.wait(async () => (await driver.findElements(By.css(`${QUESTION} textarea`)))[0], 5_000);
      await other.sendKeys('  teal  ');
      await pictures(driver, '63-question-several', QUESTION);
      await clickIn(driver, QUESTION, 'Send answer');
      said = await answered(driver, 6, 'the ticked answers did not resume the run');
      expect(said).toEqual({ answer: 'Red, Blue, teal', selectedOptionIndexes: [0, 2] });

      // ---- free text, Enter sends and Ctrl+Enter breaks the line
      await send(driver, 'ask-free');
      await wait(driver, 'no free-text question came', () => present(driver, QUESTION));
      const box = await driver.findElement(By.css(`${QUESTION} textarea`));
      await box.sendKeys('Quarterly');
      await driver.actions().keyDown(Key.CONTROL).sendKeys(Key.ENTER).keyUp(Key.CONTROL).perform();
      await wait(driver, 'Ctrl+Enter did not add a line', async () => (await box.getAttribute('value')) === 'Quarterly\n');
      await box.sendKeys('report');
      await wait(driver, 'Ctrl+Enter did not break the line', async () => (await box.getAttribute('value')) === 'Quarterly\nreport');
      expect(await present(driver, QUESTION)).toBe(true);
      await box.sendKeys(Key.ENTER);
      said = await answered(driver, 7, 'the typed answer did not resume the run');
      expect(said).toEqual({ answer: 'Quarterly\nreport' });

      // ---- a stopped run takes its question with it
      await send(driver, 'ask-forever');
      await wait(driver, 'no question before the stop', () => present(driver, QUESTION));
      await driver.findElement(By.css('[aria-label="Stop current run"]')).click();
      await wait(driver, 'the question outlived its run', async () => !(await present(driver, QUESTION)) && (await idle(driver)));
      const binding = await invokeFromPage<{ session: { id: string } }>(driver, 'workspace_get_or_create_session', { workspaceId });
      const runs = await invokeFromPage<{ status: string; startedAt: number }[]>(driver, 'assistant_list_runs', { sessionId: binding.session.id });
      expect([...runs].sort((a, b) => b.startedAt - a.startedAt)[0].status).toBe('cancelled');
      await shot(driver, '64-question-stopped');
    } finally {
      await closeApp(driver);
    }
  });
});

// Chatting in the real window against the backend and a loopback model
// endpoint: an answer streams in and is still there after a restart; a
// message sent during an answer waits in the queue and is answered next;
// Stop cancels; model markdown renders without reaching the network.
import { By, Key, until, type WebDriver } from 'selenium-webdriver';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';

import { startFakeModelServer, type FakeModelServer } from './chatModelServer';
import { closeApp, type Harness, loopbackConnectionRequest, shot, startHarness, uiReady } from './harness';

let harness: Harness;
let model: FakeModelServer;
const startApp = () => harness.startApp();
beforeAll(async () => {
  harness = await startHarness();
  model = await startFakeModelServer();
});
afterAll(async () => {
  harness?.stop();
  await model?.close();
});

type Answer = { ok?: unknown; err?: string };

const call = (driver: WebDriver, cmd: string, args: Record<string, unknown> = {}) =>
  driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     window.__VELK__.invoke(arguments[0], arguments[1]).then((v) => done({ ok: v }), (e) => done({ err: String(e) }));`,
    cmd,
    args,
  ) as Promise<Answer>;

const transcriptText = (driver: WebDriver) =>
  driver.executeScript("return document.querySelector('.chat-transcript')?.textContent ?? ''") as Promise<string>;

async function send(driver: WebDriver, text: string): Promise<void> {
  const field = await driver.findElement(By.css('textarea[aria-label="Message"]'));
  await field.sendKeys(text);
  await field.sendKeys(Key.ENTER);
}

async function waitFor(driver: WebDriver, what: string, test: () => Promise<boolean>, ms = 20_000): Promise<void> {
  await driver.wait(test, ms, what);
}

// Read in the page: rows come and go while a test looks.
const idle = async (driver: WebDriver) =>
  (await driver.executeScript("return !document.querySelector('.running-indicator')")) === true;
const count = async (driver: WebDriver, selector: string) =>
  (await driver.executeScript('return document.querySelectorAll(arguments[0]).length', selector)) as number;

describe('chatting in the window', () => {
  it('streams an answer, queues a follow-up, stops a run, renders markdown safely, and keeps it all after a restart', async (ctx) => {
    const first = await startApp();
    try {
      await uiReady(first);
      await first.wait(until.urlMatches(/\/workspace\/[^/]+$/), 15_000);
      const probe = await call(first, 'assistant_send_message', { sessionId: '', message: '', connectionId: '' });
      if (probe.err?.endsWith('is not available yet.')) {
        ctx.skip(`the backend does not send messages yet: ${probe.err}`);
        return;
      }
      const created = await call(first, 'provider_connection_create', loopbackConnectionRequest(model.url));
      expect(created.err).toBeUndefined();
      // The composer's context bar reads the connections when they change.
      await first.executeScript("window.dispatchEvent(new Event('assistant-provider-connections-changed'))");
      await first.wait(until.elementLocated(By.css('select[aria-label="Provider connection"]')), 10_000);

      // Hello, streamed: the page samples how much of the answer it shows.
      await first.executeScript(`
        window.__shown = [];
        window.__sampler = setInterval(() => {
          const answers = document.querySelectorAll('.chat-message--assistant');
          const last = answers[answers.length - 1];
          if (last) window.__shown.push(last.textContent.length);
        }, 40);`);
      await send(first, 'hello');
      await first.wait(until.elementLocated(By.css('.chat-message--user')), 10_000);
      await waitFor(first, 'the answer never started', async () => (await transcriptText(first)).includes('Hello!'));
      await shot(first, '20-chat-streaming');
      await waitFor(first, 'the answer never finished', async () =>
        (await transcriptText(first)).includes('thanks for saying hello.') && (await idle(first)),
      );
      const shown = (await first.executeScript('clearInterval(window.__sampler); return window.__shown')) as number[];
      // The answer grew in several steps, never shrinking.
      expect(new Set(shown).size).toBeGreaterThan(4);
      expect(shown.every((n, i) => i === 0 || n >= shown[i - 1])).toBe(true);
      await shot(first, '21-chat-answered');

      // A follow-up during a long answer waits in the queue, then is answered.
      // The long answer holds its last word until the queue has been seen.
      await send(first, 'answer slowly please');
      await waitFor(first, 'the slow answer never started', async () => (await transcriptText(first)).includes('one word at a time'));
      await send(first, 'a second question');
      await waitFor(first, 'the follow-up was not shown as queued', async () =>
        ((await first.executeScript("return document.querySelector('.chat-message--user.is-queued')?.textContent ?? ''")) as string).includes(
          'a second question',
        ),
      );
      expect(await first.findElement(By.css('textarea[aria-label="Message"]')).getAttribute('placeholder')).toBe(
        'Agent is working — Enter queues a follow-up message...',
      );
      await shot(first, '22-chat-queued');
      model.release('slowly');
      await waitFor(first, 'the queued message was never answered', async () =>
        (await transcriptText(first)).includes('it waited its turn.') && (await idle(first)),
      30_000);
      expect(await count(first, '.chat-message--user.is-queued')).toBe(0);
      expect(model.requests.map((r) => r.lastUserText)).toEqual(['hello', 'answer slowly please', 'a second question']);
      const text = await transcriptText(first);
      expect(text.indexOf('That is all.')).toBeLessThan(text.indexOf('it waited its turn.'));

      // Stop cancels a run that would never end.
      await send(first, 'wait forever');
      await waitFor(first, 'the endless answer never started', async () => (await transcriptText(first)).includes('I will think'));
      const stop = await first.wait(until.elementLocated(By.css('[aria-label="Stop current run"]')), 15_000);
      await shot(first, '23-chat-before-stop');
      await stop.click();
      await waitFor(first, 'Stop did not end the run', () => idle(first));
      await waitFor(first, 'the model stream was not closed', async () => model.abandoned === 1);
      const workspaceId = decodeURIComponent((await first.getCurrentUrl()).split('/workspace/')[1]);
      const binding = (await call(first, 'workspace_get_or_create_session', { workspaceId })).ok as { session: { id: string } };
      const runs = (await call(first, 'assistant_list_runs', { sessionId: binding.session.id })).ok as { status: string }[];
      expect(runs[0].status).toBe('cancelled');
      await shot(first, '24-chat-stopped');

      // Markdown from the model: rendered, its HTML inert, its web image held back.
      await send(first, 'show me some markdown');
      await waitFor(first, 'the markdown answer never finished', async () =>
        (await transcriptText(first)).includes('more') && (await idle(first)),
      );
      await first.wait(until.elementLocated(By.css('.mermaid-diagram svg')), 20_000);
      // The diagram's node labels survive the sanitiser.
      // The diagram is drawn again once its chunk and the highlighter have
      // arrived, so it is read in the page rather than held as an element.
      await waitFor(first, 'the diagram lost its node labels', async () =>
        String(await first.executeScript("return document.querySelector('.mermaid-diagram svg')?.textContent ?? ''")).includes('Model'),
        10_000,
      );
      expect(await count(first, '.markdown-content b')).toBe(0);
      expect(await transcriptText(first)).toContain('<b>raw html</b>');
      expect(await count(first, '.markdown-content table')).toBe(1);
      expect(model.fetched).toEqual([]);
      await shot(first, '25-chat-markdown');
      const placeholder = await first.findElement(By.css('.md-image-placeholder'));
      await first.executeScript('arguments[0].scrollIntoView({ block: "center" })', placeholder);
      await placeholder.click();
      await waitFor(first, 'the image was not fetched after the click', async () => model.fetched.includes('/pixel.png'), 10_000);
      await shot(first, '26-chat-image-loaded');

      // A tool call: a compact row that opens into its output and input.
      await send(first, 'list the files please');
      await waitFor(first, 'the answer after the tool call never came', async () =>
        (await transcriptText(first)).includes('Those are the files of this workspace.') && (await idle(first)),
      );
      const row = await first.findElement(By.xpath("//button[contains(@class,'tool-call__row')][.//span[text()='List']]"));
      expect(await first.executeScript('return arguments[0].textContent', row)).toMatch(/^✓List\.1 entry▾$/);
      await row.click();
      // The list measures the opened call again as its panel changes, so a tab
      // is clicked only once nothing covers it, and the panel is read once it
      // has changed.
      const showTab = async (name: string, expected: string) => {
        const panelText = async () =>
          String(await first.executeScript("return document.querySelector('.tool-call__panel')?.textContent ?? ''"));
        await waitFor(first, `the ${name} tab did not show ${expected}`, async () => {
          if ((await panelText()).includes(expected)) return true;
          const tab = await first.findElement(By.xpath(`//button[@role='tab'][text()='${name}']`));
          await first.executeScript('arguments[0].scrollIntoView({ block: "center" })', tab);
          const uncovered = await first.executeScript(
            'const r = arguments[0].getBoundingClientRect(); return document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2) === arguments[0]',
            tab,
          );
          if (uncovered) await tab.click().catch(() => {});
          return false;
        });
      };
      await showTab('Input', '"path": "."');
      await showTab('Output', '"entries"');
      await shot(first, '26b-chat-tool-call');

      // The composer's own commands: help, an unknown one, the terminal mode.
      await send(first, '/help');
      await first.wait(until.elementLocated(By.css('[role="dialog"][aria-label="Available commands"]')), 5_000);
      await shot(first, '26c-composer-help');
      await first.actions().sendKeys(Key.ESCAPE).perform();
      await send(first, '/nope');
      await waitFor(first, 'the unknown command was not reported', async () =>
        ((await first.executeScript("return document.querySelector('.composer-output')?.textContent ?? ''")) as string).includes(
          'Unknown command: /nope. Type /help for available commands.',
        ),
      );
      await shot(first, '26d-composer-error');
      await send(first, '!');
      await first.wait(until.elementLocated(By.css('.terminal-panel:not([hidden])')), 5_000);
      await shot(first, '26e-composer-terminal');
      await first.findElement(By.css('button[aria-label="Back to chat"]')).click();
      await first.wait(until.elementLocated(By.css('textarea[aria-label="Message"]')), 5_000);

      // The dark theme, as a user who works at night sees it.
      await first.findElement(By.css('[aria-label="Open settings"]')).click();
      await first.wait(until.elementLocated(By.css('[data-settings-tab="appearance"]')), 10_000).click();
      await (await first.wait(until.elementLocated(By.css('[data-theme-choice="dark"]')), 10_000)).click();
      await first.actions().sendKeys(Key.ESCAPE).perform();
      await new Promise((done) => setTimeout(done, 600));
      await shot(first, '27-chat-dark');
      await first.findElement(By.css('[aria-label="Open settings"]')).click();
      await first.wait(until.elementLocated(By.css('[data-settings-tab="appearance"]')), 10_000).click();
      await (await first.wait(until.elementLocated(By.css('[data-theme-choice="light"]')), 10_000)).click();
      await first.actions().sendKeys(Key.ESCAPE).perform();
    } finally {
      await closeApp(first);
    }

    const second = await startApp();
    try {
      await uiReady(second);
      await second.wait(until.urlMatches(/\/workspace\/[^/]+$/), 15_000);
      // It opens at the newest rows; the first ones are a scroll away.
      await waitFor(second, 'the conversation did not come back after the restart', async () =>
        (await transcriptText(second)).includes('Those are the files of this workspace.'),
      );
      await shot(second, '28-chat-after-restart');
      await second.executeScript("document.querySelector('.chat-transcript').scrollTop = 0");
      await waitFor(second, 'the first answer was not kept', async () => {
        const text = await transcriptText(second);
        return text.includes('thanks for saying hello.') && text.includes('a second question');
      });
      await shot(second, '29-chat-after-restart-top');
    } finally {
      await closeApp(second);
    }
  });

  it('a workspace opened while its run streams shows the run going on at once', async (ctx) => {
    const driver = await startApp();
    try {
      await uiReady(driver);
      await driver.wait(until.urlMatches(/\/workspace\/[^/]+$/), 15_000);
      const created = await call(driver, 'provider_connection_create', loopbackConnectionRequest(model.url, 'Loopback busy'));
      if (created.err?.endsWith('is not available yet.')) {
        ctx.skip(`the backend does not create connections yet: ${created.err}`);
        return;
      }
      const connectionId = (created.ok as { id: string }).id;
      // Another workspace starts a run the page has never loaded.
      const busy = (await call(driver, 'workspace_create', { title: null })).ok as string;
      const binding = (await call(driver, 'workspace_get_or_create_session', { workspaceId: busy })).ok as {
        session: { id: string };
      };
      const asked = model.requests.length;
      const sent = await call(driver, 'assistant_send_message', {
        sessionId: binding.session.id,
        message: 'wait forever',
        connectionId,
        images: [],
      });
      expect(sent.err).toBeUndefined();
      await waitFor(driver, 'the endless answer never reached the model', async () => model.requests.length > asked);
      await new Promise((done) => setTimeout(done, 500));

      const opened = Date.now();
      await driver.executeScript(
        "history.pushState(null, '', '/workspace/' + encodeURIComponent(arguments[0])); dispatchEvent(new PopStateEvent('popstate'))",
        busy,
      );
      await driver.wait(until.elementLocated(By.css('.running-indicator')), 10_000);
      await driver.wait(until.elementLocated(By.css('[aria-label="Stop current run"]')), 10_000);
      // Sooner than the page's next snapshot poll.
      expect(Date.now() - opened).toBeLessThan(4_000);
      expect(await driver.findElement(By.css('textarea[aria-label="Message"]')).getAttribute('placeholder')).toBe(
        'Agent is working — Enter queues a follow-up message...',
      );
      await shot(driver, '30-chat-opened-while-streaming');
      const abandoned = model.abandoned;
      await driver.findElement(By.css('[aria-label="Stop current run"]')).click();
      await waitFor(driver, 'Stop did not end the run', () => idle(driver));
      await waitFor(driver, 'the model stream was not closed', async () => model.abandoned === abandoned + 1);
    } finally {
      await closeApp(driver);
    }
  });
});

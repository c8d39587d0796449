// The conversation as a user reads it in the real window: its newest line
// stays in view above the composer while banners, cards and the composer
// itself grow; a crowded page leaves the chat column and the composer their
// 420 px, and the composer gives way to a side panel that lies over the
// column; a run started by "Run now" or delegated to another agent is its
// own answer with its mark; tree rows and tool rows name their parts apart
// (two MCP servers offering one tool); a skill repository never fetched
// says so in words; and the keyboard's focus after each decision on a card
// or a question.
import { mkdirSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';

import { By, Key, until, type WebDriver } from 'selenium-webdriver';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';

import { startFakeModelServer, type FakeModelServer } from './chatModelServer';
import { closeApp, type Harness, invokeFromPage, navigate, shot, startHarness, uiReady } from './harness';
import { loopbackWorkspace, pictures, resize, script, waitOrTell } from './windowActions';

const EVERYTHING = resolve(__dirname, '../../tests/npm/node_modules/@modelcontextprotocol/server-everything/dist/index.js');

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

const wait = (driver: WebDriver, what: string, test: () => Promise<boolean>, ms = 20_000) =>
  waitOrTell(driver, 'chat-view-failed', what, test, ms);
const present = (driver: WebDriver, selector: string) =>
  script<boolean>(driver, 'return !!document.querySelector(arguments[0])', selector);
const idle = (driver: WebDriver) => script<boolean>(driver, "return !document.querySelector('.running-indicator')");
const assistantCount = (driver: WebDriver) => script<number>(driver, "return document.querySelectorAll('.chat-message--assistant').length");

interface Rect {
  top: number;
  bottom: number;
  left: number;
  right: number;
  width: number;
  height: number;
}
const rectOf = (driver: WebDriver, selector: string) =>
  script<Rect | null>(
    driver,
    'const el = document.querySelector(arguments[0]); if (!el) return null; const r = el.getBoundingClientRect(); return { top: r.top, bottom: r.bottom, left: r.left, right: r.right, width: r.width, height: r.height };',
    selector,
  );

// What the newest line of the conversation has of the view: how far the
// list is from its end, where the last row's text ends, and where the
// transcript's box and the composer's top are.
interface EndView {
  fromEnd: number;
  lastBottom: number;
  listBottom: number;
  composerTop: number;
}
const endView = (driver: WebDriver) =>
  script<EndView>(
    driver,
    `const list = document.querySelector('.chat-transcript');
     const rows = [...list.querySelectorAll('.virtual-list__row')];
     const last = rows.reduce((a, b) => (a && a.getBoundingClientRect().bottom > b.getBoundingClientRect().bottom ? a : b), null);
     const body = last?.querySelector('.chat-message__body') ?? last;
     const composer = document.querySelector('.composer-card');
     return {
       fromEnd: list.scrollHeight - list.scrollTop - list.clientHeight,
       lastBottom: body ? body.getBoundingClientRect().bottom : 0,
       listBottom: list.getBoundingClientRect().bottom,
       composerTop: composer ? composer.getBoundingClientRect().top : Infinity,
     };`,
  );

// The newest line is at the end of the list and not under the composer.
async function endInView(driver: WebDriver, what: string): Promise<void> {
  let seen: EndView | null = null;
  await wait(driver, `${what}: the newest line left the view`, async () => {
    seen = await endView(driver);
    return seen.fromEnd <= 2 && seen.lastBottom <= seen.listBottom + 1 && seen.lastBottom <= seen.composerTop;
  }, 10_000).catch((error: Error) => {
    throw new Error(`${error.message}\n${JSON.stringify(seen)}`);
  });
}

// What has the keyboard now: its accessible name or text, and its role.
const focused = (driver: WebDriver) =>
  script<string>(
    driver,
    `const el = document.activeElement;
     if (!el || el === document.body) return 'body';
     const label = el.getAttribute('aria-label') || (el.labels && el.labels[0] ? el.labels[0].innerText : '') || el.textContent || '';
     return el.tagName.toLowerCase() + (el.type ? '[' + el.type + ']' : '') + ':' + label.trim().split('\\n')[0];`,
  );

async function key(driver: WebDriver, ...keys: string[]): Promise<void> {
  await driver.actions().sendKeys(...keys).perform();
}

async function send(driver: WebDriver, text: string): Promise<void> {
  const field = await driver.findElement(By.css('textarea[aria-label="Message"]'));
  await field.sendKeys(text, Key.ENTER);
}

async function sendAndWait(driver: WebDriver, text: string): Promise<void> {
  const before = await assistantCount(driver);
  await send(driver, text);
  await wait(driver, `no answer to ${text}`, async () => (await assistantCount(driver)) > before && (await idle(driver)), 30_000);
}

describe('the conversation in the window', () => {
  it('keeps the newest line in view, keeps 420 px for the chat, shows a run started by Run now as its own, and moves the focus after decisions', async (ctx) => {
    const driver = await harness.startApp();
    try {
      const made = await loopbackWorkspace(driver, model.url);
      if (made instanceof Error) {
        ctx.skip(`the backend does not create connections: ${made.message}`);
        return;
      }
      const { connectionId, workspaceId, root } = made;
      await invokeFromPage(driver, 'workspace_create_agent', {
        request: { workspaceId, id: 'helper', name: 'Helper', providerConnectionIds: [connectionId] },
      });
      await invokeFromPage(driver, 'workspace_set_provider', { workspaceId, providerConnectionId: connectionId });
      mkdirSync(join(root, 'docs'), { recursive: true });
      writeFileSync(join(root, 'docs', 'notes.md'), '# Notes\n\nThe plan, in short.\n');
      await navigate(driver, `/workspace/${encodeURIComponent(workspaceId)}`);
      await script(driver, "window.dispatchEvent(new Event('assistant-provider-connections-changed'))");
      await wait(driver, 'no composer', () => present(driver, 'textarea[aria-label="Message"]'));

      // ---- a conversation longer than the view
      await sendAndWait(driver, 'show me a wide table');
      await sendAndWait(driver, 'a markdown tour');
      await sendAndWait(driver, 'hello there');
      await endInView(driver, 'after three answers');

      // ---- the composer grows by four lines, and shrinks again when sent
      const field = await driver.findElement(By.css('textarea[aria-label="Message"]'));
      const composerBefore = (await rectOf(driver, '.composer-card'))!;
      // A modifier given to sendKeys stays down until given again.
      const newline = [Key.SHIFT, Key.ENTER, Key.SHIFT];
      await field.sendKeys('one', ...newline, 'two', ...newline, 'three', ...newline, 'four');
      await wait(driver, 'the composer did not grow', async () => (await rectOf(driver, '.composer-card'))!.height > composerBefore.height + 30);
      await endInView(driver, 'with a taller composer');
      await script(driver, "const f = document.querySelector('textarea[aria-label=\"Message\"]'); f.select();");
      await field.sendKeys(Key.BACK_SPACE);
      await wait(driver, 'the empty composer stayed tall', async () => Math.abs((await rectOf(driver, '.composer-card'))!.height - composerBefore.height) <= 1);

      // ---- a delegated task ends blocked: the attention banner rises above
      // the transcript, and the newest line stays in view
      await send(driver, 'delegate-blocked helper');
      const BANNER = 'section[aria-label="Workspace attention"]';
      await wait(driver, 'the attention banner never rose', () => present(driver, BANNER), 60_000);
      await wait(driver, 'the delegating run did not end', () => idle(driver), 30_000);
      await endInView(driver, 'under the attention banner');
      await pictures(driver, '81-attention-banner');
      await endInView(driver, 'after the pictures of the banner');
      // The banner stays up for the rest: what follows must fit beside it.
      // ---- a two-part shell command: the card sits below the lead-in, its
      // header in view, and each decision from the keyboard
      const CARD = 'article[aria-label="Permission requested"]';
      for (const [width, height] of [
        [900, 600],
        [1280, 800],
      ]) {
        await resize(driver, width, height);
        await send(driver, 'shell-run twice');
        await wait(driver, 'no permission card', () => present(driver, CARD), 30_000);
        await wait(driver, 'the shell call does not say it waits for the user', async () =>
          script<boolean>(driver, "return [...document.querySelectorAll('.tool-call__summary')].some((s) => s.textContent === 'waiting for you…')"),
        );
        await endInView(driver, `above the permission card at ${width}x${height}`);
        const region = (await rectOf(driver, '.approvals-region'))!;
        const header = (await rectOf(driver, `${CARD} .approval-card__header`))!;
        expect(header.top, `card header at ${width}x${height}`).toBeGreaterThanOrEqual(region.top - 1);
        expect(header.bottom).toBeLessThanOrEqual(region.bottom + 1);
        const list = (await rectOf(driver, '.chat-transcript'))!;
        // The conversation keeps half of what it shares with the cards, or
        // 200 px where that is less.
        const shared = list.height + region.height;
        expect(list.height, `the transcript keeps room at ${width}x${height}`).toBeGreaterThanOrEqual(Math.min(200, shared / 2) - 2);
        if (width === 900) await pictures(driver, '81-permission-card', CARD);

        // Keyboard only: Tab into the card's first decision, Enter on it.
        await script(driver, 'document.activeElement?.blur()');
        await script(driver, "document.querySelector(arguments[0] + ' .approval-actions button').focus()", CARD);
        expect(await focused(driver)).toBe('button[submit]:Allow once'.replace('[submit]', '[button]'));
        await key(driver, Key.ENTER);
        // The first part is decided: the button shows it pressed, also
        // once the focus has moved on.
        await wait(driver, 'the first decision is not shown pressed', async () =>
          script<boolean>(driver, "return document.querySelector(arguments[0] + ' .approval-segment .approval-actions button').getAttribute('aria-pressed') === 'true'", CARD),
        );
        expect(await focused(driver)).toBe('button[button]:Allow once');
        await key(driver, Key.TAB);
        const pressed = await script<{ mark: string; shadow: string; focusedIt: boolean }>(
          driver,
          `const b = document.querySelector(arguments[0] + ' .approval-segment .approval-actions button');
           return { mark: getComputedStyle(b, '::before').content, shadow: getComputedStyle(b).boxShadow, focusedIt: document.activeElement === b };`,
          CARD,
        );
        expect(pressed.focusedIt).toBe(false);
        expect(pressed.mark).toContain('✓');
        expect(pressed.shadow).not.toBe('none');
        if (width === 900) await pictures(driver, '81-segment-decided', `${CARD} [aria-pressed="true"]`);
        // The second part's first decision, then Enter: the card goes and
        // the composer has the keyboard.
        await script(driver, "document.querySelectorAll(arguments[0] + ' .approval-segment')[1].querySelector('.approval-actions button').focus()", CARD);
        expect(await focused(driver)).toBe('button[button]:Allow once');
        await key(driver, Key.ENTER);
        await wait(driver, 'the card stayed', async () => !(await present(driver, CARD)), 15_000);
        await wait(driver, 'the focus did not go to the composer', async () => (await focused(driver)) === 'textarea[textarea]:Message', 5_000);
        await wait(driver, 'the run did not end', () => idle(driver), 30_000);
        await endInView(driver, `after the decision at ${width}x${height}`);
      }

      // ---- a question: its first choice has the keyboard, arrows choose,
      // Enter answers and the composer has the keyboard again
      const QUESTION = '[role="dialog"][aria-label="Agent question"]';
      await send(driver, 'ask-options now');
      await wait(driver, 'no question', () => present(driver, QUESTION), 30_000);
      await wait(driver, 'the first choice did not take the focus', async () => (await focused(driver)) === 'input[radio]:Red', 5_000);
      await endInView(driver, 'above the question');
      const qHeader = (await rectOf(driver, `${QUESTION} .approval-card__header`))!;
      const qRegion = (await rectOf(driver, '.approvals-region'))!;
      expect(qHeader.top).toBeGreaterThanOrEqual(qRegion.top - 1);
      await pictures(driver, '81-question', QUESTION);
      await wait(driver, 'the focus left the choice during the pictures', async () => (await focused(driver)) === 'input[radio]:Red', 5_000);
      await key(driver, Key.ARROW_DOWN);
      const green = await focused(driver);
      expect(green.startsWith('input[radio]:Green')).toBe(true);
      await key(driver, Key.ENTER);
      await wait(driver, 'the question stayed', async () => !(await present(driver, QUESTION)), 15_000);
      await wait(driver, 'the focus did not go back to the composer', async () => (await focused(driver)) === 'textarea[textarea]:Message', 5_000);
      await wait(driver, 'the answered run did not end', () => idle(driver), 30_000);

      // ---- a run started by "Run now" is its own answer, with a mark
      const before = await assistantCount(driver);
      await invokeFromPage(driver, 'workspace_set_schedule', { workspaceId, kind: { type: 'interval', intervalMinutes: 600 } });
      // The scheduler takes the new schedule on at its next look.
      await wait(driver, 'Run now was refused', async () =>
        invokeFromPage(driver, 'workspace_run_now', { workspaceId }).then(
          () => true,
          () => new Promise<boolean>((done) => setTimeout(() => done(false), 500)),
        ), 30_000);
      await wait(driver, 'the manual run left no mark', () => present(driver, '.chat-run-start'), 30_000);
      await wait(driver, 'the manual run did not answer', async () => (await assistantCount(driver)) > before && (await idle(driver)), 30_000);
      const run = await script<{ mark: string; nextHasHeader: boolean; nextContinued: boolean }>(
        driver,
        `const mark = document.querySelector('.chat-run-start');
         const row = mark.closest('.virtual-list__row');
         const rows = [...document.querySelectorAll('.chat-transcript .virtual-list__row')].sort((a, b) => a.offsetTop - b.offsetTop);
         const next = rows[rows.indexOf(row) + 1]?.querySelector('.chat-message--assistant');
         return { mark: mark.getAttribute('aria-label'), nextHasHeader: !!next?.querySelector('.chat-message__header'), nextContinued: !!next?.classList.contains('is-continued') };`,
      );
      // "Run now" is a manual run, not one of the schedule's.
      expect(run.mark).toMatch(/^Manual run, \d{2}:\d{2}/);
      expect(run.nextHasHeader).toBe(true);
      expect(run.nextContinued).toBe(false);
      await endInView(driver, 'after the manual run');
      await pictures(driver, '81-manual-run', '.chat-run-start');

      // ---- drawer and file preview at 1280 px: both 420 px floors hold
      await resize(driver, 1280, 800);
      await driver.findElement(By.xpath("//header//button[contains(normalize-space(), ' artifacts')]")).click();
      await wait(driver, 'no artifacts drawer', () => present(driver, 'aside[aria-label="artifacts drawer"]'));
      await wait(driver, 'no docs folder', () => present(driver, 'button[title="docs"]'));
      await driver.findElement(By.css('button[title="docs"]')).click();
      await wait(driver, 'no notes file', () => present(driver, 'button[title="docs/notes.md"]'));
      await driver.findElement(By.css('button[title="docs/notes.md"]')).click();
      await wait(driver, 'no preview', () => present(driver, '.workspace-side-panel'));
      // A tree row is named by its entry; its date is its description.
      const treeRow = await script<{ name: string; description: string }>(
        driver,
        `const b = document.querySelector('button[title="docs/notes.md"]');
         const text = (ids) => (ids || '').split(' ').map((id) => document.getElementById(id)?.textContent ?? '').join(' ');
         return { name: text(b.getAttribute('aria-labelledby')), description: text(b.getAttribute('aria-describedby')) };`,
      );
      expect(treeRow.name).toBe('notes.md');
      expect(treeRow.description).toMatch(/\d/);
      expect(treeRow.description).not.toContain('notes.md');
      const folderRow = await script<string>(
        driver,
        "const b = document.querySelector('button[title=\"docs\"]'); return document.getElementById(b.getAttribute('aria-labelledby')).textContent;",
      );
      expect(folderRow).toBe('docs');
      for (const [width, height] of [
        [1280, 800],
        [900, 600],
        [800, 600],
        [700, 600],
      ]) {
        await resize(driver, width, height);
        await new Promise((done) => setTimeout(done, 400));
        const column = (await rectOf(driver, '.chat-column'))!;
        const composer = (await rectOf(driver, '.composer-card'))!;
        const side = (await rectOf(driver, '.workspace-side-panel'))!;
        const composerShown = await script<boolean>(driver, "return getComputedStyle(document.querySelector('.composer-card')).visibility === 'visible'");
        if (width >= 900) {
          // The preview lies over the drawer; the column and the composer
          // keep their 420 px beside it, and nothing floats over it.
          expect(composerShown, `composer shown at ${width}`).toBe(true);
          expect(column.width, `chat column at ${width}`).toBeGreaterThanOrEqual(419.5);
          expect(column.right).toBeLessThanOrEqual(side.left + 1);
          expect(composer.width, `composer at ${width}`).toBeGreaterThanOrEqual(419.5);
          expect(composer.right, `composer beside the preview at ${width}`).toBeLessThanOrEqual(side.left + 1);
          const placeholder = await script<string>(driver, "return document.querySelector('textarea[aria-label=\"Message\"]').placeholder");
          const fits = await script<boolean>(driver, "const f = document.querySelector('textarea[aria-label=\"Message\"]'); return f.scrollWidth <= f.clientWidth + 1");
          expect(placeholder.length).toBeGreaterThan(0);
          expect(fits).toBe(true);
        } else {
          // No room for 420 px beside the preview: it takes the whole body;
          // the floating composer gives way to it, the docked one of a
          // narrow window stays below it.
          const body = (await rectOf(driver, '.workspace-body'))!;
          expect(side.left).toBeLessThanOrEqual(body.left + 1);
          expect(side.right).toBeGreaterThanOrEqual(body.right - 1);
          if (width === 800) expect(composerShown, 'the composer floats over the preview at 800').toBe(false);
          else {
            expect(composerShown).toBe(true);
            expect(composer.top, 'the docked composer under the preview').toBeGreaterThanOrEqual(side.bottom - 1);
          }
          await shot(driver, `81-crowded-${width}x${height}-light`);
        }
      }
      await pictures(driver, '81-crowded', '.workspace-side-panel');
      // Closing the preview gives the composer back.
      await resize(driver, 800, 600);
      await wait(driver, 'the composer did not give way at 800', async () =>
        script<boolean>(driver, "return getComputedStyle(document.querySelector('.composer-card')).visibility === 'hidden'"),
      );
      await driver.findElement(By.css('.workspace-side-panel button[aria-label="Close preview"]')).click();
      await wait(driver, 'the preview stayed', async () => !(await present(driver, '.workspace-side-panel')));
      await wait(driver, 'the composer did not come back', async () =>
        script<boolean>(driver, "return getComputedStyle(document.querySelector('.composer-card')).visibility === 'visible'"),
      );
      await resize(driver, 1280, 800);

      // ---- the delegated task's log: its run opens with its own mark
      await driver.findElement(By.xpath("//header//button[contains(normalize-space(), ' tasks')]")).click();
      await wait(driver, 'no View log', async () => (await driver.findElements(By.xpath("//button[normalize-space()='View log']"))).length > 0);
      await driver.findElement(By.xpath("//button[normalize-space()='View log']")).click();
      const LOG = 'section.task-transcript';
      await wait(driver, 'the task log has no run mark', () => present(driver, `${LOG} .chat-run-start`), 15_000);
      const delegated = await script<{ mark: string; nextAuthor: string; nextText: string }>(
        driver,
        `const mark = document.querySelector(arguments[0] + ' .chat-run-start');
         const row = mark.closest('.virtual-list__row');
         const rows = [...document.querySelectorAll(arguments[0] + ' .virtual-list__row')].sort((a, b) => a.offsetTop - b.offsetTop);
         const next = rows[rows.indexOf(row) + 1];
         return { mark: mark.getAttribute('aria-label'), nextAuthor: next?.querySelector('.chat-message__author')?.textContent ?? '', nextText: next?.textContent ?? '' };`,
        LOG,
      );
      expect(delegated.mark).toMatch(/^Delegated run, \d{2}:\d{2}/);
      expect(delegated.nextAuthor).toBe('Main agent');
      expect(delegated.nextText).toContain('Draft the report');
      await pictures(driver, '81-delegated-run', `${LOG} .chat-run-start`);

      // ---- the top bar holds its counters on one line at 900 px
      await resize(driver, 900, 600);
      const bar = await script<{ height: number; summaryFits: boolean }>(
        driver,
        "const s = document.querySelector('.fleet-summary'); return { height: document.querySelector('.fleet-topbar').getBoundingClientRect().height, summaryFits: s.scrollWidth <= s.clientWidth + 1 };",
      );
      expect(bar.height).toBeLessThanOrEqual(53);
      expect(bar.summaryFits).toBe(true);
      await resize(driver, 1280, 800);
    } finally {
      await closeApp(driver);
    }
  });

  it('names a selected MCP server that cannot be reached in the turn, and marks its chip', async (ctx) => {
    const driver = await harness.startApp();
    try {
      const made = await loopbackWorkspace(driver, model.url);
      if (made instanceof Error) {
        ctx.skip(`the backend does not create connections: ${made.message}`);
        return;
      }
      const { connectionId, workspaceId } = made;
      await invokeFromPage(driver, 'workspace_set_provider', { workspaceId, providerConnectionId: connectionId });
      // Nothing listens on the discard port: every connection is refused.
      const dead = await invokeFromPage<{ id: string }>(driver, 'create_mcp_server', {
        request: { name: 'Docs search', enabled: true, transport: { type: 'http', url: 'http://127.0.0.1:9/mcp' } },
      });
      await invokeFromPage(driver, 'workspace_get_or_create_session', { workspaceId });
      await invokeFromPage(driver, 'workspace_update_session_mcp', {
        request: { workspaceId, mcpServerIds: [dead.id], disabledMcpServerIds: [] },
      });
      await navigate(driver, `/workspace/${encodeURIComponent(workspaceId)}`);
      await script(driver, "window.dispatchEvent(new Event('assistant-provider-connections-changed'))");
      await wait(driver, 'no composer', () => present(driver, 'textarea[aria-label="Message"]'));
      await wait(driver, 'no chip for the server', async () =>
        script<boolean>(driver, "return [...document.querySelectorAll('.context-badge')].some((b) => b.textContent.includes('Docs search'))"),
      );

      await sendAndWait(driver, 'hello there');
      const NOTICE = '.mcp-unreachable';
      await wait(driver, 'the dead server was not named', () => present(driver, NOTICE), 30_000);
      expect(await script<string>(driver, 'return document.querySelector(arguments[0]).textContent', NOTICE)).toBe(
        'Docs search could not be reached; its tools were not offered.',
      );
      const chip = await script<{ unreachable: boolean; title: string }>(
        driver,
        "const b = [...document.querySelectorAll('.context-badge')].find((x) => x.textContent.includes('Docs search')); return { unreachable: b.classList.contains('context-badge--unreachable'), title: b.title };",
      );
      expect(chip.unreachable).toBe(true);
      expect(chip.title).toContain('could not be reached');
      for (const [width, height] of [
        [1280, 800],
        [900, 600],
      ]) {
        await resize(driver, width, height);
        // The notice lies between the conversation and the composer, in view.
        const notice = (await rectOf(driver, NOTICE))!;
        const list = (await rectOf(driver, '.chat-transcript'))!;
        const composer = (await rectOf(driver, '.composer-card'))!;
        expect(notice.top).toBeGreaterThanOrEqual(list.bottom - 1);
        expect(notice.bottom).toBeLessThanOrEqual(composer.top + 1);
        await endInView(driver, `above the notice at ${width}x${height}`);
      }
      await pictures(driver, '81-mcp-unreachable');
      // The next turn lists the servers again; the notice is that turn's.
      await sendAndWait(driver, 'hello again');
      await wait(driver, 'the notice did not come back for the next turn', () => present(driver, NOTICE), 30_000);
    } finally {
      await closeApp(driver);
    }
  });
  it('names the server of each MCP tool row when two servers offer the same tool', async (ctx) => {
    const driver = await harness.startApp();
    try {
      const made = await loopbackWorkspace(driver, model.url);
      if (made instanceof Error) {
        ctx.skip(`the backend does not create connections: ${made.message}`);
        return;
      }
      const { connectionId, workspaceId } = made;
      await invokeFromPage(driver, 'workspace_set_provider', { workspaceId, providerConnectionId: connectionId });
      // The reference server twice, under two names: both offer `echo`.
      const servers: { id: string; name: string }[] = [];
      for (const name of ['Everything', 'Everything copy']) {
        servers.push(
          await invokeFromPage<{ id: string; name: string }>(driver, 'create_mcp_server', {
            request: { name, enabled: true, transport: { type: 'stdio', command: 'node', args: [EVERYTHING, 'stdio'] } },
          }),
        );
      }
      await invokeFromPage(driver, 'workspace_get_or_create_session', { workspaceId });
      await invokeFromPage(driver, 'workspace_update_session_mcp', {
        request: { workspaceId, mcpServerIds: servers.map((s) => s.id), disabledMcpServerIds: [] },
      });
      await navigate(driver, `/workspace/${encodeURIComponent(workspaceId)}`);
      await script(driver, "window.dispatchEvent(new Event('assistant-provider-connections-changed'))");
      await wait(driver, 'no composer', () => present(driver, 'textarea[aria-label="Message"]'));

      for (const server of servers) await sendAndWait(driver, `mcp-call ${server.id.slice(0, 8)}__echo from ${server.name}`);
      const rows = await script<{ label: string; server: string }[]>(
        driver,
        "return [...document.querySelectorAll('.tool-call__row')].map((r) => ({ label: r.getAttribute('aria-label'), server: r.querySelector('.tool-call__server')?.textContent ?? '' }))",
      );
      expect(rows.map((r) => r.server)).toEqual(['Everything', 'Everything copy']);
      expect(rows[0].label.startsWith('echo on Everything, from Everything')).toBe(true);
      expect(rows[1].label.startsWith('echo on Everything copy, from Everything copy')).toBe(true);
      // The row's parts stand apart on screen too.
      const row = (await rectOf(driver, '.tool-call__row .tool-call__verb'))!;
      const tag = (await rectOf(driver, '.tool-call__row .tool-call__server'))!;
      expect(tag.left).toBeGreaterThan(row.right);
      // Keyboard: the row takes the focus and Enter opens it.
      await script(driver, "document.querySelector('.tool-call__row').focus()");
      expect((await focused(driver)).startsWith('button[button]:echo on Everything')).toBe(true);
      await key(driver, Key.ENTER);
      await wait(driver, 'the row did not open', async () =>
        script<boolean>(driver, "return document.querySelector('.tool-call__row').getAttribute('aria-expanded') === 'true'"),
      );
      expect((await focused(driver)).startsWith('button[button]:echo on Everything')).toBe(true);
      await endInView(driver, 'with the row open');
      await pictures(driver, '81-mcp-same-tool', '.tool-call');
    } finally {
      await closeApp(driver);
    }
  });

  it('says in words that the default skill repository was not fetched on a first start offline, the details behind a disclosure', async () => {
    const driver = await harness.startApp();
    try {
      await uiReady(driver);
      await resize(driver, 1280, 800);
      await driver.findElement(By.css('[aria-label="Open settings"]')).click();
      await driver.wait(until.elementLocated(By.css('[data-settings-tab="skills"]')), 10_000).click();
      const NOTE = '.skills-card .skills-diagnostic';
      await wait(driver, 'no diagnostic for the default source', () => present(driver, NOTE), 30_000);
      const note = await script<{ tone: string; text: string; open: boolean; details: string }>(
        driver,
        `const n = document.querySelector(arguments[0]);
         return { tone: n.className, text: n.querySelector('p').textContent, open: !!n.querySelector('details')?.open, details: n.querySelector('details pre')?.textContent ?? '' };`,
        NOTE,
      );
      expect(note.tone).toBe('skills-diagnostic is-warning');
      expect(note.text).toBe(
        'The VELK skills repository has not been downloaded yet, so its skills are not available. Refresh to download it when you are online.',
      );
      expect(note.open).toBe(false);
      // The cache path is only in the details.
      expect(note.details).toContain(harness.home);
      expect(note.text).not.toContain('/');
      const shown = await script<string>(driver, 'return document.querySelector(arguments[0]).innerText', NOTE);
      expect(shown).not.toContain(harness.home);
      // Keyboard: the disclosure takes the focus, Enter opens it.
      await script(driver, 'document.querySelector(arguments[0] + " summary").focus()', NOTE);
      expect(await focused(driver)).toBe('summary:Details');
      await key(driver, Key.ENTER);
      await wait(driver, 'the details did not open', async () =>
        script<boolean>(driver, 'return document.querySelector(arguments[0] + " details").open', NOTE),
      );
      expect(await focused(driver)).toBe('summary:Details');
      const rects = await script<{ note: Rect; card: Rect }>(
        driver,
        `const r = (el) => { const b = el.getBoundingClientRect(); return { top: b.top, bottom: b.bottom, left: b.left, right: b.right, width: b.width, height: b.height }; };
         const n = document.querySelector(arguments[0]); return { note: r(n), card: r(n.closest('.skills-card')) };`,
        NOTE,
      );
      expect(rects.note.right).toBeLessThanOrEqual(rects.card.right + 1);
      await pictures(driver, '81-skills-offline', NOTE);
    } finally {
      await closeApp(driver);
    }
  });
});

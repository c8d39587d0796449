// The workspace drawer in the real window: a task the manager delegates
// through the loopback model ends blocked and raises the attention banner,
// the roster opens the settings dialog, artifacts of each kind are
// previewed, an image goes to the system application and "Open in editor"
// to the editor (both recording stubs on the application's PATH), files
// added through the native dialog (answered by the test) appear beside
// those of the same name, and a hostile HTML page can neither call the
// backend, fetch, nor read .velk.
import { chmodSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createServer, type Server } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { By, Key, type WebDriver, type WebElement } from 'selenium-webdriver';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';

import { startFakeModelServer, type FakeModelServer } from './chatModelServer';
import { closeApp, countOf, type Harness, invokeFromPage, navigate, shot, startHarness } from './harness';
import { loopbackWorkspace, pictures, script, waitOrTell } from './windowActions';

let harness: Harness;
let model: FakeModelServer;
let stubs: string;
let probe: Server;
let probeUrl = '';
const probeHits: string[] = [];
const launched = () => {
  try {
    return readFileSync(join(stubs, 'launched.log'), 'utf8').split('\n').filter(Boolean);
  } catch {
    return [];
  }
};

beforeAll(async () => {
  // Programs the application starts: each records its name and arguments.
  stubs = mkdtempSync(join(tmpdir(), 'velk-e2e-stubs-'));
  for (const name of ['xdg-open', 'zed']) {
    const file = join(stubs, name);
    writeFileSync(file, `#!/bin/sh\necho "${name} $*" >> "${join(stubs, 'launched.log')}"\n`);
    chmodSync(file, 0o755);
  }
  // Anything the previewed page manages to fetch lands here.
  probe = createServer((req, res) => {
    probeHits.push(req.url ?? '');
    res.writeHead(200, { 'Access-Control-Allow-Origin': '*' }).end('reached');
  });
  await new Promise<void>((done) => probe.listen(0, '127.0.0.1', done));
  probeUrl = `http://127.0.0.1:${(probe.address() as { port: number }).port}`;
  harness = await startHarness({ PATH: `${stubs}:${process.env.PATH ?? ''}` });
  model = await startFakeModelServer();
});
afterAll(async () => {
  harness?.stop();
  await model?.close();
  await new Promise((done) => probe?.close(done));
});

const wait = (driver: WebDriver, what: string, test: () => Promise<boolean>, ms = 20_000) =>
  waitOrTell(driver, 'workspace-files-failed', what, test, ms);


const textOf = (driver: WebDriver, selector: string) =>
  script<string>(driver, "return document.querySelector(arguments[0])?.textContent ?? ''", selector);
const present = (driver: WebDriver, selector: string) =>
  script<boolean>(driver, 'return !!document.querySelector(arguments[0])', selector);

// A notification toast may lie over a button for a moment: the click then
// goes to the button itself.
async function press(driver: WebDriver, element: WebElement): Promise<void> {
  try {
    await element.click();
  } catch (error) {
    if ((error as Error).name !== 'ElementClickInterceptedError') throw error;
    await shot(driver, 'workspace-files-covered').catch(() => {});
    await script(driver, 'arguments[0].click()', element);
  }
}

// Clicks the first element matching `selector`, once it is there.
async function click(driver: WebDriver, selector: string, what = selector): Promise<void> {
  await wait(driver, `${what} never showed`, () => present(driver, selector));
  await script(driver, 'document.querySelector(arguments[0]).scrollIntoView({ block: "center" })', selector);
  await press(driver, await driver.findElement(By.css(selector)));
}

// A header counter such as "3 artifacts".
async function openPanel(driver: WebDriver, word: string): Promise<void> {
  const open = await present(driver, `aside[aria-label="${word} drawer"]`);
  if (open) return;
  await press(driver, await driver.findElement(By.xpath(`//header//button[contains(normalize-space(), ' ${word}')]`)));
  await wait(driver, `the ${word} drawer did not open`, () => present(driver, `aside[aria-label="${word} drawer"]`));
}




const previewText = (driver: WebDriver) => textOf(driver, '.file-preview__body');

// The page that tries what a previewed page must not do, and writes down
// how each attempt went.
const HOSTILE_PAGE = (probe: string) => `<!doctype html><html><head>
<link rel="stylesheet" href=".velk/memory/secret.md">
<script src=".velk/memory/secret.md"></script>
</head><body><p id="out">running</p><script>
(async function () {
  var out = {};
  try {
    var bridge = window.__VELK__ || (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.velk);
    if (!bridge) out.backend = 'no bridge';
    else if (bridge.invoke) { await bridge.invoke('workspace_delete_path', { request: { workspaceId: 'x', path: 'site' } }); out.backend = 'called'; }
    else { out.backend = 'answered ' + (await bridge.postMessage(JSON.stringify({ c: 'workspace_list', a: {} }))); }
  } catch (e) { out.backend = 'refused: ' + e; }
  try { window.parent.__VELK__.invoke('workspace_list'); out.parent = 'called'; } catch (e) { out.parent = 'refused'; }
  try { await fetch('${probe}/fetch'); out.fetch = 'reached'; } catch (e) { out.fetch = 'blocked'; }
  try { var r = await fetch('.velk/memory/secret.md'); out.velk = 'read ' + (await r.text()).slice(0, 40); } catch (e) { out.velk = 'blocked'; }
  out.secretInPage = document.documentElement.outerHTML.indexOf('SECRET' + '-MEMORY') >= 0;
  document.getElementById('out').textContent = JSON.stringify(out);
})();
</script></body></html>`;

describe('workspace drawer and file preview in the window', () => {
  it('tasks raise and clear the banner, files are previewed and opened, added, and a hostile page is contained', async (ctx) => {
    const driver = await harness.startApp();
    try {
      const made = await loopbackWorkspace(driver, model.url);
      if (made instanceof Error) {
        ctx.skip(`the backend does not create connections: ${made.message}`);
        return;
      }
      const { connectionId, workspaceId, root } = made;
      await invokeFromPage(driver, 'set_system_apps_settings', {
        settings: { editor: 'zed', editorCustomCommand: null, terminal: null, terminalCustomCommand: null },
      });
      await invokeFromPage(driver, 'workspace_create_agent', {
        request: { workspaceId, id: 'helper', name: 'Helper', providerConnectionIds: [connectionId] },
      });
      await invokeFromPage(driver, 'workspace_set_provider', { workspaceId, providerConnectionId: connectionId });

      mkdirSync(join(root, 'src'), { recursive: true });
      mkdirSync(join(root, 'site'), { recursive: true });
      mkdirSync(join(root, '.velk', 'memory'), { recursive: true });
      writeFileSync(join(root, 'src', 'main.ts'), 'export const answer: number = 42;\n');
      writeFileSync(join(root, 'data.json'), '{"name":"velk","tags":["a","b"]}');
      writeFileSync(join(root, 'notes.md'), '# Field notes\n\nSee [the data](data.json).\n');
      writeFileSync(join(root, 'report.txt'), 'the original report');
      writeFileSync(join(root, 'site', 'index.html'), '<html><head><link rel="stylesheet" href="style.css"></head><body><h1 id="t">Site</h1></body></html>');
      writeFileSync(join(root, 'site', 'style.css'), 'h1 { color: rgb(200, 10, 20); }');
      writeFileSync(join(root, 'site', 'hostile.html'), HOSTILE_PAGE(probeUrl));
      writeFileSync(join(root, 'photo.png'), Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=', 'base64'));
      writeFileSync(join(root, '.velk', 'memory', 'secret.md'), 'SECRET-MEMORY of the workspace');

      await navigate(driver, `/workspace/${encodeURIComponent(workspaceId)}`);
      await script(driver, "window.dispatchEvent(new Event('assistant-provider-connections-changed'))");
      await wait(driver, 'no composer', () => present(driver, 'textarea[aria-label="Message"]'));

      // ---- a delegated task ends blocked: banner, log, review
      const field = await driver.findElement(By.css('textarea[aria-label="Message"]'));
      await field.sendKeys('delegate-blocked helper', Key.ENTER);
      const BANNER = 'section[aria-label="Workspace attention"]';
      await wait(driver, 'the attention banner never rose', () => present(driver, BANNER), 60_000);
      expect(await textOf(driver, BANNER)).toContain('1 task need attention');
      expect(await textOf(driver, BANNER)).toContain('Draft the report');
      expect(await textOf(driver, BANNER)).toContain('BLOCKED: the data folder is missing.');
      await openPanel(driver, 'tasks');
      await click(driver, 'section[aria-label="Workspace task activity"] li button.button--ghost', 'View log');
      await wait(driver, 'the task transcript did not open', () => present(driver, 'section[aria-label^="Transcript for"]'));
      await wait(driver, 'the task transcript stayed empty', async () =>
        (await textOf(driver, 'section[aria-label^="Transcript for"]')).includes('BLOCKED: the data folder is missing.'),
      );
      await pictures(driver, '66-task-transcript');
      await press(driver, await driver.findElement(By.xpath("//button[normalize-space()='Mark reviewed']")));
      await wait(driver, 'the banner stayed after the review', async () => !(await present(driver, BANNER)));

      // ---- the roster opens the settings dialog on an agent and on a new one
      await openPanel(driver, 'agents');
      const roster = await textOf(driver, 'section[aria-label="Workspace agents"]');
      expect(roster).toMatch(/^Main.*Helper/);
      await pictures(driver, '66-roster');
      await press(driver, await driver.findElement(By.xpath("//section[@aria-label='Workspace agents']//button[normalize-space()='Edit']")));
      await wait(driver, 'Edit opened no settings', () => present(driver, '[role="dialog"]'));
      await driver.actions().sendKeys(Key.ESCAPE).perform();
      await wait(driver, 'the settings stayed open', async () => !(await present(driver, '[role="dialog"]')));
      await press(driver, await driver.findElement(By.xpath("//button[normalize-space()='+ Add Agent']")));
      await wait(driver, '+ Add Agent opened no settings', () => present(driver, '[role="dialog"]'));
      await driver.actions().sendKeys(Key.ESCAPE).perform();
      await wait(driver, 'the settings stayed open', async () => !(await present(driver, '[role="dialog"]')));

      // ---- previews of code, JSON, markdown and HTML
      await openPanel(driver, 'artifacts');
      await click(driver, 'button[title="src"]');
      await click(driver, 'button[title="src/main.ts"]');
      await wait(driver, 'the code was not shown', async () => (await previewText(driver)).includes('export const answer'));
      await wait(driver, 'the code had no line numbers', () => present(driver, '.file-preview .linenumber'));
      await click(driver, 'button[title="data.json"]');
      await wait(driver, 'the JSON was not pretty-printed', async () => (await previewText(driver)).includes('"name": "velk"'));
      await click(driver, 'button[title="notes.md"]');
      await wait(driver, 'the markdown was not rendered', () => present(driver, '.file-preview__body h1'));
      expect(await textOf(driver, '.file-preview__body h1')).toBe('Field notes');
      // A workspace link opens the linked file in the same panel.
      await click(driver, '.file-preview__body a', 'the data link');
      await wait(driver, 'the link did not open data.json', async () => (await previewText(driver)).includes('"tags": ['));
      await click(driver, 'button[title="site"]');
      await click(driver, 'button[title="site/index.html"]');
      await wait(driver, 'no HTML frame', () => present(driver, 'iframe[title="site/index.html preview"]'));
      await pictures(driver, '66-html-preview');
      await driver.switchTo().frame(await driver.findElement(By.css('iframe[title="site/index.html preview"]')));
      await driver.wait(async () => (await countOf(driver, By.id('t'))) > 0, 10_000);
      expect(await driver.executeScript("return getComputedStyle(document.getElementById('t')).color")).toBe('rgb(200, 10, 20)');
      await driver.switchTo().defaultContent();

      // ---- an image goes to the system application, the editor is the stub
      await click(driver, 'button[title="photo.png"]');
      await wait(driver, 'xdg-open was not started', async () => launched().some((l) => l.startsWith('xdg-open ') && l.endsWith('photo.png')));
      await click(driver, 'button[title="site/index.html"]');
      await click(driver, 'button[aria-label="Open in editor"]');
      await wait(driver, 'the editor was not started', async () => launched().some((l) => l === `zed ${join(root, 'site', 'index.html')}`));

      // ---- files added through the dialog sit beside those of the same name
      const outside = mkdtempSync(join(tmpdir(), 'velk-e2e-add-'));
      writeFileSync(join(outside, 'report.txt'), 'the added report');
      writeFileSync(join(outside, 'extra.md'), '# Extra');
      harness.answerFileDialogs([join(outside, 'report.txt'), join(outside, 'extra.md')]);
      await click(driver, 'button[aria-label="Add files to the workspace"]');
      await wait(driver, 'extra.md did not appear in the tree', () => present(driver, 'button[title="extra.md"]'));
      const asked = harness.fileDialogsAsked();
      expect(asked[asked.length - 1]).toMatchObject({ kind: 'open', multiple: true, title: 'Add files to workspace' });
      expect(readFileSync(join(root, 'report.txt'), 'utf8')).toBe('the original report');
      const reports = readdirSync(root).filter((n) => n.startsWith('report') && n !== 'report.txt');
      expect(reports).toHaveLength(1);
      expect(readFileSync(join(root, reports[0]), 'utf8')).toBe('the added report');
      await wait(driver, `${reports[0]} did not appear in the tree`, () => present(driver, `button[title="${reports[0]}"]`));

      // ---- the hostile page reaches nothing
      await click(driver, 'button[title="site/hostile.html"]');
      await wait(driver, 'no frame for the hostile page', () => present(driver, 'iframe[title="site/hostile.html preview"]'));
      const srcdoc = await script<string>(driver, "return document.querySelector('iframe[title=\"site/hostile.html preview\"]').getAttribute('srcdoc')");
      expect(srcdoc).not.toContain('SECRET-MEMORY');
      await driver.switchTo().frame(await driver.findElement(By.css('iframe[title="site/hostile.html preview"]')));
      let outcome: Record<string, unknown> = {};
      await driver.wait(async () => {
        const text = (await driver.executeScript("return document.getElementById('out')?.textContent ?? ''")) as string;
        if (!text.startsWith('{')) return false;
        outcome = JSON.parse(text) as Record<string, unknown>;
        return true;
      }, 15_000);
      await driver.switchTo().defaultContent();
      // The shell's message handler may be reachable, but it answers a call
      // without the page's token with a refusal only.
      const backend = String(outcome.backend);
      const refused = backend === 'no bridge' || backend.startsWith('refused') || (backend.includes('"err"') && !backend.includes('"ok"'));
      expect(refused, backend).toBe(true);
      expect(outcome.parent).toBe('refused');
      expect(outcome.fetch).toBe('blocked');
      expect(outcome.velk).toBe('blocked');
      expect(outcome.secretInPage).toBe(false);
      expect(probeHits).toEqual([]);
      // The workspace is whole: nothing the page tried reached the backend.
      expect(readdirSync(join(root, 'site')).sort()).toEqual(['hostile.html', 'index.html', 'style.css']);
    } finally {
      await closeApp(driver);
    }
  });
});

// The MCP Servers and Skills tabs of the settings in the real window: a
// stdio server (the reference "everything" server) and an HTTP server from
// the catalogue added, edited and deleted with their secrets in a private
// keyring; skill sources from a local folder and from a bare git repository
// added, refreshed, disabled, searched and deleted.
import { type ChildProcess, execFileSync, spawn } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';

import { By, Key, until, type WebDriver, type WebElement } from 'selenium-webdriver';
import { createInterface } from 'node:readline';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';

import { type FakeModelServer, startFakeModelServer } from './chatModelServer';
import { closeApp, countOf, type Harness, invokeFromPage, loopbackConnectionRequest, shot, startHarness, uiReady } from './harness';
import { type PrivateKeyring, startPrivateKeyring } from './privateKeyring';

const EVERYTHING = resolve(__dirname, '../../tests/npm/node_modules/@modelcontextprotocol/server-everything/dist/index.js');
const ENV_SECRET = 'ev-e2e-secret-4321';
const HEADER_SECRET = 'hdr-e2e-secret-8765';

const OAUTH_SERVER = resolve(__dirname, '../../tests/npm/mcp_oauth_server.mjs');

let keyring: PrivateKeyring;
let harness: Harness;
let model: FakeModelServer;
// The application's browser: an xdg-open on its PATH that writes down each
// address it is given and, for a loopback one, plays the browser by
// following the authorization server's redirect to the login's callback.
const opener = mkdtempSync(join(tmpdir(), 'velk-e2e-opener-'));
const OPENED = join(opener, 'opened.log');

function installOpener(): void {
  const script = `#!/usr/bin/env node
const fs = require('node:fs');
const url = process.argv[2] ?? '';
const log = (line) => fs.appendFileSync(${JSON.stringify(OPENED)}, line + '\\n');
log('open ' + url);
const loopback = (u) => { try { return new URL(u).hostname === '127.0.0.1'; } catch { return false; } };
(async () => {
  if (!loopback(url)) return;
  const approved = await fetch(url, { redirect: 'manual' });
  const next = approved.headers.get('location') ?? '';
  if (!loopback(next)) return log('refused ' + next);
  const landed = await fetch(next);
  log('landed ' + landed.status);
})().catch((error) => log('failed ' + error));
`;
  writeFileSync(join(opener, 'xdg-open'), script);
  chmodSync(join(opener, 'xdg-open'), 0o755);
}

beforeAll(async () => {
  installOpener();
  keyring = await startPrivateKeyring();
  harness = await startHarness({
    DBUS_SESSION_BUS_ADDRESS: keyring.address,
    PATH: `${opener}:${process.env.PATH ?? '/usr/bin:/bin'}`,
  });
  model = await startFakeModelServer();
});

afterAll(async () => {
  harness?.stop();
  await model?.close();
  keyring?.stop();
  rmSync(opener, { recursive: true, force: true });
});

const openedLines = () => (existsSync(OPENED) ? readFileSync(OPENED, 'utf8').split('\n').filter(Boolean) : []);

// The loopback OAuth authorization server with its protected MCP server.
async function startOAuthServer(): Promise<{ url: string; stop(): void }> {
  const child: ChildProcess = spawn('node', [OAUTH_SERVER], { stdio: ['ignore', 'pipe', 'ignore'] });
  const first = await new Promise<string>((done, fail) => {
    const lines = createInterface({ input: child.stdout! });
    lines.once('line', (line) => {
      lines.close();
      done(line);
    });
    child.once('error', fail);
    child.once('exit', () => fail(new Error('the OAuth test server ended before it listened')));
  });
  const { url } = JSON.parse(first) as { url: string };
  return { url, stop: () => child.kill('SIGTERM') };
}

interface ServerView {
  id: string;
  name: string;
  transport: { type: string; url?: string; env?: { key: string; hint?: string | null }[] };
}

const button = (scope: WebDriver | WebElement, label: string) =>
  scope.findElement(By.xpath(`.//button[normalize-space(.)='${label}']`));

// Typed over what the field holds, as a user would: WebDriver's clear()
// empties the element without an input event, so React may render the
// prefilled value back before the first key and the text lands behind it.
async function fill(field: WebElement, text: string): Promise<void> {
  await field.sendKeys(Key.chord(Key.CONTROL, 'a'), Key.BACK_SPACE);
  await field.sendKeys(text);
  expect(await field.getAttribute('value')).toBe(text);
}

// Gone, or re-rendered away as a dialog closes.
async function gone(driver: WebDriver, css: string, ms = 20_000): Promise<void> {
  await driver.wait(async () => {
    try {
      return (await driver.findElements(By.css(css))).length === 0;
    } catch {
      return false;
    }
  }, ms, `${css} stays`);
}

// A select below the fold of a scrolling form takes no clicks on its
// options; its value is set the way the page's own change would.
async function choose(driver: WebDriver, select: WebElement, value: string): Promise<void> {
  await driver.executeScript(
    'arguments[0].scrollIntoView({ block: "center" }); arguments[0].value = arguments[1]; arguments[0].dispatchEvent(new Event("change", { bubbles: true }));',
    select,
    value,
  );
}

const configText = () => readFileSync(join(harness.velkHome, 'config.json'), 'utf8');
const servers = (driver: WebDriver) => invokeFromPage<ServerView[]>(driver, 'get_mcp_servers');
const pageHtml = (driver: WebDriver) => driver.executeScript('return document.documentElement.outerHTML') as Promise<string>;

async function openSettingsTab(driver: WebDriver, tab: string, heading: string): Promise<void> {
  await driver.findElement(By.css('[aria-label="Open settings"]')).click();
  await driver.wait(until.elementLocated(By.css(`[data-settings-tab="${tab}"]`)), 10_000).click();
  await driver.wait(until.elementLocated(By.xpath(`//h3[text()='${heading}']`)), 10_000);
}

describe('the MCP Servers tab', () => {
  it('adds a stdio server and a catalogue server by hand, edits and deletes them, secrets only in the keyring', async () => {
    const driver = await harness.startApp();
    try {
      await uiReady(driver);
      await openSettingsTab(driver, 'mcp_servers', 'MCP Servers');
      await driver.wait(until.elementLocated(By.css('[data-mcp-entry]')), 10_000);
      await shot(driver, '60-mcp-catalog');
      await driver.findElement(By.css('[role="tab"][data-tab-id="configured"]')).click();
      await driver.wait(until.elementLocated(By.xpath("//*[text()='No MCP servers configured yet.']")), 5_000);

      // The reference server, started by the application with node.
      await button(driver, 'Add Custom').click();
      const form = await driver.wait(until.elementLocated(By.css('.mcp-form')), 10_000);
      await form.findElement(By.css('input[placeholder="e.g., Filesystem Tools"]')).sendKeys('Everything');
      await form.findElement(By.css('input[placeholder="npx"]')).sendKeys('node');
      await form.findElement(By.css('textarea[aria-label="Arguments"]')).sendKeys(EVERYTHING, Key.ENTER, 'stdio');
      await button(form, '+ Add variable').click();
      await form.findElement(By.css('input[aria-label="Environment variables key"]')).sendKeys('EVERYTHING_TOKEN');
      await form.findElement(By.css('.kv-editor__secret input')).click();
      await form.findElement(By.css('input[aria-label="Environment variables value"]')).sendKeys(ENV_SECRET);
      await shot(driver, '61-mcp-form-stdio');
      await button(form, 'Create Server').click();
      await gone(driver, '.mcp-form');

      const [everything] = await servers(driver);
      expect(everything).toMatchObject({ name: 'Everything', transport: { type: 'stdio' } });
      expect(everything.transport.env).toEqual([{ key: 'EVERYTHING_TOKEN', value: null, secret: true, hint: '4321' }]);
      expect(keyring.lookup('local.velk.mcp', `mcp-server::${everything.id}::env::EVERYTHING_TOKEN`)).toBe(ENV_SECRET);
      expect(configText()).not.toContain(ENV_SECRET);
      const card = await driver.wait(until.elementLocated(By.css(`[data-mcp-server="${everything.id}"]`)), 10_000);
      expect(await card.findElement(By.css('code')).getAttribute('textContent')).toBe(`node ${EVERYTHING} stdio`);
      await shot(driver, '62-mcp-configured');

      // Editing shows the secret's last characters only; a rename leaves it.
      await button(card, 'Edit').click();
      const edit = await driver.wait(until.elementLocated(By.css('.mcp-form')), 10_000);
      const secret = await edit.findElement(By.css('input[aria-label="Environment variables value"]'));
      expect([await secret.getAttribute('type'), await secret.getAttribute('value')]).toEqual(['password', '']);
      expect(await secret.getAttribute('placeholder')).toBe('••••4321 — enter to replace');
      await fill(await edit.findElement(By.css('input[placeholder="e.g., Filesystem Tools"]')), 'Everything edited');
      await button(edit, 'Save Changes').click();
      await gone(driver, '.mcp-form');
      await driver.wait(until.elementLocated(By.xpath("//strong[text()='Everything edited']")), 10_000);
      expect(keyring.lookup('local.velk.mcp', `mcp-server::${everything.id}::env::EVERYTHING_TOKEN`)).toBe(ENV_SECRET);

      // A catalogue entry whose endpoint is a vendor's host is pointed at
      // the loopback interface under the advanced settings instead.
      await driver.findElement(By.css('[role="tab"][data-tab-id="catalog"]')).click();
      const entry = await driver.wait(until.elementLocated(By.css('[data-mcp-entry="linear"]')), 10_000);
      await button(entry, 'Connect').click();
      const connect = await driver.wait(until.elementLocated(By.css('.mcp-form')), 10_000);
      await button(connect, 'Advanced settings').click();
      await fill(await connect.findElement(By.css('input[placeholder="https://example.com/mcp"]')), 'http://127.0.0.1:9/mcp');
      await choose(driver, await connect.findElement(By.css('select[aria-labelledby="mcp-form-auth"]')), 'none');
      await button(connect, '+ Add header').click();
      await connect.findElement(By.css('input[aria-label="Custom headers key"]')).sendKeys('X-Api-Key');
      await connect.findElement(By.css('.kv-editor__secret input')).click();
      await connect.findElement(By.css('input[aria-label="Custom headers value"]')).sendKeys(HEADER_SECRET);
      await shot(driver, '63-mcp-form-catalogue-advanced');
      await button(connect, 'Create Server').click();
      await gone(driver, '.mcp-form');
      const linear = (await servers(driver)).find((s) => s.transport.url === 'http://127.0.0.1:9/mcp')!;
      expect(linear.name).toBe('Linear');
      expect(keyring.lookup('local.velk.mcp', `mcp-server::${linear.id}::header::X-Api-Key`)).toBe(HEADER_SECRET);
      expect(configText()).not.toContain(HEADER_SECRET);

      await driver.findElement(By.css('[role="tab"][data-tab-id="configured"]')).click();
      await button(await driver.findElement(By.css(`[data-mcp-server="${linear.id}"]`)), 'Edit').click();
      const header = await driver.wait(until.elementLocated(By.css('.mcp-form input[aria-label="Custom headers value"]')), 10_000);
      expect(await header.getAttribute('placeholder')).toBe('••••8765 — enter to replace');
      expect(await header.getAttribute('value')).toBe('');
      await shot(driver, '64-mcp-form-header-hint');
      expect(await pageHtml(driver)).not.toContain(HEADER_SECRET);
      expect(await pageHtml(driver)).not.toContain(ENV_SECRET);
      // Escape closes the form only.
      await driver.actions().sendKeys(Key.ESCAPE).perform();
      await gone(driver, '.mcp-form');
      expect(await driver.findElements(By.css('.settings-modal'))).toHaveLength(1);

      // A turn of the workspace's session with the server selected starts
      // it, with the secret from the keyring in its environment.
      const workspaceId = decodeURIComponent((await driver.getCurrentUrl()).split('/workspace/')[1] ?? 'default');
      const connection = await invokeFromPage<{ id: string }>(driver, 'provider_connection_create', loopbackConnectionRequest(model.url));
      const binding = await invokeFromPage<{ session: { id: string } }>(driver, 'workspace_get_or_create_session', { workspaceId });
      await invokeFromPage(driver, 'workspace_update_session_mcp', {
        request: { workspaceId, mcpServerIds: [everything.id], disabledMcpServerIds: [] },
      });
      await invokeFromPage(driver, 'assistant_send_message', {
        sessionId: binding.session.id,
        message: 'mcp-call get-env',
        connectionId: connection.id,
        images: [],
      });
      await driver.wait(async () => model.requests.some((r) => r.toolText !== undefined), 60_000, 'the MCP tool never answered');
      expect(model.requests.find((r) => r.toolText !== undefined)!.toolText).toContain(`EVERYTHING_TOKEN\\": \\"${ENV_SECRET}`);

      // Deleting is immediate and takes the secrets with it.
      for (const server of [everything, linear]) {
        await button(await driver.findElement(By.css(`[data-mcp-server="${server.id}"]`)), 'Delete').click();
        await gone(driver, `[data-mcp-server="${server.id}"]`);
      }
      expect(await servers(driver)).toEqual([]);
      expect(keyring.lookup('local.velk.mcp', `mcp-server::${everything.id}::env::EVERYTHING_TOKEN`)).toBeNull();
      expect(keyring.lookup('local.velk.mcp', `mcp-server::${linear.id}::header::X-Api-Key`)).toBeNull();
    } finally {
      await closeApp(driver);
    }
  });
});

describe('OAuth login from the MCP Servers tab', () => {
  it('connects a catalogue entry pointed at a loopback authorization server, then disconnects and deletes it', async () => {
    const oauth = await startOAuthServer();
    const driver = await harness.startApp();
    try {
      await uiReady(driver);
      await openSettingsTab(driver, 'mcp_servers', 'MCP Servers');
      const entry = await driver.wait(until.elementLocated(By.css('[data-mcp-entry="notion"]')), 10_000);
      await button(entry, 'Connect').click();
      const form = await driver.wait(until.elementLocated(By.css('.mcp-form')), 10_000);
      await button(form, 'Advanced settings').click();
      await fill(await form.findElement(By.css('input[placeholder="https://example.com/mcp"]')), oauth.url);
      await button(form, 'Connect with OAuth').click();

      // The browser was sent to the authorization server and came back to
      // the login's loopback callback.
      await driver.wait(until.elementLocated(By.xpath("//strong[text()='OAuth Login Started']")), 20_000);
      await driver.wait(async () => openedLines().some((l) => l.startsWith('landed ')), 20_000, 'the browser step');
      const opened = openedLines();
      expect(opened[0]).toMatch(new RegExp(`^open ${oauth.url.replace(/\/mcp$/, '')}/authorize\\?`));
      expect(opened).toContain('landed 200');
      await shot(driver, '65-mcp-oauth-pending');
      await button(await driver.findElement(By.css('.mcp-form')), 'Finish Connection').click();
      await gone(driver, '.mcp-form');

      const [server] = await servers(driver);
      expect(server).toMatchObject({ name: 'Notion', transport: { type: 'http', url: oauth.url }, auth: { type: 'oauth', connected: true } });
      const account = `mcp-server::${server.id}::oauth-credentials`;
      const stored = keyring.lookup('local.velk.mcp', account);
      expect(stored).toBeTruthy();
      const token = (JSON.parse(stored!) as { access_token?: string }).access_token ?? stored!;
      expect(configText()).not.toContain(token);
      expect(await pageHtml(driver)).not.toContain(token);

      // Saved again without a new login while connected.
      await driver.findElement(By.css('[role="tab"][data-tab-id="configured"]')).click();
      const card = () => driver.findElement(By.css(`[data-mcp-server="${server.id}"]`));
      expect(await (await card()).getText()).toContain('HTTP · OAuth connected');
      await button(await card(), 'Edit').click();
      const edit = await driver.wait(until.elementLocated(By.css('.mcp-form')), 10_000);
      expect(await edit.findElement(By.css('.mcp-status')).getAttribute('textContent')).toBe('Connected');
      await fill(await edit.findElement(By.css('input[placeholder="e.g., Filesystem Tools"]')), 'Notion (loopback)');
      await button(edit, 'Save Changes').click();
      await gone(driver, '.mcp-form');
      expect(openedLines().filter((l) => l.startsWith('open '))).toHaveLength(1);
      await driver.wait(until.elementLocated(By.xpath("//strong[text()='Notion (loopback)']")), 10_000);
      await shot(driver, '66-mcp-oauth-connected');

      // Disconnecting forgets the authorisation and its tokens; the server stays.
      await button(await card(), 'Disconnect').click();
      await driver.wait(
        async () => ((await (await card()).getAttribute('textContent')) ?? '').includes('HTTP · No auth'),
        10_000,
        'the disconnect',
      );
      expect(await (await card()).findElements(By.xpath(".//button[text()='Disconnect']"))).toHaveLength(0);
      expect(keyring.lookup('local.velk.mcp', account)).toBeNull();
      await button(await card(), 'Delete').click();
      await gone(driver, `[data-mcp-server="${server.id}"]`);
      expect(await servers(driver)).toEqual([]);
    } finally {
      await closeApp(driver);
      oauth.stop();
    }
  });
});

const skillFile = (name: string, description: string) =>
  `---\nname: ${name}\ndescription: ${description}\n---\n\n# ${name}\n\nSteps.\n`;

function writeSkill(root: string, name: string, description: string): void {
  mkdirSync(join(root, name), { recursive: true });
  writeFileSync(join(root, name, 'SKILL.md'), skillFile(name, description));
}

const git = (cwd: string, ...args: string[]) =>
  execFileSync('git', ['-c', 'user.name=Test', '-c', 'user.email=test@example.invalid', ...args], {
    cwd,
    env: { ...process.env, HOME: join(harness.home, 'home'), GIT_CONFIG_NOSYSTEM: '1' },
    stdio: 'ignore',
  });

describe('the Skills tab', () => {
  it('adds a local and a git source, refreshes, disables, searches and deletes them', async () => {
    const local = join(harness.home, 'home', 'team-skills');
    writeSkill(local, 'triage', 'Sorts incoming reports');
    writeSkill(local, 'brief', 'Writes a short brief');
    const work = join(harness.home, 'home', 'skills-work');
    const bare = join(harness.home, 'home', 'shared-skills.git');
    writeSkill(work, 'deploy', 'Ships to production');
    git(harness.home, 'init', '-q', '-b', 'main', work);
    git(work, 'add', '.');
    git(work, 'commit', '-q', '-m', 'first skill');
    git(harness.home, 'clone', '-q', '--bare', work, bare);
    git(work, 'remote', 'add', 'origin', bare);

    const driver = await harness.startApp();
    try {
      await uiReady(driver);
      await openSettingsTab(driver, 'skills', 'Skills');
      await driver.wait(async () => (await countOf(driver, By.xpath("//*[text()='Loading skills...']"))) === 0, 20_000);

      // A folder chosen in the directory picker names the source.
      await button(driver, 'Add source').click();
      harness.answerFileDialogs(`${local}/`);
      await driver.findElement(By.css('[aria-label="Choose directory"]')).click();
      const name = await driver.findElement(By.css('input[placeholder="Company skills"]'));
      await driver.wait(async () => (await name.getAttribute('value')) === 'team-skills', 10_000);
      expect(harness.fileDialogsAsked().at(-1)).toMatchObject({ kind: 'open', title: 'Select skill source directory', directory: true });
      await shot(driver, '70-skills-add-local');
      await button(driver, 'Add Source').click();
      const localCard = await driver.wait(until.elementLocated(By.xpath("//li[.//span[text()='team-skills']]")), 20_000);
      expect(await localCard.findElement(By.css('.skills-card__count')).getText()).toBe('2 skills');
      expect(await localCard.findElements(By.xpath(".//button[text()='Refresh']"))).toHaveLength(0);

      // The bare repository, by its path; its name comes from the address.
      await button(driver, 'Add source').click();
      await driver.findElement(By.css('[role="radio"][aria-checked="false"]')).click();
      await driver.findElement(By.css('input[placeholder="https://github.com/acme/skills.git"]')).sendKeys(bare);
      expect(await driver.findElement(By.css('input[placeholder="Company skills"]')).getAttribute('value')).toBe('shared-skills');
      await driver.findElement(By.css('input[placeholder="main, tag, or commit"]')).sendKeys('main');
      await button(driver, 'Add Source').click();
      const gitCard = await driver.wait(until.elementLocated(By.xpath("//li[.//span[text()='shared-skills']]")), 60_000);
      await driver.wait(async () => (await gitCard.findElement(By.css('.skills-card__count')).getText()) === '1 skill', 10_000);
      expect(await gitCard.findElement(By.css('.skills-card__location')).getText()).toBe(bare);
      expect(await gitCard.getText()).toContain('Ref: main');
      await shot(driver, '71-skills-sources');

      // A new commit in the repository arrives with Refresh.
      writeSkill(work, 'rollback', 'Undoes a deploy');
      git(work, 'add', '.');
      git(work, 'commit', '-q', '-m', 'second skill');
      git(work, 'push', '-q', 'origin', 'main');
      // The card may lie at the list's clipped edge; the driver does not
      // scroll a nested list by itself.
      await driver.executeScript('arguments[0].scrollIntoView({ block: "center" })', gitCard);
      await button(gitCard, 'Refresh').click();
      await driver.wait(
        async () => (await driver.findElement(By.xpath("//li[.//span[text()='shared-skills']]//span[@class='skills-card__count']")).getText()) === '2 skills',
        60_000,
        'the refreshed skills',
      );

      // Disabled, the source says so; enabled again it is back.
      const cardOf = (label: string) => driver.findElement(By.xpath(`//li[.//span[text()='${label}']]`));
      await button(await cardOf('team-skills'), 'Disable').click();
      await driver.wait(async () => (await (await cardOf('team-skills')).getText()).includes('Source is disabled.'), 10_000);
      await button(await cardOf('team-skills'), 'Enable').click();
      await driver.wait(async () => !(await (await cardOf('team-skills')).getText()).includes('Source is disabled.'), 10_000);

      // The search crosses the sources.
      await driver.findElement(By.css('input[aria-label="Search skills"]')).sendKeys('deploy');
      await driver.wait(async () => (await countOf(driver, By.css('[data-skill-source]'))) === 1, 10_000);
      expect(await driver.findElement(By.css('.skills-sources__total')).getText()).toMatch(/^2 of \d+ skills$/);
      const shown = (await driver.findElements(By.css('.skills-item strong'))).map((e) => e.getText());
      expect(await Promise.all(shown)).toEqual(['deploy', 'rollback']);
      await shot(driver, '72-skills-search');
      await fill(await driver.findElement(By.css('input[aria-label="Search skills"]')), ' ');

      // Deleting is immediate.
      for (const label of ['team-skills', 'shared-skills']) {
        await button(await cardOf(label), 'Delete').click();
        await driver.wait(async () => (await countOf(driver, By.xpath(`//li[.//span[text()='${label}']]`))) === 0, 20_000);
      }
      const left = await invokeFromPage<{ id: string; name: string }[]>(driver, 'skill_sources_list');
      expect(left.map((s) => s.name)).not.toContain('team-skills');
      expect(left.map((s) => s.name)).not.toContain('shared-skills');

      // Both tabs in the dark theme, in a small window.
      const size = await driver.manage().window().getRect();
      await driver.manage().window().setRect({ width: 900, height: 600 });
      await driver.findElement(By.css('[data-settings-tab="appearance"]')).click();
      await driver.findElement(By.css('[data-theme-choice="dark"]')).click();
      await driver.findElement(By.css('[data-settings-tab="skills"]')).click();
      await button(driver, 'Add source').click();
      await driver.wait(until.elementLocated(By.css('[data-skill-source]')), 10_000);
      await shot(driver, '73-skills-dark-900');
      await driver.findElement(By.css('[data-settings-tab="mcp_servers"]')).click();
      await driver.wait(until.elementLocated(By.css('[data-mcp-entry]')), 10_000);
      await shot(driver, '74-mcp-dark-900');
      await button(driver, 'Add Custom').click();
      await driver.wait(until.elementLocated(By.css('.mcp-form')), 10_000);
      await shot(driver, '75-mcp-form-dark-900');
      await driver.actions().sendKeys(Key.ESCAPE).perform();
      await driver.findElement(By.css('[data-settings-tab="appearance"]')).click();
      await driver.findElement(By.css('[data-theme-choice="light"]')).click();
      await driver.manage().window().setRect({ width: size.width, height: size.height });
    } finally {
      await closeApp(driver);
    }
  });
});

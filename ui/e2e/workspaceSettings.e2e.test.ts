// The workspace settings dialog in the real window: the title and the
// schedule saved behind the unsaved-changes guard, an agent created, edited
// and removed, the manager moved to another connection that then answers,
// and a partial save that is finished without a second agent. Every save is
// read back from the workspace's config.json in the test's home.
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { By, Key, until, type WebDriver, type WebElement } from 'selenium-webdriver';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';

import { type FakeModelServer, startFakeModelServer } from './chatModelServer';
import { closeApp, countOf, type Harness, invokeFromPage, loopbackConnectionRequest, shot, startHarness, uiReady } from './harness';
import { type PrivateKeyring, startPrivateKeyring } from './privateKeyring';

interface AgentRecord {
  id: string;
  name: string;
  description: string;
  enabled: boolean;
  selectedSkills: unknown[];
  selectedMcpServers: { id: string; disabled?: boolean }[];
  providerConnectionIds: string[];
  execution: {
    sandbox: { network: string; sessionBus: string };
    filesystem: { extraPaths: { path: string; access: string }[] };
    shell: { mode: string; allowedCommandPrefixes: string[]; blockedCommandPrefixes: string[] };
    web: { enabled: boolean };
  };
}

interface WorkspaceConfigFile {
  title: string;
  defaultAgentId: string;
  schedule?: { enabled: boolean; paused: boolean; kind?: { type: string; expression?: string; timezone?: string } };
  agents: AgentRecord[];
}

const MCP_ID = 'e2e-files';

let keyring: PrivateKeyring;
let model: FakeModelServer;
let harness: Harness;
let driver: WebDriver;
let workspaceId = '';
let rootPath = '';
const connection = { a: '', b: '' };

const readConfig = (): WorkspaceConfigFile => JSON.parse(readFileSync(join(rootPath, '.velk', 'config.json'), 'utf8'));
const agentNamed = (name: string) => readConfig().agents.filter((a) => a.name === name);

const dialog = () => driver.findElement(By.css('.ws-settings-modal'));
const closeButton = () => driver.findElement(By.css('.ws-settings-modal button[aria-label="Close settings"]'));
// Asked of the page itself: element handles of a dialog that is closing may go
// stale while WebDriver builds them.
const dialogOpen = async () =>
  Boolean(await driver.executeScript("return document.querySelector('.ws-settings-modal') !== null"));

// The fleet's settings action for this workspace opens the dialog on General.
async function openSettings(): Promise<void> {
  await driver.executeScript(
    "window.dispatchEvent(new CustomEvent('velk-workspace-ui-command', { detail: { action: 'settings', workspaceId: arguments[0] } }))",
    workspaceId,
  );
  await driver.wait(until.elementLocated(By.css('.ws-settings-modal [data-section="general"]')), 15_000);
}

async function section(label: string): Promise<WebElement> {
  const nav = await dialog().then((d) => d.findElement(By.css('nav[aria-label="Settings sections"]')));
  const button = await nav.findElement(By.xpath(`.//button[.//span[text()=${JSON.stringify(label)}]]`));
  await button.click();
  // The section shown is the clicked one once its button is current: until
  // then the panel not hidden may still be the one shown before.
  await driver.wait(async () => (await button.getAttribute('aria-current')) === 'page', 10_000, `${label} was not selected`);
  const panel = await driver.wait(until.elementLocated(By.css('.ws-settings-panel:not([hidden])')), 10_000);
  // The agent editor is ready once it no longer says it is loading.
  await driver.wait(async () => !(await panel.getText()).startsWith('Loading…'), 15_000, 'the section kept loading');
  return panel;
}

const navDirty = async (label: string) =>
  (await driver.findElements(
    By.xpath(`//nav[@aria-label="Settings sections"]//button[.//span[text()=${JSON.stringify(label)}]]//*[@title="Unsaved changes"]`),
  )).length > 0;

async function fill(field: WebElement, text: string): Promise<void> {
  await field.clear();
  await field.sendKeys(text);
}

const fieldNamed = (panel: WebElement, label: string) =>
  panel.findElement(By.xpath(`.//label[starts-with(normalize-space(.), ${JSON.stringify(label)})]//*[self::input or self::textarea]`));

async function addConnection(panel: WebElement, id: string): Promise<void> {
  const select = await panel.findElement(By.css('select[aria-label="Provider connection to add"]'));
  await select.findElement(By.css(`option[value="${id}"]`)).click();
  await select.findElement(By.xpath('ancestor::div[contains(@class,"ws-inline")][1]//button[text()="Add"]')).click();
}

async function clickSave(): Promise<void> {
  await (await dialog()).findElement(By.xpath(".//button[text()='Save']")).click();
}

async function saveAndClose(): Promise<void> {
  await clickSave();
  await driver.wait(async () => !(await dialogOpen()), 20_000, 'the dialog did not close after Save');
}

const footerError = async () =>
  (await driver.executeScript("return document.querySelector('.ws-settings-footer__error')?.textContent ?? ''")) as string;

const transcriptText = () =>
  driver.executeScript("return document.querySelector('.chat-transcript')?.textContent ?? ''") as Promise<string>;

beforeAll(async () => {
  keyring = await startPrivateKeyring();
  model = await startFakeModelServer();
  harness = await startHarness({ DBUS_SESSION_BUS_ADDRESS: keyring.address });
  // An MCP server of the global configuration, there before the first start;
  // it is only offered to agents here, never started.
  writeFileSync(
    join(harness.velkHome, 'config.json'),
    JSON.stringify({
      mcpServers: [
        {
          id: MCP_ID,
          name: 'E2E files',
          enabled: true,
          transport: { type: 'stdio', command: '/bin/true', args: [] },
          auth: { type: 'none' },
          created_at: '2026-01-01T00:00:00Z',
          updated_at: '2026-01-01T00:00:00Z',
        },
      ],
    }),
  );
  const skill = join(harness.home, 'skills', 'report-writer');
  mkdirSync(skill, { recursive: true });
  writeFileSync(join(skill, 'SKILL.md'), '---\nname: Report writer\ndescription: Writes short reports.\n---\n\nWrite reports.\n');

  driver = await harness.startApp();
  await uiReady(driver);
  await driver.wait(until.urlMatches(/\/workspace\/[^/]+$/), 15_000);
  workspaceId = decodeURIComponent((await driver.getCurrentUrl()).split('/workspace/')[1]);
  rootPath = (await invokeFromPage<{ rootPath: string }>(driver, 'workspace_get_snapshot', { workspaceId, options: null })).rootPath;
  // Two connections on the one loopback endpoint, told apart by their path.
  const origin = model.url.replace(/\/v1$/, '');
  connection.a = (await invokeFromPage<{ id: string }>(driver, 'provider_connection_create', loopbackConnectionRequest(`${origin}/a/v1`, 'Loopback A'))).id;
  connection.b = (await invokeFromPage<{ id: string }>(driver, 'provider_connection_create', loopbackConnectionRequest(`${origin}/b/v1`, 'Loopback B'))).id;
  await invokeFromPage(driver, 'workspace_set_provider', { workspaceId, providerConnectionId: connection.a });
  await invokeFromPage(driver, 'skill_source_add', { request: { name: 'Local skills', kind: 'local', path: join(harness.home, 'skills') } });
});

afterAll(async () => {
  if (driver) await closeApp(driver);
  harness?.stop();
  await model?.close();
  keyring?.stop();
});

describe('workspace settings in the window', () => {
  it('saves the title and a previewed cron schedule, behind the unsaved-changes guard', async () => {
    await openSettings();
    await shot(driver, '70-workspace-settings-general');
    const general = await section('General');
    await fill(await fieldNamed(general, 'Title'), 'Nightly reports');

    const schedule = await section('Schedule');
    await schedule.findElement(By.xpath(".//label[contains(.,'Run on a recurring schedule')]")).click();
    await schedule.findElement(By.xpath(".//button[@role='tab' and text()='Cron']")).click();
    await schedule.findElement(By.xpath(".//button[text()='Weekdays 9am']")).click();
    await fill(await schedule.findElement(By.css('input[placeholder="America/New_York"]')), 'Mars/Olympus');
    await driver.wait(
      async () => (await schedule.getText()).includes('Unknown IANA timezone'),
      15_000,
      'the preview did not refuse the unknown zone',
    );
    await fill(await schedule.findElement(By.css('input[placeholder="America/New_York"]')), 'Europe/Berlin');
    await driver.wait(
      async () => (await schedule.findElements(By.css('ul[aria-label="Next runs"] li'))).length === 3,
      15_000,
      'the preview never showed three runs',
    );
    expect(await schedule.getText()).not.toContain('Unknown IANA timezone');
    await shot(driver, '71-workspace-settings-schedule');
    expect(await navDirty('General')).toBe(true);
    expect(await navDirty('Schedule')).toBe(true);

    // Closing asks; refusing keeps the dialog and its edits.
    await closeButton().click();
    await driver.wait(until.alertIsPresent(), 5_000);
    const alert = await driver.switchTo().alert();
    expect(await alert.getText()).toBe('You have unsaved changes. Close without saving?');
    await alert.dismiss();
    expect(await dialogOpen()).toBe(true);
    expect(readConfig().title).not.toBe('Nightly reports');

    await saveAndClose();
    const saved = readConfig();
    expect(saved.title).toBe('Nightly reports');
    expect(saved.schedule).toMatchObject({
      enabled: true,
      paused: false,
      kind: { type: 'cron', expression: '0 9 * * MON-FRI', timezone: 'Europe/Berlin' },
    });
    // The page follows: its header shows the new title.
    await driver.wait(
      async () =>
        String(await driver.executeScript("return document.querySelector('.workspace-page')?.textContent ?? ''")).includes(
          'Nightly reports',
        ),
      15_000,
      'the page kept the old title',
    );
  });

  it('creates, edits and removes a sub-agent', async () => {
    await openSettings();
    let panel = await section('+ Add agent');
    const home = readConfig().agents.find((a) => a.id === readConfig().defaultAgentId)!;
    expect(home).toBeTruthy();
    await fill(await fieldNamed(panel, 'Name'), 'Scout');
    await fill(await fieldNamed(panel, 'Description'), 'Looks things up.');
    await addConnection(panel, connection.b);
    await panel.findElement(By.xpath(".//label[contains(.,'E2E files')]/input")).click();
    await panel.findElement(By.xpath(".//label[.//span[text()='Report writer']]/input")).click();
    await shot(driver, '72-workspace-settings-new-agent');
    await saveAndClose();

    let [scout] = agentNamed('Scout');
    expect(agentNamed('Scout')).toHaveLength(1);
    expect(scout).toMatchObject({ description: 'Looks things up.', enabled: true, providerConnectionIds: [connection.b] });
    expect(scout.selectedMcpServers.map((s) => s.id)).toEqual([MCP_ID]);
    expect(scout.selectedSkills).toHaveLength(1);
    // A new agent starts from the backend's defaults: the home read-only.
    expect(scout.execution.filesystem.extraPaths).toEqual([
      expect.objectContaining({ path: join(harness.home, 'home'), access: 'read_only' }),
    ]);

    await openSettings();
    panel = await section('Scout');
    await addConnection(panel, connection.a);
    await panel.findElement(By.xpath(".//label[contains(.,'E2E files')]/input")).click();
    await panel.findElement(By.xpath(".//label[.//span[text()='Report writer']]/input")).click();
    await panel.findElement(By.css('select[id$="-shell"] option[value="restricted"]')).click();
    const allowed = await panel.findElement(By.css('input[placeholder="git status"]'));
    await allowed.sendKeys('git log', Key.ENTER);
    await panel.findElement(By.xpath(".//button[@aria-label='Remove grant for " + join(harness.home, 'home') + "']")).click();
    const grant = await panel.findElement(By.css('input[placeholder="/home/user/project"]'));
    await grant.sendKeys('/srv/shared', Key.ENTER);
    await panel.findElement(By.xpath(".//label[contains(.,'Web access')]")).click();
    await shot(driver, '73-workspace-settings-agent-edit');
    await saveAndClose();

    [scout] = agentNamed('Scout');
    expect(scout.providerConnectionIds).toEqual([connection.b, connection.a]);
    expect(scout.selectedMcpServers.filter((s) => !s.disabled).map((s) => s.id)).toEqual([]);
    expect(scout.selectedSkills).toHaveLength(0);
    expect(scout.execution.shell.mode).toBe('restricted');
    expect(scout.execution.shell.allowedCommandPrefixes).toContain('git log');
    expect(scout.execution.filesystem.extraPaths).toEqual([{ path: '/srv/shared', access: 'read_only' }]);
    expect(scout.execution.web.enabled).toBe(true);
    expect(scout.execution.sandbox.network).toBe('enabled');

    await openSettings();
    panel = await section('Scout');
    await panel.findElement(By.xpath(".//button[text()='Delete agent']")).click();
    await driver.wait(until.alertIsPresent(), 5_000);
    const alert = await driver.switchTo().alert();
    expect(await alert.getText()).toBe('Delete agent "Scout"? This cannot be undone.');
    await alert.accept();
    await driver.wait(until.elementLocated(By.css('.ws-settings-panel:not([hidden])[data-section="general"]')), 15_000);
    expect(agentNamed('Scout')).toHaveLength(0);
    // Nothing is left unsaved: closing asks nothing.
    await driver.actions().sendKeys(Key.ESCAPE).perform();
    await driver.wait(async () => !(await dialogOpen()), 10_000, 'the dialog did not close');
  });

  it('moves the manager to the other connection, and the next message goes there', async () => {
    await openSettings();
    const panel = await section('Main');
    // WebDriver reads only text that is shown, and the dialog fades in.
    const heading = await panel.findElement(By.css('h3'));
    await driver.wait(async () => (await heading.getText()) === 'Main agent', 10_000, 'the Main section has no heading');
    await addConnection(panel, connection.b);
    await panel.findElement(By.css('button[aria-label="Remove Loopback A"]')).click();
    await saveAndClose();
    const manager = readConfig().agents.find((a) => a.id === readConfig().defaultAgentId)!;
    expect(manager.providerConnectionIds).toEqual([connection.b]);

    model.requests.length = 0;
    const field = await driver.wait(until.elementLocated(By.css('textarea[aria-label="Message"]')), 10_000);
    await field.sendKeys('hello', Key.ENTER);
    await driver.wait(async () => (await transcriptText()).includes('thanks for saying hello.'), 30_000, 'no answer came');
    expect(model.requests.map((r) => r.path)).toEqual(['/b/v1/chat/completions']);
  });

  it('keeps what a failed save sent, and a second save creates no second agent', async () => {
    // A sub-agent that goes away behind the dialog's back makes its section fail.
    const doomed = await invokeFromPage<{ id: string }>(driver, 'workspace_create_agent', {
      request: { workspaceId, name: 'Doomed', providerConnectionIds: [connection.a] },
    });
    await openSettings();
    await fill(await fieldNamed(await section('General'), 'Title'), 'Partly saved');
    let panel = await section('+ Add agent');
    await fill(await fieldNamed(panel, 'Name'), 'Twin');
    await addConnection(panel, connection.a);
    panel = await section('Doomed');
    await fill(await fieldNamed(panel, 'Name'), 'Doomed again');
    await invokeFromPage(driver, 'workspace_delete_agent', { workspaceId, agentId: doomed.id });

    await clickSave();
    await driver.wait(async () => (await footerError()) !== '', 20_000, 'the save did not fail');
    expect(await footerError()).toBe(`Failed to update workspace agent: Workspace agent not found: ${doomed.id}`);
    expect(await driver.findElement(By.css('.ws-settings-panel:not([hidden])')).getAttribute('data-section')).toBe(`agent:${doomed.id}`);
    await shot(driver, '74-workspace-settings-partial-save');
    expect(readConfig().title).toBe('Partly saved');
    expect(agentNamed('Twin')).toHaveLength(1);
    expect(await navDirty('Doomed')).toBe(true);

    // Edited again and saved again: the agent made by the first Save changes.
    panel = await section('+ Add agent');
    await fill(await fieldNamed(panel, 'Description'), 'The only one.');
    await clickSave();
    await driver.wait(async () => agentNamed('Twin')[0]?.description === 'The only one.', 20_000, 'the second save did not reach the agent');
    expect(agentNamed('Twin')).toHaveLength(1);
    expect(await dialogOpen()).toBe(true);

    await closeButton().click();
    await driver.wait(until.alertIsPresent(), 5_000);
    await (await driver.switchTo().alert()).accept();
    await driver.wait(async () => !(await dialogOpen()), 10_000, 'the dialog did not close');
  });

  it('fits a small window in both themes, and its interval list works by keyboard', async () => {
    await driver.manage().window().setRect({ width: 900, height: 600 });
    for (const theme of ['light', 'dark']) {
      await driver.executeScript('document.documentElement.dataset.theme = arguments[0]', theme);
      await openSettings();
      await shot(driver, `75-workspace-settings-small-${theme}`);
      await section('Main');
      await shot(driver, `76-workspace-settings-main-agent-${theme}`);
      const schedule = await section('Schedule');
      await schedule.findElement(By.xpath(".//button[@role='tab' and text()='Interval']")).click();
      const trigger = await schedule.findElement(By.css('button[aria-haspopup="listbox"]'));
      expect(await trigger.getText()).toBe('30 minutes');
      await trigger.sendKeys(Key.ARROW_DOWN);
      await driver.wait(until.elementLocated(By.css('[role="listbox"]')), 5_000);
      await trigger.sendKeys(Key.ARROW_DOWN);
      expect(await trigger.getText()).toBe('1 hour');
      await shot(driver, `77-workspace-settings-interval-list-${theme}`);
      // Escape closes the list, not the dialog.
      await trigger.sendKeys(Key.ESCAPE);
      await driver.wait(async () => (await countOf(driver, By.css('[role="listbox"]'))) === 0, 5_000);
      expect(await dialogOpen()).toBe(true);
      await closeButton().click();
      await driver.wait(until.alertIsPresent(), 5_000);
      await (await driver.switchTo().alert()).accept();
      await driver.wait(async () => !(await dialogOpen()), 10_000, 'the dialog did not close');
    }
    expect(readConfig().schedule?.kind?.type).toBe('cron');
  });
});

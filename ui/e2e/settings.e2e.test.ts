// The settings dialog in the real window: provider connections against a
// loopback model endpoint with their keys in a private keyring, and the
// Applications and Appearance tabs.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';

import { By, Key, until, type WebDriver, type WebElement } from 'selenium-webdriver';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';

import { type FakeModelServer, startFakeModelServer } from './fakeModelServer';
import { closeApp, countOf, type Harness, invokeFromPage, shot, startHarness, uiReady } from './harness';
import { type PrivateKeyring, startPrivateKeyring } from './privateKeyring';

const KEY = 'sk-e2e-velk-secret-7890';

let keyring: PrivateKeyring;
let server: FakeModelServer;
let harness: Harness;

interface Connection {
  id: string;
  name: string;
}

const banner = (driver: WebDriver, role: 'status' | 'alert') =>
  driver.wait(until.elementLocated(By.css(`.provider-settings [role="${role}"]`)), 20_000);

const row = (driver: WebDriver, id: string) => driver.findElement(By.css(`[data-connection-id="${id}"]`));

async function rowButton(driver: WebDriver, id: string, label: string): Promise<WebElement> {
  return (await row(driver, id)).findElement(By.xpath(`.//button[text()='${label}']`));
}

// Accepts the browser's confirmation the delete button raises.
async function deleteRow(driver: WebDriver, id: string): Promise<void> {
  await (await rowButton(driver, id, 'Delete')).click();
  await driver.wait(until.alertIsPresent(), 5_000);
  const alert = await driver.switchTo().alert();
  expect(await alert.getText()).toMatch(/^Delete provider connection ".+"\?$/);
  await alert.accept();
}

// Typed over what the field holds, as a user would: WebDriver's clear()
// empties the element without an input event, so React may render the
// prefilled value back before the first key and the text lands behind it.
async function fill(field: WebElement, text: string): Promise<void> {
  await field.sendKeys(Key.chord(Key.CONTROL, 'a'), Key.BACK_SPACE);
  await field.sendKeys(text);
  expect(await field.getAttribute('value')).toBe(text);
}

async function addFromCard(driver: WebDriver, card: string, fields: (form: WebElement) => Promise<void>) {
  await driver.findElement(By.xpath("//button[text()='+ Add Connection']")).click();
  await driver.wait(until.elementLocated(By.css(`[data-provider-card="${card}"]`)), 10_000).click();
  const form = await driver.wait(until.elementLocated(By.css('.provider-form')), 10_000);
  await fields(form);
  await form.findElement(By.xpath(".//button[@type='submit']")).click();
  // The dialog re-renders as it closes: an element gone stale is read again.
  await driver.wait(async () => {
    try {
      return (await driver.findElements(By.css('.provider-form'))).length === 0;
    } catch {
      return false;
    }
  }, 20_000);
  expect(await (await banner(driver, 'status')).getText()).toBe('Connection created.');
}

const connections = (driver: WebDriver) => invokeFromPage<Connection[]>(driver, 'provider_connection_list');

beforeAll(async () => {
  keyring = await startPrivateKeyring();
  server = await startFakeModelServer({ models: ['fake-model', 'fake-model-large'] });
  harness = await startHarness({ DBUS_SESSION_BUS_ADDRESS: keyring.address });
});

afterAll(async () => {
  harness?.stop();
  await server?.close();
  keyring?.stop();
});

describe('the settings dialog', () => {
  it('adds, tests, refuses to delete while in use, and deletes a provider connection', async () => {
    const driver = await harness.startApp();
    try {
      await uiReady(driver);
      await driver.wait(until.urlMatches(/\/workspace\/[^/]+$/), 15_000);
      const workspaceId = decodeURIComponent((await driver.getCurrentUrl()).split('/workspace/')[1]);

      await driver.findElement(By.css('[aria-label="Open settings"]')).click();
      await driver.wait(until.elementLocated(By.xpath("//*[text()='Assistant Provider Connections']")), 10_000);
      await driver.wait(until.elementLocated(By.xpath("//*[starts-with(text(),'No provider connections yet')]")), 10_000);
      await shot(driver, '30-settings-provider-empty');

      // The chooser, then the custom OpenAI-compatible form against the
      // loopback endpoint; its models come from the endpoint itself.
      await driver.findElement(By.xpath("//button[text()='+ Add Connection']")).click();
      await driver.wait(until.elementLocated(By.css('.provider-chooser')), 10_000);
      await shot(driver, '31-provider-chooser');
      await driver.findElement(By.css('.provider-chooser [title="Close"]')).click();
      await addFromCard(driver, 'custom-openai', async (form) => {
        await fill(form.findElement(By.css('input[placeholder="e.g. Personal OpenAI"]')), 'Loopback model');
        await form.findElement(By.css('input[type="password"]')).sendKeys(KEY);
        await fill(form.findElement(By.css('input[placeholder="https://api.openai.com/v1"]')), server.baseUrl);
        await form.findElement(By.xpath(".//button[text()='Load models']")).click();
        const select = await driver.wait(until.elementLocated(By.css('.provider-form select')), 20_000);
        await select.findElement(By.css('option[value="fake-model"]')).click();
        await shot(driver, '32-provider-form-filled');
      });
      const [loopback] = await connections(driver);
      expect(loopback.name).toBe('Loopback model');
      await shot(driver, '33-provider-created');

      // The key went to the keyring, and only there: neither the page nor
      // the configuration file holds it.
      expect(keyring.lookup('local.velk.providers', `provider-connection::${loopback.id}`)).toBe(KEY);
      expect(readFileSync(join(harness.velkHome, 'config.json'), 'utf8')).not.toContain(KEY);
      expect(await driver.executeScript('return document.documentElement.outerHTML')).not.toContain(KEY);
      const probe = server.requests.find((r) => r.method === 'GET' && r.path === '/v1/models');
      expect(probe?.authorization).toBe(`Bearer ${KEY}`);

      server.requests.length = 0;
      await (await rowButton(driver, loopback.id, 'Test')).click();
      expect(await (await banner(driver, 'status')).getText()).toBe('Connection test succeeded.');
      expect(server.requests.map((r) => `${r.method} ${r.path} ${r.authorization}`)).toContain(
        `GET /v1/models Bearer ${KEY}`,
      );
      await shot(driver, '34-provider-test-succeeded');

      // Editing shows the key's last characters only, in a password field.
      await row(driver, loopback.id).then((r) => r.click());
      const key = await driver.wait(until.elementLocated(By.css('.provider-form input[type="password"]')), 10_000);
      await driver.wait(async () => (await key.getAttribute('placeholder')) === '••••7890 — leave blank to keep', 10_000);
      expect(await key.getAttribute('value')).toBe('');
      await shot(driver, '35-provider-edit');
      await driver.findElement(By.xpath("//form//button[text()='Cancel']")).click();

      // The new connection answers in the chat.
      await driver.actions().sendKeys(Key.ESCAPE).perform();
      await driver.wait(async () => (await countOf(driver, By.css('.settings-modal'))) === 0, 5_000);
      server.requests.length = 0;
      const message = await driver.wait(until.elementLocated(By.css('textarea[aria-label="Message"]')), 10_000);
      await message.sendKeys('hello');
      await message.sendKeys(Key.ENTER);
      const transcript = () =>
        driver.executeScript("return document.querySelector('.chat-transcript')?.textContent ?? ''") as Promise<string>;
      await driver.wait(async () => (await transcript()).includes('Hello from the fake model.'), 30_000, 'the answer');
      const completion = server.requests.find((r) => r.method === 'POST' && r.path === '/v1/chat/completions');
      expect(completion?.authorization).toBe(`Bearer ${KEY}`);
      await shot(driver, '35b-provider-answers-in-chat');
      await driver.findElement(By.css('[aria-label="Open settings"]')).click();
      await driver.wait(until.elementLocated(By.xpath("//*[text()='Assistant Provider Connections']")), 10_000);

      // While the workspace's agent uses it, it stays.
      await invokeFromPage(driver, 'workspace_set_provider', { workspaceId, providerConnectionId: loopback.id });
      await deleteRow(driver, loopback.id);
      expect(await (await banner(driver, 'alert')).getText()).toBe(
        'Cannot delete provider connection while used by 1 agent(s)',
      );
      await shot(driver, '36-provider-delete-refused');

      // A second, keyless connection on the same endpoint takes its place.
      await addFromCard(driver, 'vllm', async (form) => {
        await fill(form.findElement(By.css('input[placeholder="e.g. Personal OpenAI"]')), 'Second model');
        await fill(form.findElement(By.css('input[placeholder="http://localhost:8000/v1"]')), server.baseUrl);
        await fill(form.findElement(By.css('input[aria-label="Model ID"]')), 'fake-model-large');
      });
      // The banner read above may still be the first creation's: the list
      // is what says the second one is stored.
      const second = await driver.wait<Connection>(
        async () => (await connections(driver)).find((c) => c.name === 'Second model') ?? false,
        20_000,
        'the second connection was never listed',
      );
      await invokeFromPage(driver, 'workspace_set_provider', { workspaceId, providerConnectionId: second.id });

      await deleteRow(driver, loopback.id);
      expect(await (await banner(driver, 'status')).getText()).toBe('Connection deleted.');
      await driver.wait(async () => (await countOf(driver, By.css(`[data-connection-id="${loopback.id}"]`))) === 0, 10_000);
      expect((await connections(driver)).map((c) => c.name)).toEqual(['Second model']);
      expect(keyring.lookup('local.velk.providers', `provider-connection::${loopback.id}`)).toBeNull();
      await shot(driver, '37-provider-deleted');

      await driver.actions().sendKeys(Key.ESCAPE).perform();
      await driver.wait(async () => (await countOf(driver, By.css('.settings-modal'))) === 0, 5_000);
      // The composer's picker offers only what is left.
      const pickerOptions = () =>
        driver.executeScript(
          "return [...document.querySelectorAll('select[aria-label=\"Provider connection\"] option')].map((o) => o.textContent)",
        ) as Promise<string[]>;
      await driver.wait(async () => {
        const options = await pickerOptions();
        return options.length > 0 && options.every((o) => !o.includes('Loopback model'));
      }, 10_000, 'the deleted connection leaves the picker');
      expect((await pickerOptions()).some((o) => o.includes('Second model'))).toBe(true);
    } finally {
      await closeApp(driver);
    }
  });

  it('shows Applications and Appearance, and only icons in a narrow window', async () => {
    const driver = await harness.startApp();
    try {
      await uiReady(driver);
      await driver.findElement(By.css('[aria-label="Open settings"]')).click();
      await driver.wait(until.elementLocated(By.css('[data-settings-tab="applications"]')), 10_000).click();
      const editor = await driver.wait(until.elementLocated(By.css('#settings-editor')), 30_000);
      expect(await editor.getAttribute('value')).toBe('system');
      await editor.findElement(By.css('option[value="custom"]')).click();
      const command = await driver.wait(until.elementLocated(By.css('input[placeholder="e.g. code --goto {path}"]')), 5_000);
      await command.sendKeys('code --goto {path}');
      await driver.wait(
        async () =>
          (await invokeFromPage<{ editorCustomCommand: string | null }>(driver, 'get_system_apps_settings'))
            .editorCustomCommand === 'code --goto {path}',
        10_000,
      );
      expect(await invokeFromPage(driver, 'get_system_apps_settings')).toEqual({
        editor: 'custom',
        editorCustomCommand: 'code --goto {path}',
        terminal: null,
        terminalCustomCommand: null,
      });
      await shot(driver, '40-settings-applications');

      await driver.findElement(By.css('[data-settings-tab="appearance"]')).click();
      await driver.findElement(By.css('[data-theme-choice="dark"]')).click();
      expect(await driver.executeScript('return document.documentElement.dataset.theme')).toBe('dark');
      await shot(driver, '41-settings-appearance-dark');
      await driver.findElement(By.css('[data-settings-tab="provider"]')).click();
      await shot(driver, '42-settings-provider-dark');

      const size = await driver.manage().window().getRect();
      await driver.manage().window().setRect({ width: 500, height: 800 });
      await driver.wait(async () => (await driver.executeScript('return window.innerWidth')) as number < 600, 5_000);
      const label = await driver.findElement(By.css('.settings-sidebar__label'));
      expect(await label.isDisplayed()).toBe(false);
      const sidebar = await driver.findElement(By.css('.settings-sidebar')).getRect();
      expect(sidebar.width).toBe(60);
      await shot(driver, '43-settings-narrow');
      await driver.manage().window().setRect({ width: size.width, height: size.height });
      await driver.findElement(By.css('[data-settings-tab="appearance"]')).click();
      await driver.findElement(By.css('[data-theme-choice="light"]')).click();
    } finally {
      await closeApp(driver);
    }
  });
});

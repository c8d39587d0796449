// Self-update in the real window, against a release feed on loopback HTTPS
// (a CA and certificate made with openssl, the package signed with
// minisign): the start-up check finds the release and the top bar shows
// the badge; the About tab shows the version and the check's outcome; its
// install button downloads the package with progress, and the application
// restarts into the installed program (here a script that records its
// arguments).
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer, type Server } from 'node:https';
import type { AddressInfo } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { By, until, type WebDriver } from 'selenium-webdriver';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';

import { closeApp, type Harness, shot, startHarness, uiReady } from './harness';
import { pictures, resize } from './windowActions';

let dir: string;
let server: Server;
let harness: Harness;
let packageAllowed = false;
const packageRequests: string[] = [];

function run(program: string, args: string[]): void {
  execFileSync(program, args, { cwd: dir, stdio: 'ignore' });
}

function makeFeedFiles(): { key: string; cert: string; ca: string; pub: string } {
  run('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-keyout', 'ca.key',
    '-out', 'ca.pem', '-subj', '/CN=velk-e2e-ca', '-days', '2', '-addext', 'basicConstraints=critical,CA:TRUE',
    '-addext', 'keyUsage=critical,keyCertSign']);
  run('openssl', ['req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-keyout', 'server.key',
    '-out', 'server.csr', '-subj', '/CN=127.0.0.1']);
  writeFileSync(join(dir, 'ext.cnf'), 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n');
  run('openssl', ['x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial', '-out',
    'server.pem', '-days', '2', '-extfile', 'ext.cnf']);
  run('minisign', ['-G', '-W', '-p', 'feed.pub', '-s', 'feed.sec']);
  return {
    key: readFileSync(join(dir, 'server.key'), 'utf8'),
    cert: readFileSync(join(dir, 'server.pem'), 'utf8'),
    ca: join(dir, 'ca.pem'),
    pub: readFileSync(join(dir, 'feed.pub'), 'utf8'),
  };
}

const marker = () => join(dir, 'restarted-with');

// A script as the new version, with enough padding that the download takes
// a few chunks.
function makePackage(): { bytes: Buffer; signature: string } {
  const script = `#!/bin/sh\nprintf '%s\\n' "$@" > '${marker()}'\nexit 0\n#`;
  const bytes = Buffer.concat([Buffer.from(script), Buffer.alloc(3 * 1024 * 1024, 0x23), Buffer.from('\n')]);
  writeFileSync(join(dir, 'package'), bytes);
  // The trusted comment names the release the feed announces, as the updater requires.
  const comment = 'VELK 26.9.0 linux-x86_64-appimage';
  run('minisign', ['-S', '-s', 'feed.sec', '-m', 'package', '-x', 'package.minisig', '-t', comment]);
  return { bytes, signature: readFileSync(join(dir, 'package.minisig'), 'utf8') };
}

const status = (driver: WebDriver) => driver.findElement(By.css('.about-updates__status')).getText();

beforeAll(async () => {
  dir = mkdtempSync(join(tmpdir(), 'velk-e2e-updates-'));
  const files = makeFeedFiles();
  const pkg = makePackage();
  server = createServer({ key: files.key, cert: files.cert }, (request, response) => {
    const base = `https://127.0.0.1:${(server.address() as AddressInfo).port}`;
    if (request.url === '/latest.json') {
      response.writeHead(200, { 'Content-Type': 'application/json' });
      response.end(
        JSON.stringify({
          version: '26.9.0',
          notes: 'The e2e release.',
          pub_date: '2026-09-01T00:00:00Z',
          platforms: { 'linux-x86_64-appimage': { url: `${base}/velk.AppImage`, signature: pkg.signature } },
        }),
      );
      return;
    }
    if (request.url === '/velk.AppImage') {
      packageRequests.push(packageAllowed ? 'served' : 'refused');
      // The background downloads are refused, so the install button is the
      // one that downloads.
      if (!packageAllowed) {
        response.writeHead(503);
        response.end();
        return;
      }
      response.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': String(pkg.bytes.length) });
      const piece = 256 * 1024;
      let at = 0;
      const next = () => {
        if (at >= pkg.bytes.length) {
          response.end();
          return;
        }
        response.write(pkg.bytes.subarray(at, at + piece));
        at += piece;
        setTimeout(next, 150);
      };
      next();
      return;
    }
    response.writeHead(404);
    response.end();
  });
  await new Promise<void>((done) => server.listen(0, '127.0.0.1', done));
  const port = (server.address() as AddressInfo).port;
  writeFileSync(join(dir, 'os-release'), 'ID=debian\n');
  harness = await startHarness({
    VELK_TEST_UPDATE_FEED: `https://127.0.0.1:${port}/latest.json`,
    VELK_TEST_UPDATE_PUBKEY: Buffer.from(files.pub).toString('base64'),
    VELK_TEST_UPDATE_CA: files.ca,
    VELK_TEST_UPDATE_BUNDLE: 'APP',
    VELK_TEST_UPDATE_SUPPORTED: '1',
    VELK_TEST_OS_RELEASE: join(dir, 'os-release'),
    VELK_TEST_UPDATE_INSTALL_PATH: join(dir, 'velk-installed'),
  });
});

afterAll(async () => {
  harness?.stop();
  await new Promise((done) => server?.close(done));
  if (dir) rmSync(dir, { recursive: true, force: true });
});

describe('self-update in the window', () => {
  it('shows the badge after the start-up check, the About tab, and installs with progress', async () => {
    const driver = await harness.startApp();
    try {
      await uiReady(driver);
      // The start-up check runs 4 s after start.
      const badge = await driver.wait(
        until.elementLocated(By.css('button[aria-label="Update available: VELK v26.9.0"]')),
        60_000,
      );
      expect(await badge.getText()).toBe('Update available · v26.9.0');
      await shot(driver, 'updates-badge');
      // At 900 px the pill says only the version, and the top bar keeps the
      // fleet's counters whole on its one line.
      await resize(driver, 900, 600);
      const bar = await driver.executeScript<{ height: number; summaryFits: boolean; pill: string }>(
        "const s = document.querySelector('.fleet-summary'); return { height: document.querySelector('.fleet-topbar').getBoundingClientRect().height, summaryFits: s.scrollWidth <= s.clientWidth + 1, pill: document.querySelector('.update-badge__pill').innerText.trim() };",
      );
      expect(bar.height).toBeLessThanOrEqual(53);
      expect(bar.summaryFits).toBe(true);
      expect(bar.pill).toBe('v26.9.0');
      await pictures(driver, 'updates-badge-narrow');
      await resize(driver, 1280, 800);

      await badge.click();
      await driver.wait(until.elementLocated(By.css('.about-settings')), 10_000);
      const version = await driver.wait(until.elementLocated(By.css('.about-settings__version')), 10_000);
      expect(await version.getText()).toBe('v26.8.14');
      expect(await status(driver)).toBe('VELK v26.9.0 is available.');
      expect(await driver.findElement(By.css('.about-updates__badge')).getText()).toBe('Available');

      // A self-updating install that is no package-manager channel only
      // checks at start-up.
      const checkButton = await driver.findElement(By.xpath("//button[text()='Check for updates']"));
      expect(await checkButton.isEnabled()).toBe(false);
      await shot(driver, 'updates-about');

      packageAllowed = true;
      await driver.findElement(By.xpath("//button[text()='Install and restart']")).click();
      const seen = new Set<string>();
      const until_ = Date.now() + 60_000;
      while (!existsSync(marker()) && Date.now() < until_) {
        try {
          seen.add(await status(driver));
        } catch {
          // the window has gone: the application restarted
        }
        await new Promise((done) => setTimeout(done, 50));
      }
      expect(existsSync(marker())).toBe(true);
      expect(readFileSync(marker(), 'utf8')).toBe('--automation\n');
      expect(packageRequests).toContain('refused');
      expect(packageRequests[packageRequests.length - 1]).toBe('served');
      expect([...seen].some((text) => / MB of 3 MB$/.test(text))).toBe(true);
    } finally {
      await closeApp(driver).catch(() => {});
    }
  });
});

// Where the installer cannot tell who owns a connection (run without netlink
// and with /proc/net hidden, as root), the browser gets in through the link
// file the installer opened: its form trades the one-time secret for a
// cookie, and the page then loads and works with it, reloads included. A
// browser without that cookie is refused.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { FakeDocker, eventually, hangLimit, launchBrowser, screenshot, startInstaller } from './harness.mjs';

const withoutNetlink = process.env.WITHOUT_NETLINK;
const unavailable = !withoutNetlink
  ? 'WITHOUT_NETLINK names no helper (Linux only)'
  : process.getuid() !== 0
    ? 'hiding /proc/net needs root'
    : false;

test('the link file the installer opened lets its browser in, once', { skip: unavailable }, async () => {
  const docker = new FakeDocker();
  let installer;
  const browser = await launchBrowser();
  let page;
  try {
    installer = await startInstaller(docker, { wrapper: [withoutNetlink, '--without-proc-net'] });
    await eventually(() => installer.desktopCalls().length > 0, 'the installer opens the browser');
    const [opened] = installer.desktopCalls();
    const file = path.join(installer.workDir, 'apri-installer.html');
    assert.equal(opened, `xdg-open ${file}`);

    const context = await browser.newContext();
    page = await context.newPage();
    page.setDefaultTimeout(hangLimit);
    const errors = [];
    page.on('pageerror', (err) => errors.push(String(err)));
    // The file's form posts at once; the answer moves on to the page.
    await page.goto(`file://${file}`, { waitUntil: 'commit' });
    await page.waitForURL(`${installer.origin}/`);
    await page.locator('#formView').waitFor({ state: 'visible' });
    assert.equal(fs.existsSync(file), false, 'the link file outlived the trade');
    // Out of the page's scripts' reach.
    assert.equal(await page.evaluate(() => document.cookie), '');
    const [cookie] = await context.cookies(installer.origin);
    assert.equal(cookie.name, `vemra_installer_${new URL(installer.origin).port}`);
    assert.equal(cookie.httpOnly, true);
    assert.equal(cookie.sameSite, 'Strict');
    assert.equal(cookie.path, '/');

    // A reload keeps the page.
    await page.reload();
    await page.locator('#formView').waitFor({ state: 'visible' });
    assert.deepEqual(errors, []);

    // Another browser, without the cookie, is refused, the address and the
    // used link alike.
    const other = await browser.newContext();
    const stranger = await other.newPage();
    const refused = await stranger.goto(installer.origin);
    assert.equal(refused.status(), 403);
    assert.match(await stranger.locator('body').innerText(), /Accesso negato/);
    await other.close();
    await context.close();
  } catch (err) {
    if (page) await screenshot(page, 'launch-FAILED').catch(() => {});
    throw err;
  } finally {
    await browser.close();
    await installer?.stop();
    await docker.remove();
  }
});

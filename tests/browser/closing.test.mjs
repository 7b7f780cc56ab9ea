// "Chiudi l'installer": the page closes the installer, which ends with
// status 0 and leaves vemra as it is; the page then says so and asks the
// installer nothing more. While a run is under way the installer refuses,
// and the page shows why.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { accessibilityViolations, browserForTests, eventually, screenshotSizes, sleep } from './harness.mjs';

const { withInstaller } = browserForTests();

const closeButton = (page) => page.getByRole('button', { name: "Chiudi l'installer" });

test('"Chiudi l\'installer" ends the installer, and the page says that vemra stays as it is', async () => {
  await withInstaller({ name: 'closing' }, async ({ page, installer, requests }) => {
    await page.goto(installer.origin);
    await page.locator('#formView').waitFor({ state: 'visible' });
    // While it shows, the page holds an event stream open: the installer
    // counts it as a page in use.
    await eventually(
      () => requests.some((r) => r.url.startsWith(`${installer.origin}/api/events`)),
      'the page opens its event stream',
    );
    // From the keyboard, as any other button.
    await closeButton(page).focus();
    await page.keyboard.press('Enter');
    assert.equal(await installer.exited(), 0);

    const closed = page.locator('#closedView');
    await closed.waitFor({ state: 'visible' });
    const text = await closed.innerText();
    assert.match(text, /L'installer è chiuso\./);
    assert.match(text, /vemra resta com'era: chiudere l'installer non lo ferma\./);
    assert.equal(await page.title(), 'Installer vemra chiuso');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'closedStatus');
    assert.equal(await closeButton(page).isVisible(), false);
    // Not a lost connection: the page knows the installer was closed, and
    // asks it nothing more.
    const asked = requests.length;
    await sleep(3000);
    assert.equal(await page.locator('#connection').isVisible(), false);
    assert.deepEqual(requests.slice(asked).map((r) => r.url), []);
    assert.deepEqual(await accessibilityViolations(page), [], 'the closing view');
    await screenshotSizes(page, 'view-closed');
  });
});

test('while a run is under way the installer is not closed, and the page says why', async () => {
  const prepare = (docker) =>
    fs.writeFileSync(path.join(docker.dir, 'pull.sh'), 'while [ ! -f "$dir/gate" ]; do sleep 0.05; done\n');
  await withInstaller({ name: 'closing-refused', prepare }, async ({ page, installer, docker }) => {
    await page.goto(installer.origin);
    await page.locator('#formView').waitFor({ state: 'visible' });
    await page.getByRole('button', { name: 'Installa vemra' }).click();
    await page.locator('#installView').waitFor({ state: 'visible' });
    await closeButton(page).click();
    await eventually(
      async () => /Un'installazione è già in corso\..*si potrà chiudere/.test(await page.locator('#quitNote').innerText()),
      'the refusal is shown beside the button',
    );
    assert.equal((await installer.status()).phase, 'installing');
    fs.writeFileSync(path.join(docker.dir, 'gate'), '');
    await page.locator('#doneView').waitFor({ state: 'visible' });
    assert.equal(await page.locator('#closedView').isVisible(), false);
  });
});

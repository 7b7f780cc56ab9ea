// The installer's page in real headless Chromium, against the real installer
// on a loopback port, with the fake docker and desktop tools standing in for
// Docker and the desktop.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import {
  eventually,
  browserForTests,
  readEnvFile,
  screenshot,
  screenshotSizes,
  shownViews,
  sleep,
} from './harness.mjs';

const { withInstaller } = browserForTests();

const defaultBody =
  '{"hostname":"localhost","httpPort":"80","httpsPort":"443","adminEmail":"","smtpHost":"",' +
  '"smtpPort":"587","smtpUser":"","smtpPass":"","smtpTls":true}';

/** Opens the "Dettagli" disclosure that holds the log. */
async function openLog(page) {
  await page.locator('#logSection').waitFor({ state: 'visible' });
  if (!(await page.locator('#logSection').evaluate((d) => d.open))) await page.locator('#logSection summary').click();
  await page.locator('#log').waitFor({ state: 'visible' });
}

/** Opens "Dettagli" before it shows, so the log is visible as soon as it is. */
function openLogLater(page) {
  return page.evaluate(() => (document.getElementById('logSection').open = true));
}

function logText(page) {
  return page.locator('#log').evaluate((box) => box.textContent);
}

function dotColour(page, selector) {
  return page.locator(selector).evaluate((dot) => getComputedStyle(dot).backgroundColor);
}

/** The WCAG contrast ratio of two "rgb(r, g, b)" colours. */
function contrast(a, b) {
  const luminance = (rgb) => {
    const [r, g, bl] = rgb.match(/\d+/g).slice(0, 3).map((v) => {
      const c = Number(v) / 255;
      return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * bl;
  };
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

const red = 'rgb(255, 61, 120)';
const green = 'rgb(0, 212, 180)';

/** Opens the page and waits for the form, which appears once Docker answers. */
async function openForm({ page, installer }) {
  await page.goto(installer.origin);
  await page.locator('#formView').waitFor({ state: 'visible' });
}

describe('Docker check', () => {
  test('with Docker missing the page helps, then turns to the form by itself once Docker works', async () => {
    await withInstaller(
      { name: 'docker-missing', prepare: (docker) => docker.set('version', 'exit', 1) },
      async ({ page, installer, docker }) => {
        await page.goto(installer.origin);
        await page.locator('#dockerText').getByText('Manca Docker Compose', { exact: true }).waitFor();
        assert.deepEqual(await shownViews(page), ['checkView']);
        assert.equal(await dotColour(page, '#dockerDot'), red);

        const help = page.locator('#dockerHelp');
        assert.ok(await help.isVisible());
        assert.match(
          await help.innerText(),
          /Serve Docker \(con Docker Compose\) installato e avviato su questa macchina\./,
        );
        // Docker's guide, as a link; never a command to type.
        const link = help.getByRole('link', { name: /^Guida di Docker: / });
        assert.match(await link.getAttribute('href'), /^https:\/\/docs\.docker\.com\//);
        assert.equal(await link.getAttribute('target'), '_blank');
        assert.match(await link.getAttribute('rel'), /noopener/);
        assert.ok(await page.getByRole('button', { name: 'Ricontrolla', exact: true }).isVisible());
        // A re-check may be under way at any instant ("Ricontrollo…"); between
        // two of them the note says how often they come.
        await page.locator('#recheckNote').getByText('Ricontrollo automatico ogni 3 secondi.', { exact: true }).waitFor();
        await screenshot(page, 'docker-missing');

        // Docker gets installed while the page stays open: no reload needed.
        await page.evaluate(() => (window.stillTheSamePage = true));
        docker.clear('version', 'exit');
        await page.locator('#formView').waitFor({ state: 'visible' });
        assert.deepEqual(await shownViews(page), ['formView']);
        assert.equal(await page.evaluate(() => window.stillTheSamePage), true);
        await screenshot(page, 'docker-found');
      },
    );
  });

  test('the check repeats every 3 seconds only while the check view shows, and "Ricontrolla" checks at once', async () => {
    await withInstaller(
      { name: 'docker-recheck', prepare: (docker) => docker.set('version', 'exit', 1) },
      async ({ page, installer, docker, statusRequests }) => {
        // Page time stands still unless the test moves it on.
        const start = new Date('2026-03-02T09:00:00Z').getTime();
        await page.clock.install({ time: start });
        await page.clock.pauseAt(start + 1000);
        await page.goto(installer.origin);
        await page.locator('#dockerText').getByText('Manca Docker Compose', { exact: true }).waitFor();
        assert.equal(statusRequests().length, 1, 'one check at load');

        // An automatic check waits for the one under way, so let each one
        // finish before the clock moves on.
        const idle = () => page.getByText('Ricontrollo automatico ogni 3 secondi.', { exact: true }).waitFor();
        for (const expected of [2, 3]) {
          await idle();
          await page.clock.runFor(3000);
          await eventually(() => statusRequests().length === expected, `check number ${expected}`);
        }
        await idle();
        await page.clock.runFor(2000);
        await sleep(500);
        assert.equal(statusRequests().length, 3, 'no check before 3 seconds have passed');

        // The button does not wait for the timer.
        docker.clear('version', 'exit');
        await page.getByRole('button', { name: 'Ricontrolla', exact: true }).click();
        await page.locator('#formView').waitFor({ state: 'visible' });
        assert.equal(statusRequests().length, 4);

        // Once the form shows, the timer does nothing.
        await page.clock.runFor(30_000);
        await sleep(500);
        assert.equal(statusRequests().length, 4, 'no checks once the form is shown');
        assert.deepEqual(await shownViews(page), ['formView']);
        await screenshot(page, 'docker-recheck');
      },
    );
  });

  test('a failed or unreadable status answer changes nothing, and a lost installer is asked again with backoff', async () => {
    await withInstaller({ name: 'status-unreadable' }, async ({ page, installer, requests }) => {
      // Each broken answer serves one request; after them the installer answers.
      const broken = [
        (route) => route.fulfill({ status: 200, contentType: 'text/html', body: '<html>not json</html>' }),
        (route) => route.fulfill({ status: 500, body: '{"dockerOk":true,"phase":"check"}' }),
        (route) => route.fulfill({ status: 200, body: 'null' }),
        (route) => route.abort('connectionreset'),
      ];
      let served = 0;
      await page.route(`${installer.origin}/api/status`, (route) =>
        served < broken.length ? broken[served++](route) : route.continue(),
      );
      const start = new Date('2026-03-02T09:00:00Z').getTime();
      await page.clock.install({ time: start });
      await page.clock.pauseAt(start + 1000);
      await page.goto(installer.origin);

      // A check still under way (its /api/checks may be slow on a busy
      // machine) lets the next tick pass, so the clock moves a tick at a
      // time until the next check has asked.
      const nextCheck = async (i) => {
        await eventually(async () => {
          if (served >= i) return true;
          await page.clock.runFor(3000);
          await sleep(100);
          return served >= i;
        }, `broken answer ${i}`);
      };
      await eventually(() => served === 1, 'broken answer 1');
      for (let i = 1; i <= broken.length; i++) {
        await sleep(300);
        assert.deepEqual(await shownViews(page), ['checkView'], `after broken answer ${i}`);
        assert.equal(await page.locator('#dockerText').textContent(), 'Verifica Docker in corso...');
        assert.ok(await page.locator('#dockerHelp').isHidden());
        if (i < broken.length) await nextCheck(i + 1);
      }
      await eventually(async () => {
        if (await page.locator('#formView').isVisible()) return true;
        await page.clock.runFor(3000);
        await sleep(100);
        return page.locator('#formView').isVisible();
      }, 'the form after the broken answers');

      // An installer that no longer answers, neither the event stream nor
      // the progress requests the page falls back on: the page says the
      // connection is lost and keeps asking, less and less often (1.5 s
      // doubling up to 10 s).
      const progress = () => requests.filter((r) => r.url.startsWith(`${installer.origin}/api/progress`));
      await page.route(`${installer.origin}/api/events*`, (route) => route.abort('connectionrefused'));
      await page.route(`${installer.origin}/api/progress*`, (route) => route.abort('connectionrefused'));
      await page.getByRole('button', { name: 'Installa vemra' }).click();
      await page.locator('#connection').waitFor({ state: 'visible' });
      assert.match(await page.locator('#connection').innerText(), /Connessione con l'installer persa/);
      assert.match(await page.locator('#installText').innerText(), /non risponde/);
      assert.equal(await page.locator('#installDot').getAttribute('class'), 'dot neutral', 'no pulse for a process that may be gone');
      // At first it asks again soon, then every 10 s (page time).
      for (let i = 0; i < 5; i++) {
        const n = progress().length;
        await page.clock.runFor(10_000);
        await eventually(() => progress().length > n, `retry ${i + 1}`);
      }
      for (let i = 0; i < 2; i++) {
        const n = progress().length;
        await sleep(300);
        await page.clock.runFor(9_000);
        await sleep(300);
        assert.equal(progress().length, n, 'no retry sooner than 10 s once the backoff is at its top');
        await page.clock.runFor(1_500);
        await eventually(() => progress().length > n, 'a retry after 10 s');
      }
      assert.equal(await page.locator('#installText').innerText(), "L'installer non risponde: non so se l'installazione prosegue.");
      await screenshot(page, 'status-unreadable-lost');

      // The installer answers again: the page goes on by itself.
      await page.unroute(`${installer.origin}/api/events*`);
      await page.unroute(`${installer.origin}/api/progress*`);
      await page.clock.runFor(10_000);
      await page.clock.resume();
      await page.locator('#connection').waitFor({ state: 'hidden' });
      await page.locator('#doneView').waitFor({ state: 'visible' });
      await screenshot(page, 'status-unreadable');
    });
  });
});

describe('Settings form', () => {
  test('the form shows every field with its label and default, and an unchanged submit posts the defaults', async () => {
    await withInstaller({ name: 'form-defaults' }, async ({ page, installer }) => {
      await openForm({ page, installer });
      assert.equal(await page.title(), 'Installazione vemra');
      assert.equal(await page.locator('html').getAttribute('lang'), 'it');
      assert.equal(await page.locator('h1').innerText(), 'vemra.installer');
      assert.equal(
        await page.locator('.subtitle').innerText(),
        'Nessun comando da copiare: compila e clicca, il resto lo fa questo installer.',
      );
      // The foot of the page names the installer's own version.
      const { version } = await (await fetch(`${installer.origin}/api/checks`)).json();
      assert.match(version, /^\d+\.\d+\.\d+/);
      assert.equal(await page.locator('#version').innerText(), `vemra installer ${version}`);

      const fields = [
        ['hostname', 'Hostname pubblico (o "localhost" per uso locale)', 'text', 'localhost'],
        ['httpPort', 'Porta HTTP', 'text', '80'],
        ['httpsPort', 'Porta HTTPS', 'text', '443'],
        ['adminEmail', 'Email amministratore (notifiche)', 'text', ''],
        ['smtpHost', 'Host SMTP', 'text', ''],
        ['smtpPort', 'Porta', 'text', '587'],
        ['smtpTls', 'TLS', 'checkbox', 'on'],
        ['smtpUser', 'Utente', 'text', ''],
        ['smtpPass', 'Password', 'password', ''],
      ];
      const shown = await page.evaluate(() =>
        [...document.querySelectorAll('#formView input:not(#smtpPassKeep)')].map((input) => [
          input.id,
          [...input.labels].map((label) => label.textContent).join('|'),
          input.type,
          input.value,
          input.required,
          input.type === 'checkbox' ? input.checked : null,
        ]),
      );
      assert.deepEqual(
        shown,
        fields.map(([id, label, type, value]) => [id, label, type, value, false, type === 'checkbox' ? true : null]),
      );
      assert.match(await page.locator('#adminEmail').getAttribute('placeholder'), /^[^@\s]+@[^@\s]+\.[a-z]+$/);

      assert.ok(await page.locator('#keepRow').isHidden(), 'no saved SMTP password to keep');

      // The SMTP section starts collapsed.
      const summary = page.locator('#smtpSection summary');
      assert.equal(await summary.innerText(), "SMTP per l'invio email (opzionale, configurabile anche dopo)");
      assert.equal(await page.locator('#smtpSection').evaluate((d) => d.open), false);
      assert.ok(await page.locator('#smtpHost').isHidden());
      assert.equal(await page.getByRole('button', { name: 'Installa vemra' }).getAttribute('id'), 'installBtn');

      // The described look, as the browser computed it.
      const look = await page.evaluate(() => {
        const css = (sel) => getComputedStyle(document.querySelector(sel));
        const card = css('.card');
        return {
          page: css('html').backgroundColor,
          card: [card.backgroundColor, card.maxWidth, card.paddingTop, card.borderTopLeftRadius, card.borderTopColor],
          heading: css('h1').fontSize,
          subtitle: [css('.subtitle').fontSize, css('.subtitle').color],
          label: [css('label').fontSize, css('label').color],
          input: [css('#hostname').fontSize, css('#hostname').borderTopLeftRadius, css('#hostname').backgroundColor],
          button: [
            css('#installBtn').fontSize,
            css('#installBtn').fontWeight,
            css('#installBtn').color,
            css('#installBtn').backgroundImage,
          ],
          buttonFullWidth:
            document.querySelector('#installBtn').offsetWidth === document.querySelector('#installForm').offsetWidth,
          text: css('body').color,
        };
      });
      assert.deepEqual(look, {
        page: 'rgb(10, 9, 8)',
        card: ['rgb(20, 17, 16)', '560px', '40px', '20px', 'rgb(42, 36, 30)'],
        heading: '22px',
        subtitle: ['14px', 'rgb(163, 154, 141)'],
        label: ['13px', 'rgb(163, 154, 141)'],
        input: ['14px', '10px', 'rgb(28, 24, 21)'],
        button: ['15px', '700', 'rgb(10, 9, 8)', 'linear-gradient(135deg, rgb(255, 138, 61), rgb(255, 61, 120))'],
        buttonFullWidth: true,
        text: 'rgb(246, 241, 234)',
      });

      // Field borders and placeholders stand out from the card: at least
      // 3:1 and 4.5:1 (WCAG contrast of the computed colours).
      const colours = await page.evaluate(() => ({
        card: getComputedStyle(document.querySelector('.card')).backgroundColor,
        border: getComputedStyle(document.querySelector('#hostname')).borderTopColor,
        placeholder: getComputedStyle(document.querySelector('#adminEmail'), '::placeholder').color,
      }));
      assert.ok(contrast(colours.border, colours.card) >= 3, `input border ${colours.border}`);
      assert.ok(contrast(colours.placeholder, colours.card) >= 4.5, `placeholder ${colours.placeholder}`);

      // The ports stand side by side in two equal columns.
      const [http, https] = await Promise.all([page.locator('#httpPort').boundingBox(), page.locator('#httpsPort').boundingBox()]);
      assert.equal(http.y, https.y);
      assert.ok(Math.abs(http.width - https.width) < 1 && https.x > http.x + http.width);
      await screenshot(page, 'form');
      await screenshotSizes(page, 'view-form');

      const posted = page.waitForRequest((req) => req.url() === `${installer.origin}/api/install`);
      await page.getByRole('button', { name: 'Installa vemra' }).click();
      const request = await posted;
      assert.equal(request.method(), 'POST');
      assert.equal(request.postData(), defaultBody);
      assert.equal((await request.response()).status(), 202, 'the installer accepts the page\'s own request');

      // And the installer took it as such.
      await page.locator('#doneView').waitFor({ state: 'visible' });
      const env = readEnvFile(installer.workDir);
      assert.deepEqual(
        [
          'VEMRA_PUBLIC_HOSTNAME',
          'VEMRA_HTTP_PORT',
          'VEMRA_HTTPS_PORT',
          'VEMRA_ADMIN_NOTIFICATION_EMAIL',
          'VEMRA_SMTP_HOST',
          'VEMRA_SMTP_PORT',
          'VEMRA_SMTP_USER',
          'VEMRA_SMTP_PASSWORD',
          'VEMRA_SMTP_USE_TLS',
        ].map((name) => env[name]),
        ['http://localhost', '80', '443', 'admin@localhost', '', '587', '', '', 'true'],
      );
      await screenshot(page, 'form-defaults-done');
    });
  });

  test('the form works from the keyboard and posts every value untrimmed; refused settings show beside their fields', async () => {
    await withInstaller({ name: 'form-keyboard' }, async ({ page, installer, docker }) => {
      await openForm({ page, installer });
      const focused = () => page.evaluate(() => document.activeElement.id || document.activeElement.tagName);
      const replace = async (text) => {
        await page.keyboard.press('ControlOrMeta+A');
        await page.keyboard.type(text);
      };

      await page.locator('#hostname').focus();
      await replace(' vemra.example.it ');
      const order = [];
      for (let i = 0; i < 5; i++) {
        await page.keyboard.press('Tab');
        order.push(await focused());
      }
      assert.deepEqual(order, ['httpPort', 'httpsPort', 'adminEmail', 'SUMMARY', 'installBtn'], 'tab order, SMTP closed');

      await page.keyboard.press('Shift+Tab');
      await page.keyboard.press('Enter');
      assert.equal(await page.locator('#smtpSection').evaluate((d) => d.open), true, 'Enter opens the SMTP section');
      const smtpOrder = [];
      for (let i = 0; i < 6; i++) {
        await page.keyboard.press('Tab');
        smtpOrder.push(await focused());
      }
      assert.deepEqual(smtpOrder, ['smtpHost', 'smtpPort', 'smtpTls', 'smtpUser', 'smtpPass', 'installBtn']);

      await page.locator('#httpPort').focus();
      await replace('8080');
      await page.keyboard.press('Tab');
      await replace('8443 ');
      await page.keyboard.press('Tab');
      await replace('  ops@example.it');
      await page.keyboard.press('Tab'); // summary
      await page.keyboard.press('Tab');
      await replace('smtp.example.it');
      await page.keyboard.press('Tab');
      await replace('465');
      await page.keyboard.press('Tab');
      await page.keyboard.press('Space');
      assert.equal(await page.locator('#smtpTls').isChecked(), false, 'Space toggles TLS');
      await page.keyboard.press('Tab');
      await replace(' mailer');
      await page.keyboard.press('Tab');
      await replace('p4ss "w" \\ <x> ');
      await screenshot(page, 'form-filled');

      const posted = page.waitForRequest((req) => req.url() === `${installer.origin}/api/install`);
      await page.keyboard.press('Enter');
      const request = await posted;
      assert.equal(
        request.postData(),
        JSON.stringify({
          hostname: ' vemra.example.it ',
          httpPort: '8080',
          httpsPort: '8443 ',
          adminEmail: '  ops@example.it',
          smtpHost: 'smtp.example.it',
          smtpPort: '465',
          smtpUser: ' mailer',
          smtpPass: 'p4ss "w" \\ <x> ',
          smtpTls: false,
        }),
      );
      // The installer refuses the spaces: back to the form, every value as
      // typed, each message beside its field, focus on the first one.
      const refusal = await (await request.response()).json();
      assert.equal((await request.response()).status(), 400);
      const bad = refusal.errors.map((e) => e.field);
      assert.deepEqual(bad, ['hostname', 'httpsPort', 'adminEmail']);
      await page.locator('#formView').waitFor({ state: 'visible' });
      assert.equal(await focused(), 'hostname', 'focus on the first field to fix');
      assert.equal(await page.locator('#hostname').inputValue(), ' vemra.example.it ');
      assert.equal(await page.locator('#smtpPass').inputValue(), 'p4ss "w" \\ <x> ');
      for (const error of refusal.errors) {
        const input = page.locator(`#${error.field}`);
        assert.equal(await input.getAttribute('aria-invalid'), 'true', error.field);
        const describedBy = await input.getAttribute('aria-describedby');
        assert.equal(await page.locator(`#${describedBy}`).innerText(), error.message, `${error.field}: message beside it`);
        assert.ok(await page.locator(`#${error.field}-note`).getByRole('button', { name: `Usa «${error.suggestion}»` }).isVisible());
      }
      assert.equal(await page.locator('#smtpHost').getAttribute('aria-invalid'), 'false');
      await screenshotSizes(page, 'view-form-errors');

      // One click per fix, then the run goes through.
      for (const error of refusal.errors) {
        await page.locator(`#${error.field}-note`).getByRole('button', { name: `Usa «${error.suggestion}»` }).click();
        assert.equal(await page.locator(`#${error.field}`).inputValue(), error.suggestion);
        assert.equal(await page.locator(`#${error.field}`).getAttribute('aria-invalid'), 'false');
        assert.ok(await page.locator(`#${error.field}-note`).isHidden());
      }
      // The pull waits for the test, so the run is still under way when the
      // focus is looked at, however fast the rest goes.
      const gate = path.join(docker.dir, 'gate');
      docker.set('pull', 'sh', `while [ ! -f '${gate}' ]; do sleep 0.05; done\n`);
      const again = page.waitForRequest((req) => req.url() === `${installer.origin}/api/install`);
      await page.getByRole('button', { name: 'Installa vemra' }).click();
      assert.equal(JSON.parse((await again).postData()).hostname, 'vemra.example.it');
      await page.locator('#installView').waitFor({ state: 'visible' });
      assert.equal(await focused(), 'installStatus', 'focus follows the view');
      fs.writeFileSync(gate, '');
      assert.equal((await (await again).response()).status(), 202);
      await page.locator('#doneView').waitFor({ state: 'visible' });
      const env = readEnvFile(installer.workDir);
      assert.equal(env.VEMRA_SMTP_USE_TLS, 'false');
      assert.equal(env.VEMRA_SMTP_PORT, '465');
      await page.locator('#doneView').waitFor({ state: 'visible' });
      await screenshot(page, 'form-keyboard-done');
    });
  });
});

describe('Install run', () => {
  test('the log box follows the installer log and stays scrolled to its end', async () => {
    const pullOutput = Array.from({ length: 60 }, (_, i) => ` ${['postgres', 'backend', 'frontend', 'reverse-proxy'][i % 4]} layer ${i + 1}: Pull complete`).join('\n') + '\n';
    await withInstaller(
      {
        name: 'install-log',
        prepare: (docker) => {
          docker.set('pull', 'delay', 3);
          docker.set('pull', 'err', pullOutput);
          docker.set('up', 'delay', 6);
        },
      },
      async ({ page, installer, context }) => {
        await openForm({ page, installer });
        // Every change of the log box, with whether it was scrolled to its end.
        await page.evaluate(() => {
          const box = document.getElementById('log');
          window.logChanges = [];
          new MutationObserver(() =>
            window.logChanges.push({
              text: box.textContent,
              atEnd: box.scrollTop + box.clientHeight >= box.scrollHeight - 1,
              overflows: box.scrollHeight > box.clientHeight,
            }),
          ).observe(box, { childList: true, characterData: true, subtree: true });
        });
        await page.getByRole('button', { name: 'Installa vemra' }).click();
        await page.locator('#installView').waitFor({ state: 'visible' });
        assert.equal(await page.title(), 'Installazione vemra in corso');
        assert.equal(await page.locator('#installText').innerText(), 'Installazione in corso, non chiudere questa finestra...');
        await openLog(page);

        // While `up -d` runs, the box holds exactly the installer's log.
        await page.locator('#log').getByText('$ docker [compose up -d]').waitFor();
        const during = (await installer.progress(0)).log;
        assert.ok(during.endsWith('$ docker [compose up -d]\n'));
        assert.equal(await logText(page), during);
        assert.equal(await dotColour(page, '#installDot'), green);
        await screenshot(page, 'install-log');

        await page.locator('#doneView').waitFor({ state: 'visible' });
        const final = (await installer.progress(0)).log;
        const changes = await page.evaluate(() => window.logChanges);
        assert.ok(changes.length >= 2, 'the box changed as the log grew');
        for (const change of changes) {
          assert.ok(final.startsWith(change.text), 'every state of the box is the installer log so far');
          assert.ok(change.atEnd, 'scrolled to the end after every change');
        }
        assert.equal(changes.at(-1).text, final);
        assert.equal(await logText(page), final, "the done view's log is the whole log");
        assert.equal(final, (await installer.status()).log, 'one run: the whole log is the status log');
        assert.ok(changes.some((c) => c.overflows), 'the log outgrew the box');
        await context.close();
      },
    );
  });

  test('a failing pull shows the error view with the failed step and the error, and polling stops', async () => {
    await withInstaller(
      {
        name: 'install-failed',
        prepare: (docker) => {
          docker.set('pull', 'exit', 1);
          docker.set('pull', 'err', 'Error response from daemon: pull access denied for vemra-backend, repository does not exist\n');
        },
      },
      async ({ page, installer, requests }) => {
        await openForm({ page, installer });
        await page.getByRole('button', { name: 'Installa vemra' }).click();
        await page.locator('#errorView').waitFor({ state: 'visible' });

        const progress = await installer.progress(0);
        assert.equal(progress.phase, 'error');
        assert.equal(progress.failedStep, 'download');
        assert.deepEqual(await shownViews(page), ['errorView']);
        assert.equal(await page.title(), 'Installazione vemra non riuscita');
        assert.equal(await page.locator('#errorStatus').innerText(), 'Installazione non riuscita');
        assert.ok(!(await page.locator('body').innerText()).includes('Installazione in corso'), 'nothing says the run goes on');
        assert.equal(await page.locator('#failedStep').innerText(), 'Passo non riuscito: Download delle immagini.');
        const explained = await page.locator('#diagnosis').innerText();
        if (progress.diagnosis) {
          assert.ok(explained.includes(progress.diagnosis.title) && explained.includes(progress.diagnosis.message));
        } else {
          assert.ok(explained.includes(progress.error));
        }
        for (const name of ['Riprova', 'Modifica impostazioni', 'Copia log']) {
          assert.ok(await page.getByRole('button', { name, exact: true }).isVisible(), name);
        }
        await openLog(page);
        assert.equal(await logText(page), progress.log, 'the log stays available, as the installer wrote it');
        assert.ok(await page.locator('#log').evaluate((box) => box.scrollTop + box.clientHeight >= box.scrollHeight - 1));
        await screenshotSizes(page, 'view-error');

        const polls = () => requests.filter((r) => r.url.includes('/api/')).length;
        const asked = polls();
        await sleep(4500); // three polling periods
        assert.equal(polls(), asked, 'no request after the failure');
      },
    );
  });

  test('after a failed run, a new run is followed from its start and not judged by the old outcome', async () => {
    await withInstaller(
      { name: 'rerun-after-failure', prepare: (docker) => docker.set('pull', 'exit', 1) },
      async ({ page, installer, docker }) => {
        await openForm({ page, installer });
        await page.getByRole('button', { name: 'Installa vemra' }).click();
        await page.locator('#errorView').waitFor({ state: 'visible' });

        // Reload (the error view comes back) and try again, with the install
        // request held back for a while: the old outcome must not show.
        docker.clear('pull', 'exit');
        await page.reload();
        await page.locator('#errorView').waitFor({ state: 'visible' });
        let release;
        const held = new Promise((resolve) => (release = resolve));
        await page.route(`${installer.origin}/api/install`, async (route) => {
          await held;
          await route.continue();
        });
        await page.getByRole('button', { name: 'Riprova', exact: true }).click();
        await sleep(2000);
        assert.deepEqual(await shownViews(page), ['installView']);
        release();
        await page.locator('#doneView').waitFor({ state: 'visible' });
        const second = await installer.progress(0);
        assert.equal(second.run, 2);
        await openLog(page);
        assert.equal(await logText(page), second.log, 'only the second run in the box');
        assert.ok(second.logStart > 0);
        await screenshot(page, 'rerun-after-failure');
      },
    );
  });

  test('success shows the done view, and "Apri dashboard" opens the stored address in a new tab', async () => {
    await withInstaller({ name: 'install-done' }, async ({ page, installer, context, requests }) => {
      // The dashboard itself is not there; the browser gets a stand-in page.
      await context.route('http://localhost:8080/**', (route) =>
        route.fulfill({ contentType: 'text/html', body: '<title>vemra</title>dashboard' }),
      );
      await openForm({ page, installer });
      await page.locator('#httpPort').fill('8080');
      await page.getByRole('button', { name: 'Installa vemra' }).click();
      await page.locator('#doneView').waitFor({ state: 'visible' });

      assert.deepEqual(await shownViews(page), ['doneView']);
      assert.equal(await page.title(), 'Installazione vemra completata');
      const progress = await installer.progress(0);
      assert.equal(progress.url, 'http://localhost:8080');
      assert.equal(await page.locator('#doneView .status').innerText(), 'Fatto! vemra è in esecuzione.');
      assert.equal(
        await page.locator('#doneView .note').innerText(),
        'Si aprirà automaticamente il browser sulla dashboard, dove potrai creare il primo account amministratore.',
      );
      assert.equal(await dotColour(page, '#doneView .dot'), green);
      assert.equal(await page.locator('#doneUrl').innerText(), 'http://localhost:8080');
      assert.equal(await page.locator('#doneDir').innerText(), installer.workDir);
      // Stopping, starting and the rest are the manage view's: no command to type.
      assert.ok(!/docker|compose|\bcd\b/.test(await page.locator('#doneView').innerText()), 'no shell command');
      assert.ok(await page.getByRole('button', { name: 'La tua installazione →' }).isVisible());
      const services = await page.locator('#doneServices li').allInnerTexts();
      assert.deepEqual(
        services.map((t) => t.split('\n')[0]),
        progress.services.map((s) => s.name),
        'every service with its state',
      );
      await screenshotSizes(page, 'view-done');

      await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: installer.origin });
      await page.getByRole('button', { name: 'Copia', exact: true }).click();
      await page.locator('#copyUrlNote').getByText('Copiato').waitFor();
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'http://localhost:8080');

      const opened = context.waitForEvent('page');
      await page.getByRole('button', { name: 'Apri dashboard' }).click();
      const dashboard = await opened;
      await dashboard.waitForLoadState();
      assert.equal(dashboard.url(), 'http://localhost:8080/');
      assert.equal(await dashboard.evaluate(() => window.opener), null, 'the dashboard cannot reach back');
      assert.equal(page.url(), `${installer.origin}/`, 'the installer page stays');

      const polls = () => requests.filter((r) => r.url.includes('/api/')).length;
      const asked = polls();
      await sleep(3500);
      assert.equal(polls(), asked, 'no polling after done');
    });
  });

  test('markup in compose output shows as text and runs nothing', async () => {
    const hostile =
      '<img src=x onerror="window.pwned=1;alert(1)">\n<script>window.pwned=2</script>\n' +
      '<b>grassetto</b> &amp; <a href="javascript:alert(3)">link</a>\n';
    await withInstaller(
      {
        name: 'markup-as-text',
        prepare: (docker) => {
          docker.set('pull', 'out', hostile);
          docker.set('up', 'delay', 2);
          docker.set('up', 'exit', 1);
          docker.set('up', 'err', '<svg onload="window.pwned=4">\n');
        },
      },
      async ({ page, installer, requests }) => {
        await openForm({ page, installer });
        await openLogLater(page);
        // The event stream is held until the pull output is in the log, so
        // the markup reaches both the first filling of the box and a later
        // addition to it.
        let held = false;
        await page.route(`${installer.origin}/api/events*`, async (route) => {
          if (!held && !new URL(route.request().url()).searchParams.has('presence')) {
            held = true;
            await eventually(async () => (await installer.progress(0)).log.includes('[compose up -d]'), 'the pull step');
          }
          await route.continue();
        });
        await page.getByRole('button', { name: 'Installa vemra' }).click();
        await page.locator('#errorView').waitFor({ state: 'visible' });

        const text = await logText(page);
        assert.ok(text.includes(hostile), 'the pull output stands as it was written');
        assert.ok(text.includes('<svg onload="window.pwned=4">'));
        assert.equal(await page.locator('#log *').count(), 0, 'no element inside the log box');
        assert.deepEqual(
          await page.locator('#diagnosis *').evaluateAll((els) => [...new Set(els.map((e) => e.tagName))].sort()),
          ['P', 'STRONG'],
          'the error view holds only its own paragraphs',
        );
        assert.equal(await page.evaluate(() => window.pwned), undefined);
        await sleep(500);
        assert.deepEqual(
          requests.filter((r) => !/\/api\/(status|install|events|progress|checks|ports|stack)/.test(r.url) && r.url !== `${installer.origin}/`),
          [],
          'nothing loaded from the markup',
        );
        await screenshot(page, 'markup-as-text');
      },
    );
  });
});

describe('Layout', () => {
  test('on a phone-sized window the card fits, nothing scrolls sideways and long log lines wrap', async () => {
    await withInstaller(
      {
        name: 'phone',
        contextOptions: { viewport: { width: 375, height: 667 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true },
        prepare: (docker) => {
          docker.set('pull', 'exit', 1);
          docker.set('pull', 'err', `Error: manifest unknown: ${'sha256:0123456789abcdef'.repeat(12)}\n`);
        },
      },
      async ({ page, installer }) => {
        const fitsWidth = () =>
          page.evaluate(() => {
            const doc = document.documentElement;
            const card = document.querySelector('.card').getBoundingClientRect();
            const inside = [...document.querySelectorAll('input, button, summary, #log')]
              .filter((e) => e.offsetParent !== null)
              .every((e) => {
                const r = e.getBoundingClientRect();
                return r.left >= card.left && r.right <= card.right;
              });
            return doc.scrollWidth <= window.innerWidth && card.left >= 0 && card.right <= window.innerWidth && inside;
          });

        await openForm({ page, installer });
        await page.locator('#smtpSection summary').tap();
        await page.locator('#smtpHost').waitFor({ state: 'visible' });
        assert.equal(await fitsWidth(), true, 'form fits');
        const [port, tls] = await Promise.all([page.locator('#smtpPort').boundingBox(), page.locator('#smtpTls').boundingBox()]);
        assert.ok(tls.x > port.x + port.width, 'the SMTP pair stays side by side');
        await screenshot(page, 'phone-form');

        await page.getByRole('button', { name: 'Installa vemra' }).tap();
        await page.locator('#errorView').waitFor({ state: 'visible' });
        await page.locator('#logSection summary').tap();
        await page.locator('#log').waitFor({ state: 'visible' });
        assert.equal(await fitsWidth(), true, 'log fits');
        await screenshot(page, 'phone-install-failed');
      },
    );
  });
});

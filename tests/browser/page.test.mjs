// The installer's page in real headless Chromium, against the real installer
// on a loopback port, with the fake docker and desktop tools standing in for
// Docker and the desktop.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';

import {
  FakeDocker,
  hangLimit,
  launchBrowser,
  openPage,
  readEnvFile,
  screenshot,
  shownViews,
  sleep,
  startInstaller,
} from './harness.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

/**
 * Runs `body` with a fresh fake docker (set up by `prepare`), a running
 * installer and a page in a context of its own; cleans everything up after,
 * and leaves a screenshot behind when the body failed.
 */
async function withInstaller({ name, prepare, contextOptions }, body) {
  const docker = new FakeDocker();
  prepare?.(docker);
  let installer;
  let session;
  try {
    installer = await startInstaller(docker);
    session = await openPage(browser, installer.origin, contextOptions);
    await body({ docker, installer, ...session });
    session.check();
  } catch (err) {
    if (session) await screenshot(session.page, `${name}-FAILED`).catch(() => {});
    throw err;
  } finally {
    await session?.context.close().catch(() => {});
    await installer?.stop();
    docker.remove();
  }
}

/** Waits until `cond` holds, checking every 50 ms (the limit only stops a hang). */
async function eventually(cond, what) {
  const deadline = Date.now() + hangLimit;
  while (!(await cond())) {
    if (Date.now() > deadline) throw new Error(`gave up waiting: ${what}`);
    await sleep(50);
  }
}

const defaultBody =
  '{"hostname":"localhost","httpPort":"80","httpsPort":"443","adminEmail":"","smtpHost":"",' +
  '"smtpPort":"587","smtpUser":"","smtpPass":"","smtpTls":true}';

function logText(page) {
  return page.locator('#log').evaluate((box) => box.textContent);
}

function dotColour(page, selector) {
  return page.locator(selector).evaluate((dot) => getComputedStyle(dot).backgroundColor);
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
        await page.getByText('Docker non rilevato', { exact: true }).waitFor();
        assert.deepEqual(await shownViews(page), ['checkView']);
        assert.equal(await dotColour(page, '#dockerDot'), red);

        const help = page.locator('#dockerHelp');
        assert.ok(await help.isVisible());
        assert.match(
          await help.innerText(),
          /Serve Docker \(con Docker Compose\) installato e avviato su questa macchina\./,
        );
        const link = page.getByRole('link', { name: 'Scarica Docker Desktop →' });
        assert.match(await link.getAttribute('href'), /^https:\/\/www\.docker\.com\//);
        assert.equal(await link.getAttribute('target'), '_blank');
        assert.match(await link.getAttribute('rel'), /noopener/);
        assert.ok(await page.getByRole('button', { name: 'Ricontrolla', exact: true }).isVisible());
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
        await page.getByText('Docker non rilevato', { exact: true }).waitFor();
        assert.equal(statusRequests().length, 1, 'one check at load');

        for (const expected of [2, 3]) {
          await page.clock.runFor(3000);
          await eventually(() => statusRequests().length === expected, `check number ${expected}`);
        }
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

  test('a failed or unreadable status answer changes nothing, and the next check tries again', async () => {
    await withInstaller({ name: 'status-unreadable' }, async ({ page, installer, statusRequests }) => {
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

      for (let i = 1; i <= broken.length; i++) {
        await eventually(() => served === i, `broken answer ${i}`);
        await sleep(300);
        assert.deepEqual(await shownViews(page), ['checkView'], `after broken answer ${i}`);
        assert.equal(await page.locator('#dockerText').textContent(), 'Verifica Docker in corso...');
        assert.ok(await page.locator('#dockerHelp').isHidden());
        await page.clock.runFor(3000);
      }
      await page.locator('#formView').waitFor({ state: 'visible' });

      // A poll that fails ends the polling: the run goes on, the page stops asking.
      await page.unroute(`${installer.origin}/api/status`);
      await page.route(`${installer.origin}/api/status`, (route) => route.abort('connectionreset'));
      const before = statusRequests().length;
      await page.getByRole('button', { name: 'Installa vemra' }).click();
      await eventually(() => statusRequests().length === before + 1, 'the first poll');
      await page.clock.runFor(15_000);
      await sleep(500);
      assert.equal(statusRequests().length, before + 1, 'no poll after a failed one');
      assert.deepEqual(await shownViews(page), ['installView']);
      assert.equal(await logText(page), '');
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
        [...document.querySelectorAll('#formView input')].map((input) => [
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

      // The SMTP section starts collapsed.
      const summary = page.locator('summary');
      assert.equal(await summary.innerText(), "SMTP per l'invio email (opzionale, configurabile anche dopo)");
      assert.equal(await page.locator('details').evaluate((d) => d.open), false);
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

      // The ports stand side by side in two equal columns.
      const [http, https] = await Promise.all([page.locator('#httpPort').boundingBox(), page.locator('#httpsPort').boundingBox()]);
      assert.equal(http.y, https.y);
      assert.ok(Math.abs(http.width - https.width) < 1 && https.x > http.x + http.width);
      await screenshot(page, 'form');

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
        ['localhost', '80', '443', 'admin@localhost', '', '587', '', '', 'true'],
      );
      await screenshot(page, 'form-defaults-done');
    });
  });

  test('the form works from the keyboard and posts every value untrimmed, TLS as a boolean', async () => {
    await withInstaller({ name: 'form-keyboard' }, async ({ page, installer }) => {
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
      assert.equal(await page.locator('details').evaluate((d) => d.open), true, 'Enter opens the SMTP section');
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
      await page.locator('#installView').waitFor({ state: 'visible' });
      assert.equal(await focused(), 'installStatus', 'focus follows the view');
      await eventually(async () => (await installer.status()).phase !== 'installing', 'the run to end');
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

        // While `up -d` runs, the box holds exactly the installer's log.
        await page.locator('#log').getByText('$ docker [compose up -d]').waitFor();
        const during = (await installer.status()).log;
        assert.ok(during.endsWith('$ docker [compose up -d]\n'));
        assert.equal(await logText(page), during);
        assert.ok(await page.locator('#installView').isVisible());
        assert.equal(await dotColour(page, '#installDot'), green);
        await screenshot(page, 'install-log');

        await page.locator('#doneView').waitFor({ state: 'visible' });
        const final = (await installer.status()).log;
        const changes = await page.evaluate(() => window.logChanges);
        assert.ok(changes.length >= 2, 'the box changed as the log grew');
        for (const change of changes) {
          assert.ok(final.startsWith(change.text), 'every state of the box is the installer log so far');
          assert.ok(change.atEnd, 'scrolled to the end after every change');
        }
        assert.equal(changes.at(-1).text, final);
        assert.ok(changes.some((c) => c.overflows), 'the log outgrew the box');
        await context.close();
      },
    );
  });

  test('a failing pull ends with an empty line and "Installazione fallita: exit status 1", and polling stops', async () => {
    await withInstaller(
      {
        name: 'install-failed',
        prepare: (docker) => {
          docker.set('pull', 'exit', 1);
          docker.set('pull', 'err', 'Error response from daemon: pull access denied for vemra-backend, repository does not exist\n');
        },
      },
      async ({ page, installer, statusRequests }) => {
        await openForm({ page, installer });
        await page.getByRole('button', { name: 'Installa vemra' }).click();
        await page.locator('#log').getByText('Installazione fallita: exit status 1').waitFor();

        const status = await installer.status();
        assert.equal(status.phase, 'error');
        assert.equal(await logText(page), `${status.log}\n\nInstallazione fallita: exit status 1`);
        assert.match(await logText(page), /\n\nInstallazione fallita: exit status 1$/);
        assert.deepEqual(await shownViews(page), ['installView']);
        assert.equal(await dotColour(page, '#installDot'), red);
        assert.ok(
          await page.locator('#log').evaluate((box) => box.scrollTop + box.clientHeight >= box.scrollHeight - 1),
        );

        const asked = statusRequests().length;
        await sleep(4500); // three polling periods
        assert.equal(statusRequests().length, asked, 'no status request after the failure');
        await screenshot(page, 'install-failed');
      },
    );
  });

  test('after a failed run, a new run is followed from its start and not judged by the old outcome', async () => {
    await withInstaller(
      { name: 'rerun-after-failure', prepare: (docker) => docker.set('pull', 'exit', 1) },
      async ({ page, installer, docker }) => {
        await openForm({ page, installer });
        await page.getByRole('button', { name: 'Installa vemra' }).click();
        await page.locator('#log').getByText('Installazione fallita: exit status 1').waitFor();

        // Reload and try again, with the install request held back until the
        // page has seen the earlier run's "error" at least once.
        docker.clear('pull', 'exit');
        await page.reload();
        await page.locator('#formView').waitFor({ state: 'visible' });
        let release;
        const held = new Promise((resolve) => (release = resolve));
        await page.route(`${installer.origin}/api/install`, async (route) => {
          await held;
          await route.continue();
        });
        const staleSeen = page.waitForResponse(
          async (res) => res.url().endsWith('/api/status') && (await res.json()).phase === 'error',
        );
        await page.getByRole('button', { name: 'Installa vemra' }).click();
        await staleSeen;
        await sleep(500);
        assert.equal(await page.locator('#log').getByText('Installazione fallita').count(), 0);
        assert.deepEqual(await shownViews(page), ['installView']);
        release();
        await page.locator('#doneView').waitFor({ state: 'visible' });
        await screenshot(page, 'rerun-after-failure');
      },
    );
  });

  test('success shows the done view, and "Apri dashboard" opens the stored address in a new tab', async () => {
    await withInstaller({ name: 'install-done' }, async ({ page, installer, context, statusRequests }) => {
      // The dashboard itself is not there; the browser gets a stand-in page.
      await context.route('http://localhost:8080/**', (route) =>
        route.fulfill({ contentType: 'text/html', body: '<title>vemra</title>dashboard' }),
      );
      await openForm({ page, installer });
      await page.locator('#httpPort').fill('8080');
      await page.getByRole('button', { name: 'Installa vemra' }).click();
      await page.locator('#doneView').waitFor({ state: 'visible' });

      assert.deepEqual(await shownViews(page), ['doneView']);
      assert.equal((await installer.status()).url, 'http://localhost:8080');
      assert.equal(await page.locator('#doneView .status').innerText(), 'Fatto! vemra è in esecuzione.');
      assert.equal(
        await page.locator('#doneView .note').innerText(),
        'Si aprirà automaticamente il browser sulla dashboard, dove potrai creare il primo account amministratore.',
      );
      assert.equal(await dotColour(page, '#doneView .dot'), green);
      await screenshot(page, 'install-done');

      const opened = context.waitForEvent('page');
      await page.getByRole('button', { name: 'Apri dashboard' }).click();
      const dashboard = await opened;
      await dashboard.waitForLoadState();
      assert.equal(dashboard.url(), 'http://localhost:8080/');
      assert.equal(await dashboard.evaluate(() => window.opener), null, 'the dashboard cannot reach back');
      assert.equal(page.url(), `${installer.origin}/`, 'the installer page stays');

      const asked = statusRequests().length;
      await sleep(3500);
      assert.equal(statusRequests().length, asked, 'no polling after done');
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
        // The first poll is held until the pull output is in the log, so the
        // markup reaches both the first filling of the box and a later
        // addition to it.
        let held = false;
        await page.route(`${installer.origin}/api/status`, async (route) => {
          if (!held) {
            held = true;
            await eventually(async () => (await installer.status()).log.includes('[compose up -d]'), 'the pull step');
          }
          await route.continue();
        });
        await page.getByRole('button', { name: 'Installa vemra' }).click();
        await page.locator('#log').getByText('Installazione fallita: exit status 1').waitFor();

        const text = await logText(page);
        assert.ok(text.includes(hostile), 'the pull output stands as it was written');
        assert.ok(text.includes('<svg onload="window.pwned=4">'));
        assert.deepEqual(
          await page.locator('#log *').evaluateAll((els) => els.map((e) => [e.tagName, e.className, e.textContent])),
          [['SPAN', 'failure', 'Installazione fallita: exit status 1']],
          'no element from the output inside the log box, only the failure line',
        );
        assert.equal(await page.evaluate(() => window.pwned), undefined);
        await sleep(500);
        assert.deepEqual(
          requests.filter((r) => !/\/api\/(status|install)$/.test(r.url) && r.url !== `${installer.origin}/`),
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
        await page.locator('summary').tap();
        await page.locator('#smtpHost').waitFor({ state: 'visible' });
        assert.equal(await fitsWidth(), true, 'form fits');
        const [port, tls] = await Promise.all([page.locator('#smtpPort').boundingBox(), page.locator('#smtpTls').boundingBox()]);
        assert.ok(tls.x > port.x + port.width, 'the SMTP pair stays side by side');
        await screenshot(page, 'phone-form');

        await page.getByRole('button', { name: 'Installa vemra' }).tap();
        await page.locator('#log').getByText('Installazione fallita: exit status 1').waitFor();
        assert.equal(await fitsWidth(), true, 'log fits');
        await screenshot(page, 'phone-install-failed');
      },
    );
  });
});

// The page through a whole installation and its troubles, in real headless
// Chromium against the real installer with the fake docker: Docker not
// ready, taken ports, an earlier installation, reloads, failures, a lost
// installer, live progress and the frame guard.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

import {
  eventually,
  holdPort,
  browserForTests,
  readEnvFile,
  screenshotSizes,
  shownViews,
  sleep,
} from './harness.mjs';

const { withInstaller, browser } = browserForTests();

async function openForm({ page, installer }) {
  await page.goto(installer.origin);
  await page.locator('#formView').waitFor({ state: 'visible' });
}

async function openLog(page) {
  await page.locator('#logSection').waitFor({ state: 'visible' });
  if (!(await page.locator('#logSection').evaluate((d) => d.open))) await page.locator('#logSection summary').click();
  await page.locator('#log').waitFor({ state: 'visible' });
}

function logText(page) {
  return page.locator('#log').evaluate((box) => box.textContent);
}

/** Records, from the next load on, whether the form was ever displayed. */
function watchForm(page) {
  return page.addInitScript(() => {
    window.formEverShown = false;
    document.addEventListener('DOMContentLoaded', () => {
      const form = document.getElementById('formView');
      const look = () => {
        if (getComputedStyle(form).display !== 'none') window.formEverShown = true;
      };
      look();
      new MutationObserver(look).observe(form, { attributes: true });
    });
  });
}

const daemonDown =
  'Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the docker daemon running?\n';
const portTaken =
  'Error response from daemon: driver failed programming external connectivity on endpoint vemra-reverse-proxy-1 ' +
  '(3f2a9c1d0b7e): Bind for 0.0.0.0:80 failed: port is already allocated\n';

describe('Before the run', () => {
  test('with Docker missing, the check view says so in words with the installer\'s advice', async () => {
    await withInstaller(
      { name: 'check-missing', prepare: (docker) => docker.set('version', 'exit', 1) },
      async ({ page, installer }) => {
        // Status answers wait for the test's word.
        let release = () => {};
        let holding = true;
        await page.route(`${installer.origin}/api/status`, async (route) => {
          if (holding) await new Promise((resolve) => (release = resolve));
          await route.continue();
        });
        await page.goto(installer.origin);
        await page.locator('#dockerText').getByText('Verifica Docker in corso...').waitFor();
        assert.equal(await page.locator('#dockerDot').getAttribute('class'), 'dot neutral', 'not red before an answer');
        holding = false;
        release();
        // The headline says what the box below it says: Compose fails here.
        await page.locator('#dockerText').getByText('Manca Docker Compose', { exact: true }).waitFor();
        assert.equal(await page.locator('#dockerDot').getAttribute('class'), 'dot red');

        // A check under way says so.
        holding = true;
        await page.getByRole('button', { name: 'Ricontrolla', exact: true }).click();
        await page.locator('#recheckNote').getByText('Ricontrollo…').waitFor();
        holding = false;
        release();
        await page.locator('#recheckNote').getByText('Ricontrollo automatico ogni 3 secondi.').waitFor();

        const checks = await (await fetch(`${installer.origin}/api/checks`)).json();
        assert.notEqual(checks.docker.state, 'ready');
        const box = page.locator('#checkDocker');
        await box.waitFor({ state: 'visible' });
        assert.ok((await box.innerText()).includes(checks.docker.message), 'the installer\'s own words');
        assert.ok((await box.innerText()).includes(checks.docker.advice), 'what to do');
        assert.equal(await page.title(), 'Installazione vemra');
        await screenshotSizes(page, 'view-check');
        await page.unrouteAll({ behavior: 'ignoreErrors' });
      },
    );
  });

  test('with the daemon down the form still shows, with the state and its action above the button, until the daemon answers', async () => {
    await withInstaller(
      {
        name: 'daemon-down',
        prepare: (docker) => {
          docker.set('server', 'exit', 1);
          docker.set('server', 'err', daemonDown);
        },
      },
      async ({ page, installer, docker }) => {
        await openForm({ page, installer });
        const notice = page.locator('#formDocker');
        await notice.waitFor({ state: 'visible' });
        const checks = await (await fetch(`${installer.origin}/api/checks`)).json();
        assert.equal(checks.docker.state, 'daemonDown');
        const text = await notice.innerText();
        assert.ok(text.includes(checks.docker.message), 'what is the case');
        assert.ok(checks.docker.advice, 'the installer says what to do');
        assert.ok(text.includes(checks.docker.advice), 'what to do');
        assert.equal(checks.docker.action, 'startDocker');
        assert.ok(await notice.getByRole('button', { name: 'Avvia Docker', exact: true }).isVisible());
        // Above the install button, which stays usable.
        const [box, button] = await Promise.all([notice.boundingBox(), page.locator('#installBtn').boundingBox()]);
        assert.ok(box.y + box.height <= button.y);
        assert.ok(await page.locator('#installBtn').isEnabled());
        await screenshotSizes(page, 'view-form-daemon-down');

        // The daemon starts: the page notices by itself.
        docker.clear('server', 'exit');
        docker.clear('server', 'err');
        await notice.waitFor({ state: 'hidden' });
        assert.deepEqual(await shownViews(page), ['formView']);
      },
    );
  });

  test('a taken port is named beside its field as it is typed, with a free one offered; submit is not blocked', async () => {
    // Ports the test holds on every address, as another program would.
    const held = [await holdPort(80, '0.0.0.0'), await holdPort(8080, '0.0.0.0')];
    try {
      assert.ok(held.every(Boolean), 'the test could hold its ports');
      await withInstaller({ name: 'port-taken' }, async ({ page, installer, requests }) => {
        await openForm({ page, installer });
        // The default port is checked as soon as the form shows.
        const note = page.locator('#httpPort-note');
        await note.waitFor({ state: 'visible' });
        const first = await (await fetch(`${installer.origin}/api/ports?http=80&https=443`)).json();
        assert.equal(first.http.free, false);
        assert.equal(await page.locator('#httpPort-msg').innerText(), first.http.message);
        assert.equal(await page.locator('#httpPort').getAttribute('aria-describedby'), 'httpPort-msg');
        assert.ok(await page.locator('#httpsPort-note').isHidden(), 'the HTTPS port is free');
        await screenshotSizes(page, 'view-form-port-taken');

        // Typing another taken port: checked again after a pause in typing.
        const typedFrom = requests.length;
        await page.locator('#httpPort').fill('');
        await page.locator('#httpPort').pressSequentially('8080', { delay: 30 });
        await eventually(
          async () => (await page.locator('#httpPort-msg').count()) === 1 && (await page.locator('#httpPort-msg').innerText()).includes('8080'),
          'the message about 8080',
        );
        const asked = requests.filter((r) => r.url.includes('/api/ports?http=8080'));
        assert.ok(asked.length >= 1);
        assert.deepEqual(
          requests.slice(typedFrom).filter((r) => /\/api\/ports\?http=(8|80|808)&/.test(r.url)),
          [],
          'no check per keystroke',
        );
        const second = await (await fetch(`${installer.origin}/api/ports?http=8080&https=443`)).json();
        assert.ok(second.http.suggestion);
        await note.getByRole('button', { name: `Usa «${second.http.suggestion}»` }).click();
        assert.equal(await page.locator('#httpPort').inputValue(), second.http.suggestion);
        await eventually(async () => await note.isHidden(), 'the message to go once the port is free');
        assert.ok(await page.locator('#installBtn').isEnabled());
      });
    } finally {
      for (const server of held) server?.close();
    }
  });

  test('an address pasted as the hostname is cut down to its name, and the page says so', async () => {
    await withInstaller({ name: 'pasted-scheme' }, async ({ page, installer }) => {
      await openForm({ page, installer });
      await page.locator('#hostname').fill('https://vemra.example.it/dashboard');
      await page.keyboard.press('Tab');
      assert.equal(await page.locator('#hostname').inputValue(), 'vemra.example.it');
      assert.match(await page.locator('#hostname-msg').innerText(), /serve solo il nome/);
      assert.equal(await page.locator('#hostname').getAttribute('aria-describedby'), 'hostname-msg');
      assert.equal(await page.locator('#hostname').getAttribute('aria-invalid'), 'false', 'a note, not an error');

      // Pasted and submitted at once: cut down before it is sent.
      await page.locator('#hostname').fill('http://vemra.example.it');
      const posted = page.waitForRequest((req) => req.url() === `${installer.origin}/api/install`);
      await page.locator('#hostname').press('Enter');
      assert.equal(JSON.parse((await posted).postData()).hostname, 'vemra.example.it');
      await page.locator('#doneView').waitFor({ state: 'visible' });
    });
  });

  test('a second run is filled from the first one\'s settings and keeps its secrets, none of which reaches the page', async () => {
    const smtpPass = 'Sm7p-pw-never-shown';
    await withInstaller({ name: 'rerun-existing' }, async ({ page, installer, context }) => {
      // Every answer the page receives, whole; but the event stream that
      // says the page is open, which ends only with the page (it carries
      // the documents the run's own stream does, read here).
      const bodies = [];
      context.on('response', (res) => {
        if (new URL(res.url()).searchParams.has('presence')) return;
        bodies.push(res.text().then((t) => [res.url(), t], () => [res.url(), '']));
      });

      await openForm({ page, installer });
      await page.locator('#hostname').fill('vemra.example.it');
      await page.locator('#httpPort').fill('8080');
      await page.locator('#httpsPort').fill('8443');
      await page.locator('#adminEmail').fill('ops@example.it');
      await page.locator('#smtpSection summary').click();
      await page.locator('#smtpHost').fill('smtp.example.it');
      await page.locator('#smtpPort').fill('465');
      await page.locator('#smtpUser').fill('mailer');
      await page.locator('#smtpPass').fill(smtpPass);
      await page.locator('#smtpTls').uncheck();
      await page.getByRole('button', { name: 'Installa vemra' }).click();
      await page.locator('#doneView').waitFor({ state: 'visible' });
      const firstEnv = readEnvFile(installer.workDir);
      assert.ok(firstEnv.VEMRA_DB_PASSWORD && firstEnv.VEMRA_JWT_SECRET);

      // A new installer in the same folder, and the page opened again: it
      // opens on the installation, whose settings are one click away.
      const again = await installer.restart();
      await page.goto(again.origin);
      await page.locator('#manageView').waitFor({ state: 'visible' });
      await page.getByRole('button', { name: 'Modifica impostazioni' }).click();
      await page.locator('#formView').waitFor({ state: 'visible' });
      await page.locator('#existingBox').waitFor({ state: 'visible' });
      assert.match(await page.locator('#existingBox').innerText(), /mantenuti/);
      const values = await page.evaluate(() =>
        ['hostname', 'httpPort', 'httpsPort', 'adminEmail', 'smtpHost', 'smtpPort', 'smtpUser', 'smtpPass'].map(
          (id) => document.getElementById(id).value,
        ),
      );
      assert.deepEqual(values, ['vemra.example.it', '8080', '8443', 'ops@example.it', 'smtp.example.it', '465', 'mailer', '']);
      assert.equal(await page.locator('#smtpTls').isChecked(), false);
      assert.equal(await page.locator('#smtpSection').evaluate((d) => d.open), true);
      assert.ok(await page.locator('#smtpPassKeep').isVisible());
      assert.equal(await page.locator('#smtpPassKeep').isChecked(), true);
      assert.ok(await page.locator('#smtpPass').isDisabled(), 'nothing to type while the saved one is kept');
      await screenshotSizes(page, 'view-form-existing');

      // Unchecking lets a new one be typed; checking again keeps the old.
      await page.locator('#smtpPassKeep').uncheck();
      assert.ok(await page.locator('#smtpPass').isEnabled());
      await page.locator('#smtpPassKeep').check();

      const posted = page.waitForRequest((req) => req.url() === `${again.origin}/api/install`);
      await page.getByRole('button', { name: 'Installa vemra' }).click();
      const body = (await posted).postData();
      assert.equal(
        body,
        JSON.stringify({
          hostname: 'vemra.example.it',
          httpPort: '8080',
          httpsPort: '8443',
          adminEmail: 'ops@example.it',
          smtpHost: 'smtp.example.it',
          smtpPort: '465',
          smtpUser: 'mailer',
          smtpPass: '',
          smtpTls: false,
          smtpPassKeep: true,
        }),
      );
      await page.locator('#doneView').waitFor({ state: 'visible' });
      const secondEnv = readEnvFile(again.workDir);
      for (const name of ['VEMRA_DB_PASSWORD', 'VEMRA_JWT_SECRET', 'VEMRA_SMTP_PASSWORD']) {
        assert.equal(secondEnv[name], firstEnv[name], `${name} kept`);
      }
      assert.ok(firstEnv.VEMRA_SMTP_PASSWORD.includes(smtpPass));

      const answers = await Promise.all(bodies);
      assert.ok(answers.some(([url]) => url.includes('/api/checks')));
      for (const secret of [smtpPass, firstEnv.VEMRA_DB_PASSWORD, firstEnv.VEMRA_JWT_SECRET]) {
        const leaks = answers.filter(([, text]) => text.includes(secret)).map(([url]) => url);
        assert.deepEqual(leaks, [], 'no answer carries a secret');
      }
    });
  });

  test('on macOS the page offers to start Docker Desktop, and a short disk is told in GB', async () => {
    // This machine has neither macOS nor a full disk: the checks answer is
    // the installer's own with those parts changed, and the start request
    // reaches the real installer (which refuses it here, 501).
    await withInstaller({ name: 'macos-start' }, async ({ page, installer, requests }) => {
      await page.route(`${installer.origin}/api/checks`, async (route) => {
        const real = await (await route.fetch()).json();
        real.platform = 'macos';
        real.docker = {
          ...real.docker,
          state: 'daemonDown',
          message: 'Docker Desktop non è avviato.',
          advice: 'Avvia Docker Desktop e attendi che dica di essere pronto.',
          action: 'startDesktop',
          link: '',
        };
        real.disk = { freeBytes: 1_234_000_000, neededBytes: 2_000_000_000, enough: false };
        await route.fulfill({ json: real });
      });
      await openForm({ page, installer });
      const notice = page.locator('#formDocker');
      await notice.waitFor({ state: 'visible' });
      assert.match(await notice.innerText(), /Docker Desktop non è avviato\./);
      const disk = page.locator('#diskBox');
      assert.ok(await disk.isVisible());
      assert.match(await disk.innerText(), /Liberi: 1,2 GB; servono circa 2,0 GB\./);
      await screenshotSizes(page, 'view-form-macos-low-disk');

      await notice.getByRole('button', { name: 'Avvia Docker Desktop' }).click();
      await eventually(() => requests.some((r) => r.url === `${installer.origin}/api/start-docker` && r.method === 'POST'), 'the start request');
      await notice.getByText(/Non è stato possibile avviare Docker Desktop/).waitFor();
      assert.ok(await page.locator('#installBtn').isEnabled());
      // The page keeps checking while Docker is not ready.
      await page.unrouteAll({ behavior: 'ignoreErrors' });
    });
  });

  test('an install request while another run is under way shows that run', async () => {
    await withInstaller(
      { name: 'already-running', prepare: (docker) => docker.set('up', 'delay', 5) },
      async ({ page, installer, context }) => {
        const other = await context.newPage();
        await openForm({ page, installer });
        await openForm({ page: other, installer });
        await page.getByRole('button', { name: 'Installa vemra' }).click();
        await page.locator('#installView').waitFor({ state: 'visible' });

        const answered = other.waitForResponse((res) => res.url() === `${installer.origin}/api/install`);
        await other.getByRole('button', { name: 'Installa vemra' }).click();
        assert.equal((await answered).status(), 409);
        await other.locator('#installNotice').getByText("Un'installazione è già in corso").waitFor();
        assert.deepEqual(await shownViews(other), ['installView']);
        assert.equal((await installer.progress(0)).run, 1, 'no second run');
        await other.locator('#doneView').waitFor({ state: 'visible' });
        await page.locator('#doneView').waitFor({ state: 'visible' });
      },
    );
  });

  test('a page on another local port cannot show the installer in a frame', async () => {
    await withInstaller({ name: 'framing' }, async ({ installer }) => {
      const res = await fetch(`${installer.origin}/`);
      assert.equal(res.headers.get('content-security-policy'), "frame-ancestors 'none'");
      assert.equal(res.headers.get('x-frame-options'), 'DENY');

      const framer = http.createServer((req, out) => {
        out.setHeader('Content-Type', 'text/html');
        out.end(`<!doctype html><title>altro</title><iframe id="f" src="${installer.origin}/" width="600" height="400"></iframe>`);
      });
      await new Promise((resolve) => framer.listen(0, '127.0.0.1', resolve));
      // A context of its own: this page is meant to load from elsewhere.
      const context = await browser().newContext();
      const page = await context.newPage();
      try {
        const other = `http://127.0.0.1:${framer.address().port}/`;
        const loaded = page.waitForEvent('response', (res) => res.url() === `${installer.origin}/`);
        await page.goto(other);
        await loaded;
        await sleep(500);
        const frame = page.frames().find((f) => f !== page.mainFrame());
        assert.ok(frame, 'the frame exists');
        const inside = await frame.evaluate(() => document.querySelector('#installForm') !== null).catch(() => false);
        assert.equal(inside, false, 'the installer\'s page does not render inside the frame');
        assert.notEqual(frame.url(), `${installer.origin}/`, 'the frame was blocked');
      } finally {
        await context.close();
        framer.close();
      }
    });
  });
});

describe('During and after the run', () => {
  test('a reload during a run shows the run with its log, never the form; a reload after it shows the installation to manage', async () => {
    await withInstaller(
      { name: 'reload-run', prepare: (docker) => docker.set('up', 'delay', 6) },
      async ({ page, installer }) => {
        await openForm({ page, installer });
        await page.getByRole('button', { name: 'Installa vemra' }).click();
        await eventually(async () => (await installer.progress(0)).log.includes('[compose up -d]'), 'the start step');

        await watchForm(page);
        await page.reload();
        await page.locator('#installView').waitFor({ state: 'visible' });
        await openLog(page);
        await page.locator('#log').getByText('$ docker [compose up -d]').waitFor();
        assert.equal(await page.title(), 'Installazione vemra in corso');
        assert.ok((await installer.progress(0)).log.startsWith(await logText(page)), 'the log so far');
        assert.equal(
          await page.locator('#steps li.running').innerText().then((t) => t.replace(/\s+/g, ' ').trim()),
          '› 3. Avvio dei container in corso',
        );

        await page.locator('#doneView').waitFor({ state: 'visible' });
        assert.equal(await page.evaluate(() => window.formEverShown), false, 'the form never showed');
        // The finish is told once; after a reload the installation is there
        // to manage, with nothing said as if it had just happened.
        await page.reload();
        await page.locator('#manageView').waitFor({ state: 'visible' });
        assert.equal(await page.title(), 'La tua installazione vemra');
        assert.equal(await page.evaluate(() => window.formEverShown), false);
        assert.ok(await page.locator('#doneView').isHidden(), 'no "Fatto!" again');
        await page.locator('#manageServices li').first().waitFor();
        assert.equal(await page.locator('#manageUrl').innerText(), (await installer.progress(0)).url);
        assert.ok(await page.locator('#manageNotice').isHidden(), 'no notice of an action just ended');
        await page.locator('#schedulePanel').waitFor({ state: 'visible' });
      },
    );
  });

  test('a port failure explains itself; "Riprova" posts the same settings, "Modifica impostazioni" keeps every value', async () => {
    await withInstaller(
      {
        name: 'port-failure',
        prepare: (docker) => {
          docker.set('up', 'exit', 1);
          docker.set('up', 'err', portTaken);
        },
      },
      async ({ page, installer, docker, context }) => {
        await openForm({ page, installer });
        await page.locator('#hostname').fill('vemra.example.it');
        await page.locator('#adminEmail').fill('ops@example.it');
        const firstPost = page.waitForRequest((req) => req.url() === `${installer.origin}/api/install`);
        await page.getByRole('button', { name: 'Installa vemra' }).click();
        const firstBody = (await firstPost).postData();
        await page.locator('#errorView').waitFor({ state: 'visible' });

        const progress = await installer.progress(0);
        assert.equal(progress.failedStep, 'start');
        assert.equal(progress.diagnosis?.kind, 'portInUse');
        const explained = await page.locator('#diagnosis').innerText();
        for (const part of ['title', 'message']) assert.ok(explained.includes(progress.diagnosis[part]), part);
        // What to do about the port comes first in the advice, beside the form's own buttons.
        const advice = await page.locator('#advice').innerText();
        assert.ok(advice.includes(progress.diagnosis.action), advice);
        assert.equal(progress.advice[0].text, progress.diagnosis.action);
        assert.equal(progress.advice[0].action, 'settings');
        assert.equal(await page.locator('#failedStep').innerText(), 'Passo non riuscito: Avvio dei container.');

        // Copying the log.
        await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: installer.origin });
        await page.getByRole('button', { name: 'Copia log' }).click();
        await page.locator('#copyLogNote').getByText('Copiato').waitFor();
        assert.ok((await page.evaluate(() => navigator.clipboard.readText())).includes('Bind for 0.0.0.0:80 failed'));

        // A reload keeps the error view.
        await page.reload();
        await page.locator('#errorView').waitFor({ state: 'visible' });
        assert.equal(await page.title(), 'Installazione vemra non riuscita');
        assert.ok((await page.locator('#diagnosis').innerText()).includes(progress.diagnosis.title));

        // "Riprova": the same settings again (read back from the installer
        // after the reload), and the same failure.
        const retried = page.waitForRequest((req) => req.url() === `${installer.origin}/api/install`);
        await page.getByRole('button', { name: 'Riprova', exact: true }).click();
        const retryBody = JSON.parse((await retried).postData());
        const first = JSON.parse(firstBody);
        for (const key of ['hostname', 'httpPort', 'httpsPort', 'adminEmail', 'smtpHost', 'smtpPort', 'smtpUser', 'smtpTls']) {
          assert.equal(retryBody[key], first[key], key);
        }
        await eventually(async () => (await installer.progress(0)).run === 2 && (await installer.progress(0)).phase === 'error', 'the second run to fail');
        await page.locator('#errorView').waitFor({ state: 'visible' });

        // "Modifica impostazioni": the form, every value kept; a new port
        // and the run goes through.
        await page.getByRole('button', { name: 'Modifica impostazioni' }).click();
        await page.locator('#formView').waitFor({ state: 'visible' });
        assert.equal(await page.title(), 'Installazione vemra');
        assert.equal(await page.locator('#hostname').inputValue(), 'vemra.example.it');
        assert.equal(await page.locator('#adminEmail').inputValue(), 'ops@example.it');
        docker.clear('up', 'exit');
        docker.clear('up', 'err');
        await page.locator('#httpPort').fill('8080');
        await page.getByRole('button', { name: 'Installa vemra' }).click();
        await page.locator('#doneView').waitFor({ state: 'visible' });
        assert.equal(readEnvFile(installer.workDir).VEMRA_HTTP_PORT, '8080');
      },
    );
  });

  test('when the installer dies the page says so and stops claiming progress, then resumes once it is back', async () => {
    await withInstaller(
      { name: 'installer-lost', prepare: (docker) => docker.set('up', 'delay', 8) },
      async ({ page, installer }) => {
        await openForm({ page, installer });
        await page.locator('#hostname').fill('vemra.example.it');
        await page.getByRole('button', { name: 'Installa vemra' }).click();
        await page.locator('#installView').waitFor({ state: 'visible' });
        await page.locator('#steps li.running').getByText('Avvio dei container').waitFor();

        await installer.kill();
        await page.locator('#connection').waitFor({ state: 'visible' });
        assert.match(await page.locator('#connection').innerText(), /Connessione con l'installer persa/);
        assert.match(await page.locator('#connection').innerText(), /Avvialo di nuovo/);
        assert.equal(await page.locator('#connection').getAttribute('aria-live'), 'polite');
        assert.equal(await page.locator('#installDot').getAttribute('class'), 'dot neutral', 'no pulse');
        assert.ok(!(await page.locator('body').innerText()).includes('Installazione in corso'));
        assert.ok(!(await page.locator('#installView').innerText()).includes('in corso'), 'no step said to go on');
        assert.match(await page.locator('#stepNow').innerText(), /^Ultimo stato noto: Passo 3 di 4: Avvio dei container\.$/);
        await screenshotSizes(page, 'view-lost');

        // Back, on the same address, with no run: the files written before
        // the installer died make an installation, shown as such, with the
        // settings as they were.
        await installer.restart();
        await page.locator('#connection').waitFor({ state: 'hidden' });
        await page.locator('#manageView').waitFor({ state: 'visible' });
        await page.getByRole('button', { name: 'Modifica impostazioni' }).click();
        await page.locator('#formView').waitFor({ state: 'visible' });
        await eventually(async () => (await page.locator('#hostname').inputValue()) === 'vemra.example.it', 'the settings');
      },
    );
  });

  test('the download\'s bytes show as soon as a size is known, before the whole can be told', async () => {
    // The recorded first pull into an empty store, held twice: once with
    // every layer announced and none sized, once with two layers sized
    // while the others still wait.
    const held = (gate) => `while [ ! -f "$dir/${gate}" ]; do sleep 0.05; done\n`;
    const script =
      'recording="$fixtures/pull-empty-store.txt"\n' +
      'head -n 16 "$recording" >&2\n' + held('sized') +
      'sed -n 17,22p "$recording" >&2\n' + held('rest') +
      'tail -n +23 "$recording" >&2\n';
    await withInstaller(
      { name: 'pull-bytes-known', prepare: (docker) => fs.writeFileSync(path.join(docker.dir, 'pull.sh'), script) },
      async ({ page, installer, docker }) => {
        await openForm({ page, installer });
        await page.getByRole('button', { name: 'Installa vemra' }).click();
        const overall = page.locator('#overallText');
        const bar = page.locator('#overallBar');
        const logHas = (text) => eventually(async () => (await installer.progress(0)).log.includes(text), text);

        await logHas('9f05077682cb Waiting');
        let doc = await installer.progress(0);
        assert.equal(doc.percent, null);
        assert.deepEqual(doc.download, { bytesDone: 0, bytesKnown: 0 });
        await eventually(async () => (await overall.innerText()) === 'non ancora calcolabile', 'nothing known yet');

        fs.writeFileSync(path.join(docker.dir, 'sized'), '');
        await logHas('47073e5c6121 Download complete');
        doc = await installer.progress(0);
        assert.equal(doc.percent, null, 'layers of unknown size still wait');
        // 3.147 MB + 1.046 kB, both downloaded.
        assert.deepEqual(doc.download, { bytesDone: 3148046, bytesKnown: 3148046 });
        const known = 'scaricati 3,1 MB dei 3,1 MB noti finora';
        await eventually(async () => (await overall.innerText()) === known, 'the bytes known so far');
        assert.equal(await bar.getAttribute('aria-valuetext'), known);

        fs.writeFileSync(path.join(docker.dir, 'rest'), '');
        await page.locator('#doneView').waitFor({ state: 'visible' });
      },
    );
  });

  test('per-service progress grows while a slow pull streams, and a reader scrolled up in the log stays put', async () => {
    // Each service in turn: two layers, downloading in steps, with pauses.
    const services = ['postgres', 'backend', 'frontend', 'reverse-proxy'];
    let script = '';
    services.forEach((svc, i) => {
      const a = `${i}a1b2c3d4e5f`;
      const b = `${i}f6e5d4c3b2a`;
      script += `printf ' ${svc} Pulling \\n' >&2\n`;
      script += `printf ' ${a} Pulling fs layer \\n ${b} Pulling fs layer \\n' >&2\n`;
      for (let step = 1; step <= 6; step++) {
        const doneA = ((15.49 * step) / 6).toFixed(2);
        const doneB = ((4.2 * step) / 6).toFixed(2);
        const bar = '='.repeat(step * 8 - 1) + '>' + ' '.repeat(50 - step * 8);
        script += `printf ' ${a} Downloading [${bar}]  ${doneA}MB/15.49MB\\n' >&2\n`;
        script += `printf ' ${b} Downloading [${bar}]  ${doneB}MB/4.2MB\\n' >&2\n`;
        for (let n = 0; n < 6; n++) script += `printf ' ${svc} log line ${step}.${n}\\n' >&2\n`;
        script += 'sleep 0.8\n';
      }
      script += `printf ' ${a} Pull complete \\n ${b} Pull complete \\n ${svc} Pulled \\n' >&2\n`;
    });
    await withInstaller(
      { name: 'slow-pull', prepare: (docker) => fs.writeFileSync(path.join(docker.dir, 'pull.sh'), script) },
      async ({ page, installer }) => {
        await openForm({ page, installer });
        await page.getByRole('button', { name: 'Installa vemra' }).click();
        await page.locator('#installView').waitFor({ state: 'visible' });

        // What the page shows for postgres, sampled until its pull is over.
        const seen = [];
        await eventually(async () => {
          const text = await page.locator('#services li').first().innerText().catch(() => '');
          if (seen.at(-1) !== text) seen.push(text);
          return /scaricato/.test(text) || (await installer.progress(0)).log.includes('[compose up -d]');
        }, 'the postgres pull to end');
        const sizes = seen
          .map((t) => /([\d,]+) MB di ([\d,]+) MB/.exec(t))
          .filter(Boolean)
          .map((m) => Number(m[1].replace(',', '.')));
        assert.ok(sizes.length >= 2, `sizes shown while pulling: ${seen.join(' | ')}`);
        for (let i = 1; i < sizes.length; i++) assert.ok(sizes[i] > sizes[i - 1], 'the figure grows');
        assert.ok(seen.some((t) => /di 19,7 MB/.test(t)), 'the total is both layers in decimal MB');
        assert.ok(seen.some((t) => /scaricato/.test(t)), 'the pull ends in words');

        // While the other services pull: a reader scrolled up is not pulled down.
        await openLog(page);
        await page.locator('#log').evaluate((box) => (box.scrollTop = 0));
        const before = (await logText(page)).length;
        await eventually(async () => (await logText(page)).length > before + 200, 'more lines to arrive');
        assert.equal(await page.locator('#log').evaluate((box) => box.scrollTop), 0, 'left where the reader is');
        await screenshotSizes(page, 'view-install');

        // Back at the end, the box follows again.
        await page.locator('#log').evaluate((box) => (box.scrollTop = box.scrollHeight));
        const atEnd = () => page.locator('#log').evaluate((box) => box.scrollTop + box.clientHeight >= box.scrollHeight - 4);
        const length = (await logText(page)).length;
        await eventually(async () => (await logText(page)).length > length, 'more lines');
        assert.ok(await atEnd(), 'follows the end');

        // The box can be made taller.
        const height = (await page.locator('#log').boundingBox()).height;
        await page.getByRole('button', { name: 'Espandi' }).click();
        assert.ok((await page.locator('#log').boundingBox()).height > height);
        assert.equal(await page.locator('#expandBtn').getAttribute('aria-expanded'), 'true');
        await page.getByRole('button', { name: 'Riduci' }).click();
        await page.locator('#doneView').waitFor({ state: 'visible' });
      },
    );
  });

  test('during the ready step the page names the services it waits for, each with its state in words', async () => {
    // The stack answers "backend starting" until the test says it is up
    // (recorded answers of Compose 2.26).
    const fixtures = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..', 'fixtures', 'compose-2.26');
    const ps =
      `if [ -f "$dir/stack-ready" ]; then cat '${fixtures}/ps-all-healthy.json'; ` +
      `else cat '${fixtures}/ps-all-starting.json'; fi\n`;
    await withInstaller(
      {
        name: 'waiting-for',
        prepare: (docker) => {
          fs.writeFileSync(path.join(docker.dir, 'ps.sh'), ps);
          fs.writeFileSync(path.join(docker.dir, 'psall.sh'), ps);
        },
      },
      async ({ page, installer, docker }) => {
        await openForm({ page, installer });
        await page.getByRole('button', { name: 'Installa vemra' }).click();
        await page.locator('#waiting').getByText('In attesa di: backend', { exact: true }).waitFor();
        const progress = await installer.progress(0);
        assert.deepEqual(progress.waitingFor, ['backend']);
        assert.match(await page.locator('#steps li.running').innerText(), /Attesa che tutto sia pronto/);
        const backend = page.locator('#services li', { hasText: 'backend' });
        assert.match(await backend.innerText(), /in esecuzione, in avvio/);
        assert.match(await page.locator('#services li', { hasText: 'postgres' }).innerText(), /pronto/);
        await screenshotSizes(page, 'view-install-ready');

        fs.writeFileSync(path.join(docker.dir, 'stack-ready'), '');
        await page.locator('#doneView').waitFor({ state: 'visible' });
        const states = await page.locator('#doneServices li').allInnerTexts();
        assert.deepEqual(
          states.map((t) => t.replace(/\s+/g, ' ').trim()),
          ['postgres pronto', 'backend pronto', 'frontend in esecuzione', 'reverse-proxy in esecuzione'],
        );
      },
    );
  });

  test('the log view strips terminal escapes and treats a carriage return as a rewrite of the line', async () => {
    const script =
      "printf ' postgres Pulling \\n' >&2\n" +
      "printf '\\033[1m\\033[32mgreen bold\\033[0m plain\\n' >&2\n" +
      "printf 'first try\\rsecond try\\rthird\\n' >&2\n" +
      "printf 'windows line\\r\\n' >&2\n" +
      "printf ' postgres Pulled \\n' >&2\n";
    await withInstaller(
      { name: 'log-escapes', prepare: (docker) => fs.writeFileSync(path.join(docker.dir, 'pull.sh'), script) },
      async ({ page, installer }) => {
        await openForm({ page, installer });
        await page.getByRole('button', { name: 'Installa vemra' }).click();
        await page.locator('#doneView').waitFor({ state: 'visible' });
        await openLog(page);
        const text = await logText(page);
        assert.ok(text.includes('\ngreen bold plain\n'), 'no escape sequences');
        assert.ok(text.includes('\nthird\n'), 'the line as last written');
        assert.ok(!text.includes('first try'));
        assert.ok(text.includes('\nwindows line\n'));
        assert.ok(!/[\x1b\r]/.test(text));
        assert.ok((await installer.progress(0)).log.includes('\x1b[32m'), 'the installer keeps the raw log');
      },
    );
  });
});

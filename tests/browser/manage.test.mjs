// "La tua installazione": the manage view and every action it starts, in
// real headless Chromium against the real installer with the fake docker.
// Each action is a run like the install: its own steps, its log, its end
// back on the manage view, a reload in the middle, a failure, a refusal.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import {
  accessibilityViolations,
  browserForTests,
  eventually,
  focusRings,
  readEnvFile,
  screenshotSizes,
  shownViews,
  sleep,
} from './harness.mjs';

const { withInstaller } = browserForTests();

// Dates show in the browser's time zone: UTC here, so they read as stored.
const contextOptions = { timezoneId: 'UTC' };

const fixtures = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..', 'fixtures', 'compose-2.26');

/** The recorded "ps --all" answer with every container stopped, as "compose stop" leaves them. */
function psAllStopped() {
  return fs
    .readFileSync(path.join(fixtures, 'ps-all-healthy.json'), 'utf8')
    .split('\n')
    .filter(Boolean)
    .map((line) => JSON.stringify({ ...JSON.parse(line), State: 'exited', Health: '', Status: 'Exited (0) 2 seconds ago' }))
    .join('\n');
}

/**
 * Has "compose stop" wait until the test writes stop.gate into the fake's
 * folder, then answer as it does by default.
 */
function holdStop(docker) {
  fs.writeFileSync(
    path.join(docker.dir, 'stop.sh'),
    'while [ ! -e "$dir/stop.gate" ]; do sleep 0.05; done\n' +
      'for c in reverse-proxy frontend backend postgres; do\n' +
      '  echo " Container vemra-$c-1  Stopping" >&2; echo " Container vemra-$c-1  Stopped" >&2\n' +
      'done\n',
  );
}

/** Has "compose down" leave no container behind, as Docker's does. */
function downRemovesContainers(docker) {
  fs.writeFileSync(path.join(docker.dir, 'down.sh'), ': > "$dir/psall.out"\n');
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

async function stackDocument(installer) {
  return (await fetch(`${installer.origin}/api/stack`)).json();
}

/** Installs with the form's defaults and waits for the finish view. */
async function install({ page, installer }) {
  await page.goto(installer.origin);
  await page.locator('#formView').waitFor({ state: 'visible' });
  await page.getByRole('button', { name: 'Installa vemra' }).click();
  await page.locator('#doneView').waitFor({ state: 'visible' });
}

/** Installs, then opens the manage view from the finish view. */
async function installAndManage(session) {
  await install(session);
  await session.page.getByRole('button', { name: 'La tua installazione →' }).click();
  await session.page.locator('#manageView').waitFor({ state: 'visible' });
}

/**
 * What no failure's view may say: another action's retry, a program other
 * than the page, a log "above" (it is below), or a raw exit status.
 */
async function assertNoStrayWords(page) {
  const text = await page.locator('#errorView').innerText();
  for (const stray of ["Riprova l'installazione", 'Docker Desktop', 'qui sopra', 'exit status', 'Errore:']) {
    assert.ok(!text.includes(stray), `"${stray}" in: ${text}`);
  }
}

function oneLine(text) {
  return text.replace(/\s+/g, ' ').trim();
}

async function stepTexts(page) {
  return (await page.locator('#steps li').allInnerTexts()).map(oneLine);
}

/** "2026-12-15T12:10:09Z" as the page shows it in UTC. */
function day(iso) {
  const [y, m, d] = iso.slice(0, 10).split('-');
  return `${d}/${m}/${y}`;
}

describe('The manage view', () => {
  test('the finish view leads to it with no shell command; it shows the address, each service with its version, the data and the last backup; a new installer opens on it', async () => {
    // Docker's answer about the stack's images, as recorded.
    const inspected = (docker) =>
      docker.set('imageinspect', 'out', fs.readFileSync(path.join(fixtures, '..', 'docker-26.1', 'image-inspect-stack.json'), 'utf8'));
    await withInstaller({ name: 'manage-view', contextOptions, prepare: inspected }, async (session) => {
      const { page, installer, requests } = session;
      await install(session);
      const done = await page.locator('#doneView').innerText();
      assert.ok(!/docker|compose|\bcd\b/.test(done), 'no command to type');
      await page.getByRole('button', { name: 'La tua installazione →' }).click();
      await page.locator('#manageView').waitFor({ state: 'visible' });
      assert.equal(await page.title(), 'La tua installazione vemra');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'manageHeading', 'the focus moves to the view');

      const doc = await stackDocument(installer);
      assert.equal(doc.installed, true);
      await page.locator('#manageServices li').first().waitFor();
      assert.equal(await page.locator('#manageUrl').innerText(), doc.url);
      assert.equal(await page.locator('#manageDir').innerText(), doc.workDir);
      assert.equal(await page.locator('#manageState').innerText(), 'vemra è in esecuzione');
      const rows = await page.locator('#manageServices li').allInnerTexts();
      assert.equal(rows.length, doc.services.length);
      assert.ok(doc.services.every((s) => s.tag && s.digest && s.created), 'every version is known');
      doc.services.forEach((s, i) => {
        const row = oneLine(rows[i]);
        assert.ok(row.startsWith(`${s.name} `), row);
        if (s.tag) assert.ok(row.includes(s.tag), `${s.name}: its tag`);
        if (s.digest) assert.ok(row.includes(s.digest.replace(/^sha256:/, '').slice(0, 12)), `${s.name}: its short digest`);
        if (s.digest) assert.ok(!row.includes(s.digest.replace(/^sha256:/, '').slice(0, 13)), `${s.name}: 12 digits only`);
        if (s.created) assert.ok(row.includes(`immagine del ${day(s.created)}`), `${s.name}: its date`);
      });
      assert.match(
        await page.locator('#dataSize').innerText(),
        typeof doc.dataBytes === 'number' ? /^\d+(,\d)? (byte|kB|MB|GB)$/ : /^non noto$/,
      );
      assert.equal(await page.locator('#lastBackup').innerText(), 'nessun backup finora');
      for (const name of ['Ferma', 'Aggiorna', 'Backup ora', 'Ripristina', 'Mostra la cartella dei backup', 'Log dei servizi', 'Modifica impostazioni', 'Disinstalla']) {
        assert.ok(await page.getByRole('button', { name, exact: true }).isVisible(), name);
      }
      assert.ok(await page.locator('#startBtn').isHidden(), 'nothing to start while everything runs');
      assert.ok(!/docker compose/.test(await page.locator('body').innerText()), 'no shell command anywhere');
      await page.locator('#schedulePanel').getByText('Backup automatici', { exact: true }).waitFor();
      await page.locator('#schedulePolicy').getByText(/ultimi 7 giorni/).waitFor();
      assert.deepEqual(await accessibilityViolations(page), [], 'the manage view with its automatic backups');
      await screenshotSizes(page, 'view-manage');

      // Kept live, calmly: the stack is asked again every few seconds, not more.
      const asked = () => requests.filter((r) => r.url === `${installer.origin}/api/stack`).length;
      const before = asked();
      await eventually(() => asked() > before, 'the stack asked again');
      const after = asked();
      await sleep(3000);
      assert.ok(asked() <= after + 1, 'no busy polling');

      // "Apri" opens the dashboard's address in a tab of its own.
      await session.context.route(`${doc.url}/**`, (route) => route.fulfill({ contentType: 'text/html', body: 'dashboard' }));
      const opened = session.context.waitForEvent('page');
      await page.getByRole('button', { name: 'Apri', exact: true }).click();
      assert.equal((await opened).url(), `${doc.url}/`);
      await (await opened).close();

      // "Modifica impostazioni": today's settings in the form, and a way back.
      await page.getByRole('button', { name: 'Modifica impostazioni' }).click();
      await page.locator('#formView').waitFor({ state: 'visible' });
      await page.locator('#existingBox').waitFor({ state: 'visible' });
      assert.equal(await page.locator('#hostname').inputValue(), 'localhost');
      await page.getByRole('button', { name: 'Torna a «La tua installazione»' }).click();
      await page.locator('#manageView').waitFor({ state: 'visible' });

      // A new installer in the same folder: the page opens here, never on the form.
      const again = await installer.restart();
      await watchForm(page);
      await page.goto(again.origin);
      await page.locator('#manageView').waitFor({ state: 'visible' });
      await page.locator('#manageServices li').first().waitFor();
      assert.equal(await page.evaluate(() => window.formEverShown), false);
    });
  });
});

describe('Actions', () => {
  test('"Ferma" and "Avvia" are runs with their own steps: followed live, resumed after a reload, back on the manage view with the state kept live', async () => {
    await withInstaller(
      { name: 'manage-stop-start', contextOptions },
      async (session) => {
        const { page, installer, docker } = session;
        await installAndManage(session);

        // The stop waits for the test: a reload must come while it runs,
        // however long the screenshots before it take.
        holdStop(docker);
        await page.getByRole('button', { name: 'Ferma', exact: true }).click();
        await page.locator('#installView').waitFor({ state: 'visible' });
        assert.equal(await page.locator('#installText').innerText(), 'Arresto di vemra in corso...');
        assert.equal(await page.title(), 'Arresto di vemra in corso');
        assert.equal(await page.locator('#steps').getAttribute('aria-label'), "Passi dell'operazione");
        await page.locator('#steps li.running').waitFor();
        assert.deepEqual(await stepTexts(page), ['› 1. Arresto dei container in corso']);
        assert.equal(await page.locator('#stepNow').getAttribute('aria-live'), 'polite');
        await screenshotSizes(page, 'view-action-stop');

        // A reload in the middle shows the same run, never the form.
        await watchForm(page);
        await page.reload();
        await page.locator('#installView').waitFor({ state: 'visible' });
        assert.equal(await page.locator('#installText').innerText(), 'Arresto di vemra in corso...');
        fs.writeFileSync(path.join(docker.dir, 'psall.out'), psAllStopped());
        fs.writeFileSync(path.join(docker.dir, 'stop.gate'), '');
        await page.locator('#manageView').waitFor({ state: 'visible' });
        assert.equal(await page.evaluate(() => window.formEverShown), false);
        const progress = await installer.progress(0);
        assert.equal(progress.action, 'stop');
        assert.equal(progress.phase, 'done');
        assert.match(await page.locator('#manageNotice').innerText(), /^vemra è fermo\./);
        await page.locator('#manageState').getByText('vemra è fermo', { exact: true }).waitFor();
        await page.locator('#startBtn').waitFor({ state: 'visible' });
        assert.ok(await page.locator('#stopBtn').isHidden());
        assert.match(oneLine(await page.locator('#manageServices li').first().innerText()), /^postgres fermo /);
        await screenshotSizes(page, 'view-manage-stopped');

        // "Avvia": the start and the wait for readiness, as the install does.
        docker.clear('stop', 'sh');
        fs.rmSync(path.join(docker.dir, 'psall.out'));
        await page.getByRole('button', { name: 'Avvia', exact: true }).click();
        await page.locator('#manageNotice').getByText('vemra è di nuovo in esecuzione.').waitFor();
        const started = await installer.progress(0);
        assert.equal(started.action, 'start');
        assert.deepEqual(started.steps.map((s) => s.id), ['start', 'ready']);
        await page.locator('#manageState').getByText('vemra è in esecuzione', { exact: true }).waitFor();
      },
    );
  });

  test('a failed action names its step and diagnosis, keeps its log and leads back to the manage view', async () => {
    await withInstaller({ name: 'manage-stop-failed', contextOptions }, async (session) => {
      const { page, installer, docker } = session;
      await installAndManage(session);
      docker.set('stop', 'exit', 1);
      docker.set('stop', 'err', 'Error response from daemon: cannot stop container: permission denied\n');
      await page.getByRole('button', { name: 'Ferma', exact: true }).click();
      await page.locator('#errorView').waitFor({ state: 'visible' });
      const progress = await installer.progress(0);
      assert.equal(progress.action, 'stop');
      assert.equal(await page.locator('#errorText').innerText(), 'Arresto non riuscito');
      assert.equal(await page.title(), 'Arresto di vemra non riuscito');
      assert.equal(await page.locator('#failedStep').innerText(), 'Passo non riuscito: Arresto dei container.');
      const explained = await page.locator('#diagnosis').innerText();
      assert.ok(explained.includes(progress.diagnosis ? progress.diagnosis.title : progress.error));
      // In Italian, with the stop's own advice; the exit status is for the log.
      assert.equal(progress.outcome, 'failed');
      assert.equal(oneLine(explained), 'Docker non ha portato a termine il passo «Arresto dei container».');
      const advice = await page.locator('#advice').innerText();
      for (const item of progress.advice) assert.ok(advice.includes(item.text), item.text);
      assert.match(advice, /vemra potrebbe essere ancora in esecuzione/);
      await assertNoStrayWords(page);
      assert.deepEqual(await accessibilityViolations(page), [], 'a failed action with its advice');
      assert.ok(await page.locator('#editBtn').isHidden());
      await page.locator('#logSection summary').click();
      assert.equal(await page.locator('#log').evaluate((b) => b.textContent), progress.log);
      assert.match(progress.log, /errore: exit status 1/);
      await screenshotSizes(page, 'view-action-failed');
      // "Riprova" stops vemra again, not an install.
      docker.clear('stop', 'exit');
      docker.clear('stop', 'err');
      const again = page.waitForRequest((req) => req.url() === `${installer.origin}/api/stack/stop`);
      await page.locator('#retryBtn').click();
      await again;
      await page.locator('#manageNotice').getByText(/^vemra è fermo/).waitFor();
    });
  });

  test('the steps and their words are the installer\'s: the page shows whatever list the progress document brings', async () => {
    await withInstaller({ name: 'manage-steps-from-document', contextOptions }, async (session) => {
      const { page, installer } = session;
      await installAndManage(session);
      const before = await installer.progress(0);
      const doc = {
        ...before,
        run: before.run + 1,
        phase: 'installing',
        action: 'stop',
        outcome: null,
        logStart: before.logEnd,
        from: before.logEnd,
        log: '',
        steps: [
          { id: 'stop', label: 'Arresto dei container', state: 'done' },
          { id: 'tidy', label: 'Un passo che la pagina non conosce', state: 'running' },
          { id: 'start', label: 'Avvio dei container', state: 'pending' },
        ],
        advice: [],
      };
      await page.route(`${installer.origin}/api/stack/stop`, (route) => route.fulfill({ status: 202, body: '' }));
      await page.route(`${installer.origin}/api/events*`, (route) =>
        route.fulfill({
          contentType: 'text/event-stream',
          body: `retry: 60000\nid: ${doc.logEnd}\nevent: progress\ndata: ${JSON.stringify(doc)}\n\n`,
        }),
      );
      await page.getByRole('button', { name: 'Ferma', exact: true }).click();
      await page.locator('#steps li').nth(2).waitFor();
      assert.deepEqual(await stepTexts(page), [
        '✓ 1. Arresto dei container fatto',
        '› 2. Un passo che la pagina non conosce in corso',
        '○ 3. Avvio dei container da fare',
      ]);
      assert.equal(await page.locator('#stepNow').innerText(), 'Passo 2 di 3: Un passo che la pagina non conosce, in corso.');
      // An action without a download goes by its steps.
      assert.equal(await page.locator('#overallText').innerText(), 'Passo 2 di 3');
      assert.deepEqual(await accessibilityViolations(page), [], 'a run by its steps');
      await page.unrouteAll({ behavior: 'ignoreErrors' });
    });
  });

  test('an action while another runs: the answer names what runs and the page follows that run; a lost installer is told', async () => {
    await withInstaller({ name: 'manage-busy', contextOptions, prepare: (docker) => docker.set('stop', 'delay', 4) }, async (session) => {
      const { page, installer, context } = session;
      await installAndManage(session);
      const other = await context.newPage();
      await other.goto(installer.origin);
      await other.locator('#manageView').waitFor({ state: 'visible' });

      await page.getByRole('button', { name: 'Ferma', exact: true }).click();
      await page.locator('#installView').waitFor({ state: 'visible' });
      await other.getByRole('button', { name: 'Disinstalla' }).click();
      const answered = other.waitForResponse((res) => res.url() === `${installer.origin}/api/uninstall`);
      await other.locator('#uninstallDialog').getByRole('button', { name: 'Disinstalla', exact: true }).click();
      const answer = await answered;
      assert.equal(answer.status(), 409);
      const text = (await answer.text()).trim();
      assert.equal(text, "L'arresto di vemra è già in corso.");
      await other.locator('#installNotice').getByText(text).waitFor();
      assert.equal(await other.locator('#installText').innerText(), 'Arresto di vemra in corso...');
      assert.equal((await installer.progress(0)).action, 'stop', 'nothing else began');

      // The installer goes away in the middle: the page says so and claims nothing.
      await page.locator('#installText').getByText('Arresto di vemra in corso...').waitFor();
      await installer.kill();
      await page.locator('#connection').waitFor({ state: 'visible' });
      assert.equal(await page.locator('#installText').innerText(), "L'installer non risponde: non so se l'arresto prosegue.");
      assert.equal(await page.locator('#installDot').getAttribute('class'), 'dot neutral');
      await screenshotSizes(page, 'view-action-lost');
      await other.close();
    });
  });
});

describe('Log dei servizi', () => {
  test('the last 200 lines of the chosen service, followed calmly while open and no longer once closed', async () => {
    await withInstaller({ name: 'manage-logs', contextOptions }, async (session) => {
      const { page, installer, docker, requests } = session;
      await installAndManage(session);
      const logsAsked = () => requests.filter((r) => r.url.startsWith(`${installer.origin}/api/logs?`));
      docker.set('logs', 'out', 'backend-1  | listening on :8080\n');
      await page.getByRole('button', { name: 'Log dei servizi' }).click();
      assert.equal(await page.locator('#logsBtn').getAttribute('aria-expanded'), 'true');
      await page.locator('#serviceLog').getByText('backend-1  | listening on :8080').waitFor();
      assert.equal(logsAsked().at(-1).url, `${installer.origin}/api/logs?service=backend&tail=200`);

      // New lines show while the panel stays open.
      docker.set('logs', 'out', 'backend-1  | listening on :8080\nbackend-1  | GET /api/health 200\n');
      await page.locator('#serviceLog').getByText('GET /api/health 200').waitFor();
      await screenshotSizes(page, 'view-manage-logs');

      // Another service.
      docker.set('logs', 'out', 'postgres-1  | database system is ready to accept connections\n');
      await page.locator('#logsService').selectOption('postgres');
      await page.locator('#serviceLog').getByText('ready to accept connections').waitFor();
      assert.equal(logsAsked().at(-1).url, `${installer.origin}/api/logs?service=postgres&tail=200`);
      assert.ok(!(await page.locator('#serviceLog').innerText()).includes('backend-1'), 'only the chosen service');

      // Closed: nothing more is asked.
      await page.getByRole('button', { name: 'Log dei servizi' }).click();
      assert.ok(await page.locator('#logsPanel').isHidden());
      const asked = logsAsked().length;
      await sleep(4000);
      assert.equal(logsAsked().length, asked);
    });
  });
});

describe('Disinstalla', () => {
  test('by default the data stays; the form comes back prefilled and says what can be brought back', async () => {
    await withInstaller({ name: 'manage-uninstall-keep', contextOptions, prepare: downRemovesContainers }, async (session) => {
      const { page, installer } = session;
      await installAndManage(session);
      await page.getByRole('button', { name: 'Disinstalla' }).click();
      const dialog = page.locator('#uninstallDialog');
      await dialog.waitFor({ state: 'visible' });
      assert.equal(await page.evaluate(() => document.activeElement.id), 'uninstallCancelBtn', 'the focus is in the dialog, on the safe choice');
      assert.equal(await page.locator('#deleteData').isChecked(), false, 'never preselected');
      assert.equal(await page.locator('#removeImages').isChecked(), false);
      assert.ok(await page.locator('#deleteBox').isHidden());
      await screenshotSizes(page, 'view-uninstall-dialog');

      // Esc leaves everything as it was.
      await page.keyboard.press('Escape');
      await dialog.waitFor({ state: 'hidden' });
      await page.getByRole('button', { name: 'Disinstalla' }).click();

      const posted = page.waitForRequest((req) => req.url() === `${installer.origin}/api/uninstall`);
      await dialog.getByRole('button', { name: 'Disinstalla', exact: true }).click();
      assert.deepEqual(JSON.parse((await posted).postData()), { deleteData: false, removeImages: false });
      await page.locator('#formView').waitFor({ state: 'visible' });
      const progress = await installer.progress(0);
      assert.equal(progress.action, 'uninstall');
      assert.equal(progress.phase, 'done');
      const box = await page.locator('#uninstalledBox').innerText();
      assert.match(box, /vemra è stato disinstallato\./);
      assert.match(box, /I dati \(il database e l'autorità di certificazione\) sono rimasti su questo computer/);
      assert.equal(await page.locator('#hostname').inputValue(), 'localhost', 'the settings kept');
      assert.ok(await page.locator('#formBackBtn').isHidden(), 'no installation to go back to');
      await screenshotSizes(page, 'view-form-after-uninstall');

      // A new installer in the folder the uninstall left: the form again,
      // saying what is there, never the manage view of a stack that is gone.
      const again = await installer.restart();
      await page.goto(again.origin);
      await page.locator('#formView').waitFor({ state: 'visible' });
      await page.locator('#uninstalledBox').getByText(/nessun container/).waitFor();
      assert.match(await page.locator('#uninstalledBox').innerText(), /I dati \(il database e l'autorità di certificazione\) sono rimasti/);
      assert.equal(await page.locator('#hostname').inputValue(), 'localhost');
      // The e-mail was left empty: it comes back empty, while the stack
      // keeps the address it needs.
      assert.equal(await page.locator('#adminEmail').inputValue(), '');
      assert.equal(readEnvFile(installer.workDir).VEMRA_ADMIN_NOTIFICATION_EMAIL, 'admin@localhost');
    });
  });

  test('"Elimina anche i dati" asks for the hostname typed, offers a last backup, and images go only when asked', async () => {
    await withInstaller({ name: 'manage-uninstall-delete', contextOptions, prepare: downRemovesContainers }, async (session) => {
      const { page, installer } = session;
      await page.goto(installer.origin);
      await page.locator('#formView').waitFor({ state: 'visible' });
      await page.locator('#hostname').fill('vemra.example.it');
      await page.getByRole('button', { name: 'Installa vemra' }).click();
      await page.locator('#doneView').waitFor({ state: 'visible' });
      await page.getByRole('button', { name: 'La tua installazione →' }).click();
      await page.getByRole('button', { name: 'Disinstalla' }).click();

      const confirm = page.locator('#uninstallConfirmBtn');
      await page.locator('#deleteData').check();
      assert.ok(await page.locator('#deleteBox').isVisible());
      assert.equal(await page.evaluate(() => document.activeElement.id), 'confirmHost');
      await page.locator('#confirmHostLabel').getByText(/nome host di questa installazione: vemra\.example\.it$/).waitFor();
      assert.equal(await page.locator('#backupFirst').isChecked(), true, 'a last backup is offered');
      assert.ok(await confirm.isDisabled(), 'not without the hostname');
      await page.locator('#confirmHost').fill('vemra.example');
      assert.ok(await confirm.isDisabled(), 'not with another name');
      await page.locator('#confirmHost').fill('vemra.example.it');
      assert.ok(await confirm.isEnabled());
      assert.equal(await confirm.innerText(), 'Disinstalla ed elimina i dati');
      await page.locator('#removeImages').check();
      await screenshotSizes(page, 'view-uninstall-delete');

      // Changing one's mind hides the confirmation and sends none.
      await page.locator('#deleteData').uncheck();
      assert.ok(await page.locator('#deleteBox').isHidden());
      await page.locator('#deleteData').check();

      const posted = page.waitForRequest((req) => req.url() === `${installer.origin}/api/uninstall`);
      await confirm.click();
      assert.deepEqual(JSON.parse((await posted).postData()), {
        deleteData: true,
        removeImages: true,
        confirm: 'vemra.example.it',
        backupFirst: true,
      });
      await page.locator('#formView').waitFor({ state: 'visible' });
      const progress = await installer.progress(0);
      assert.deepEqual(progress.steps.map((s) => s.id), ['backup', 'remove'], 'the last backup first');
      await page.locator('#uninstalledBox').getByText(/Il backup è rimasto nella cartella/).waitFor();
      const box = await page.locator('#uninstalledBox').innerText();
      assert.match(box, /I dati sono stati eliminati\./);
      assert.match(box, /«Ripristina da un backup» lo riporta indietro, dati compresi\./);
      assert.match(box, /Le immagini sono state rimosse/);
      assert.equal(await page.locator('#hostname').inputValue(), 'vemra.example.it');
    });
  });
});

describe('Aggiorna', () => {
  test('with nothing new the page says "vemra è già aggiornato" and restarts nothing', async () => {
    await withInstaller({ name: 'manage-update-current', contextOptions }, async (session) => {
      const { page, installer, docker } = session;
      await installAndManage(session);
      const callsBefore = docker.calls().length;
      await page.getByRole('button', { name: 'Aggiorna' }).click();
      await page.locator('#manageNotice').getByText(/^vemra è già aggiornato/).waitFor();
      const progress = await installer.progress(0);
      assert.equal(progress.action, 'update');
      assert.equal(progress.rolledBack, false);
      assert.ok(progress.log.includes('vemra è già aggiornato'));
      assert.deepEqual(
        docker.calls().slice(callsBefore).filter((c) => /^compose (up|stop|start|restart|down)/.test(c)),
        [],
        'nothing restarted',
      );
    });
  });

  test('an update that turned back says plainly that it failed and that vemra is on the previous version, with the update\'s own advice', async () => {
    await withInstaller({ name: 'manage-update-rolled-back', contextOptions }, async (session) => {
      const { page, installer, docker } = session;
      await installAndManage(session);
      newBackendNeverReady(docker);
      await page.getByRole('button', { name: 'Aggiorna' }).click();
      await page.locator('#errorView').waitFor({ state: 'visible' });
      const progress = await installer.progress(0);
      assert.equal(progress.outcome, 'rolledBack');
      assert.equal(await page.locator('#errorText').innerText(), 'Aggiornamento non riuscito: vemra è tornato alla versione precedente.');
      assert.equal(await page.locator('#errorDot').getAttribute('class'), 'dot warn');
      assert.match(await page.locator('#rolledBackBox').innerText(), /Niente di quanto scritto prima dell'aggiornamento è andato perso\./);
      const explained = await page.locator('#diagnosis').innerText();
      for (const part of ['title', 'message']) assert.ok(explained.includes(progress.diagnosis[part]), part);
      assert.equal(await page.locator('#failedStep').innerText(), 'Passo non riuscito: Attesa che tutto sia pronto.');
      const advice = await page.locator('#advice').innerText();
      for (const item of progress.advice) assert.ok(advice.includes(item.text), item.text);
      assert.match(advice, /vemra funziona di nuovo con la versione di prima/);
      await assertNoStrayWords(page);
      assert.deepEqual(await accessibilityViolations(page), [], 'an update turned back, with its advice');
      assert.equal(await page.locator('#retryBtn').innerText(), 'Riprova');
      assert.ok(await page.locator('#editBtn').isHidden());
      await page.locator('#logSection summary').click();
      assert.equal(await page.locator('#log').evaluate((b) => b.textContent), progress.log);
      await screenshotSizes(page, 'view-update-rolled-back');

      // The page's own "Log dei servizi", on the service at fault.
      const logs = page.waitForRequest((req) => req.url().startsWith(`${installer.origin}/api/logs?service=backend`));
      await page.locator('#advice').getByRole('button', { name: 'Log dei servizi' }).click();
      await page.locator('#manageView').waitFor({ state: 'visible' });
      await logs;
      await page.locator('#logsPanel').waitFor({ state: 'visible' });
      assert.equal(await page.locator('#logsService').inputValue(), 'backend');
    });
  });
});

/**
 * Has the fake engine answer the next update with a new backend image that
 * never passes its healthcheck; the previous version, once it is back, is
 * healthy. The n-th "up -d" is told apart by counting the calls: the
 * install's is the first, the update's the second, the way back's the third.
 */
function newBackendNeverReady(docker) {
  const calls = path.join(docker.dir, 'calls');
  const inspect = path.join(fixtures, '..', 'docker-26.1', 'image-inspect-stack.json');
  const oldBackend = 'ce2375e5c1c7f47785ba549ee712c70506afde51484ae94174ec35489c2d0405';
  const newBackend = '9'.repeat(64);
  fs.writeFileSync(
    path.join(docker.dir, 'imageinspect.sh'),
    `if [ "$(grep -c '^compose pull' '${calls}')" -ge 2 ]; then sed 's/${oldBackend}/${newBackend}/' '${inspect}'; else cat '${inspect}'; fi\n`,
  );
  fs.writeFileSync(
    path.join(docker.dir, 'psall.sh'),
    `ups=$(grep -c $'^compose up -d\\t' '${calls}')\n` +
      `if [ "$ups" = 2 ]; then cat '${path.join(fixtures, 'ps-all-backend-unhealthy.json')}'; ` +
      `else cat '${path.join(fixtures, 'ps-all-healthy.json')}'; fi\n`,
  );
}

/** "2026-12-15T14:30:05Z" as the page shows a moment in UTC: "15/12/2026 alle 14:30:05". */
function moment(iso) {
  return `${day(iso)} alle ${iso.slice(11, 19)}`;
}

/** Takes a backup from the manage view and gives the backups document after it. */
async function backUp({ page, installer }) {
  await page.getByRole('button', { name: 'Backup ora' }).click();
  await page.locator('#manageNotice').getByText(/^Backup completato/).waitFor();
  return (await fetch(`${installer.origin}/api/backups`)).json();
}

describe('Backup e ripristino', () => {
  test('"Backup ora" is a run whose backup then shows as the last one and in the list; "Mostra la cartella dei backup" opens it and says which', async () => {
    await withInstaller({ name: 'manage-backup', contextOptions }, async (session) => {
      const { page, installer } = session;
      await installAndManage(session);
      const list = await backUp(session);
      const progress = await installer.progress(0);
      assert.equal(progress.action, 'backup');
      assert.deepEqual(progress.steps.map((s) => s.id), ['backup']);
      assert.equal(list.backups.length, 1);
      const [backup] = list.backups;
      assert.equal(backup.kind, 'manual');
      await page.locator('#lastBackup').getByText(moment(backup.createdAt)).waitFor();

      await page.getByRole('button', { name: 'Ripristina', exact: true }).click();
      const dialog = page.locator('#restoreDialog');
      await dialog.locator('#backupList label').first().waitFor();
      assert.equal(await page.locator('#backupsFolder').innerText(), `In ${list.folder}`);
      assert.match(await dialog.locator('#backupList label').first().innerText(), new RegExp(`^${moment(backup.createdAt)} · [\\d,]+ (byte|kB|MB|GB) · manuale$`));
      assert.ok(await page.locator('#restoreConfirmBtn').isDisabled(), 'nothing chosen yet');
      await page.getByRole('button', { name: 'Annulla' }).click();
      await dialog.waitFor({ state: 'hidden' });

      await page.getByRole('button', { name: 'Mostra la cartella dei backup' }).click();
      await page.locator('#folderNote').getByText(`Cartella dei backup aperta: ${list.folder}.`).waitFor();
      await eventually(() => installer.desktopCalls().some((call) => call.includes(list.folder)), 'the folder opened');
    });
  });

  test('each backup in the list says how its last restore drill went: verified at its time, what failed, or why it was not tried', async () => {
    await withInstaller({ name: 'manage-backup-drill', contextOptions }, async (session) => {
      const { page, installer } = session;
      await installAndManage(session);
      await backUp(session);
      await backUp(session);
      const list = await backUp(session);
      const [newest, middle, oldest] = list.backups.map((b) => b.name);
      // The drills' record, as the scheduled backup writes it.
      const drills = {
        [newest]: { at: '2026-12-16T03:01:07Z', outcome: 'failed', reason: 'il dump non si ripristina: exit status 1: pg_restore: error: could not uncompress data: invalid distance too far back' },
        [middle]: { at: '2026-12-15T03:01:05Z', outcome: 'skipped', reason: 'nello spazio di Docker non c\'è posto per una copia di prova del database' },
        [oldest]: { at: '2026-12-14T03:01:02Z', outcome: 'passed', reason: '' },
      };
      fs.writeFileSync(path.join(installer.workDir, 'backups', '.drills.json'), JSON.stringify({ drills }), { mode: 0o600 });

      await page.getByRole('button', { name: 'Ripristina', exact: true }).click();
      const labels = page.locator('#restoreDialog #backupList label');
      await labels.nth(2).waitFor();
      assert.match(await labels.nth(0).innerText(), /\nprova di ripristino non riuscita: il dump non si ripristina: exit status 1: pg_restore: error: could not uncompress data: invalid distance too far back$/);
      assert.match(await labels.nth(1).innerText(), /\nprova di ripristino non fatta: nello spazio di Docker non c'è posto per una copia di prova del database$/);
      assert.match(await labels.nth(2).innerText(), new RegExp(`\\nverificato: ripristino di prova riuscito il ${moment('2026-12-14T03:01:02Z')}$`));
      assert.deepEqual(await accessibilityViolations(page), [], 'the list with its drills');
      await screenshotSizes(page, 'restore-dialog-drills');
    });
  });

  test('a failed automatic backup shows as a banner on the manage view, in the installer\'s words, until a backup answers it', async () => {
    await withInstaller({ name: 'manage-backup-alert', contextOptions }, async (session) => {
      const { page, installer } = session;
      await installAndManage(session);
      assert.ok(await page.locator('#backupAlerts').isHidden(), 'no alert before any automatic backup');
      // The record of a scheduled run that failed, as the run writes it.
      const record = { at: new Date(Date.now() - 60000).toISOString().replace(/\.\d+Z$/, 'Z'), ok: false, name: '',
        error: 'backup non riuscito: la copia del database non è riuscita', log: '', drill: null };
      fs.writeFileSync(path.join(installer.workDir, 'automatic-backup.json'), JSON.stringify(record), { mode: 0o600 });

      await page.goto(installer.origin);
      const banner = page.locator('#backupAlerts');
      await banner.waitFor({ state: 'visible' });
      assert.equal(oneLine(await banner.innerText()), 'Backup da controllare Ultimo backup automatico: backup non riuscito: ' +
        'la copia del database non è riuscita. Fanne uno con «Backup ora»: se non riesce, il suo log dice perché.');
      assert.deepEqual(await accessibilityViolations(page), [], 'the manage view with a backup alert');
      await screenshotSizes(page, 'manage-backup-alert');

      await backUp(session);
      await banner.waitFor({ state: 'hidden' });
    });
  });

  test('"Backup automatici": off at first with the policy shown, turned on at a chosen hour with what the installer says, kept for the next page', async () => {
    await withInstaller({ name: 'manage-schedule', contextOptions }, async (session) => {
      const { page, installer } = session;
      await installAndManage(session);
      const panel = page.locator('#schedulePanel');
      await panel.waitFor({ state: 'visible' });
      assert.equal(await page.locator('#scheduleOn').isChecked(), false);
      assert.equal(await page.locator('#scheduleTime').inputValue(), '03:00');
      assert.match(await page.locator('#schedulePolicy').innerText(), /ultimi 7 giorni, 4 settimane e 6 mesi/);
      assert.equal(await page.locator('#scheduleLast').innerText(), 'Nessun backup automatico finora.');

      await page.getByLabel('Ogni giorno, anche a installer chiuso').check();
      await page.locator('#scheduleTime').fill('04:30');
      await page.getByRole('button', { name: 'Salva la pianificazione' }).click();
      await page.locator('#scheduleNote').getByText(/04:30/).waitFor();
      const stored = await (await fetch(`${installer.origin}/api/schedule`)).json();
      assert.equal(stored.enabled, true);
      assert.equal(stored.time, '04:30');

      // A new page opens on the manage view.
      await page.goto(installer.origin);
      await page.locator('#manageView').waitFor({ state: 'visible' });
      await page.locator('#schedulePanel').waitFor({ state: 'visible' });
      await eventually(async () => (await page.locator('#scheduleOn').isChecked()) === true, 'the schedule read back');
      assert.equal(await page.locator('#scheduleTime').inputValue(), '04:30');
    });
  });

  test('the second copy: its folder turns encryption on unless the user chose, a folder that is not there is refused in the installer\'s words; the list marks each copy, and the panel says why the last one failed', async () => {
    await withInstaller({ name: 'manage-second-copy', contextOptions }, async (session) => {
      const { page, installer } = session;
      await installAndManage(session);
      await page.locator('#schedulePanel').waitFor({ state: 'visible' });
      const folder = page.getByLabel('Seconda copia in un\'altra cartella (facoltativa)');
      const encrypted = page.locator('#scheduleEncrypted');
      assert.equal(await folder.inputValue(), '');
      assert.equal(await encrypted.isChecked(), false);
      assert.ok(await page.locator('#scheduleCopyLast').isHidden(), 'no copy said before the first backup');

      await folder.fill('/media/disco-assente');
      assert.equal(await encrypted.isChecked(), true, 'a second copy turns encryption on');
      await page.locator('#passphraseFields').waitFor({ state: 'visible' });
      // The user may turn it off again, and the folder's next keystrokes leave it so.
      await page.getByLabel('Cifra i backup con una passphrase').uncheck();
      await folder.fill('/media/disco-assente/vemra');
      assert.equal(await encrypted.isChecked(), false, 'the user\'s choice stays');

      const save = () => page.getByRole('button', { name: 'Salva la pianificazione' }).click();
      await save();
      await page.locator('#scheduleNote').getByText(/^La cartella non c'è: collega il disco/).waitFor();
      assert.equal((await (await fetch(`${installer.origin}/api/schedule`)).json()).copyTo, '', 'nothing stored');
      const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vemra-copia-'));
      try {
        await folder.fill(dir);
        await save();
        await eventually(async () => (await (await fetch(`${installer.origin}/api/schedule`)).json()).copyTo === dir, 'the folder stored');
      } finally {
        fs.rmSync(dir, { recursive: true, force: true });
      }

      await backUp(session);
      const list = await backUp(session);
      const [newest, older] = list.backups.map((b) => b.name);
      // The copies' record and the last run's, as the scheduled backup writes them.
      const reason = `la cartella ${dir} non c'è. Se è su un disco esterno o in una cartella di rete, collega il disco o la rete e controlla che la cartella si apra; altrimenti scegline un'altra in «Backup automatici»`;
      const copies = {
        [newest]: { at: '2026-12-16T03:01:09Z', folder: dir, outcome: 'missing', reason },
        [older]: { at: '2026-12-15T03:01:08Z', folder: dir, outcome: 'copied', reason: '' },
      };
      fs.writeFileSync(path.join(installer.workDir, 'backups', '.copies.json'), JSON.stringify({ copies }), { mode: 0o600 });
      fs.writeFileSync(path.join(installer.workDir, 'automatic-backup.json'),
        JSON.stringify({ at: '2026-12-16T03:01:09Z', ok: true, name: newest, error: '', log: '', drill: null }), { mode: 0o600 });

      await page.goto(installer.origin);
      await page.locator('#schedulePanel').waitFor({ state: 'visible' });
      await page.locator('#scheduleCopyLast').getByText(`Seconda copia non riuscita: ${reason}. Il backup è comunque al sicuro su questo computer.`).waitFor();
      assert.equal(await folder.inputValue(), dir, 'the folder read back');

      await page.getByRole('button', { name: 'Ripristina', exact: true }).click();
      const labels = page.locator('#restoreDialog #backupList label');
      await labels.nth(1).waitFor();
      assert.match(await labels.nth(0).innerText(), new RegExp(`\\nseconda copia non riuscita: la cartella ${dir} non c'è\\.`));
      assert.match(await labels.nth(1).innerText(), / · manuale · copiato$/);
      assert.deepEqual(await accessibilityViolations(page), [], 'the list with its copies');
      await screenshotSizes(page, 'restore-dialog-copies');
      await page.getByRole('button', { name: 'Annulla' }).click();
      assert.deepEqual(await accessibilityViolations(page), [], 'the schedule with its second copy');
      await screenshotSizes(page, 'view-schedule-copy');
    });
  });

  test('encryption: the passphrase and its repeat shown when turning it on, refused in the installer\'s words, the key then shown as set; an encrypted backup marked "cifrato" restores with its passphrase only', async () => {
    await withInstaller({ name: 'manage-encryption', contextOptions }, async (session) => {
      const { page, installer } = session;
      await installAndManage(session);
      await page.locator('#schedulePanel').waitFor({ state: 'visible' });
      assert.ok(await page.locator('#passphraseFields').isHidden(), 'no passphrase asked while encryption is off');
      await page.getByLabel('Cifra i backup con una passphrase').check();
      await page.locator('#passphraseFields').waitFor({ state: 'visible' });
      assert.match(await page.locator('#scheduleKeyNote').innerText(), /non conserva/);
      assert.match(await page.locator('#scheduleKeyNote').innerText(), /prima di un aggiornamento resta non cifrato/);
      const save = () => page.getByRole('button', { name: 'Salva la pianificazione' }).click();

      await page.getByLabel('Passphrase (almeno 8 caratteri)').fill('corta');
      await page.getByLabel('Ripeti la passphrase').fill('corta');
      await save();
      await page.locator('#scheduleNote').getByText('La passphrase deve avere almeno 8 caratteri.').waitFor();
      await page.getByLabel('Passphrase (almeno 8 caratteri)').fill('una passphrase lunga');
      await page.getByLabel('Ripeti la passphrase').fill('una passphrase diversa');
      await save();
      await page.locator('#scheduleNote').getByText(/non coincidono/).waitFor();
      assert.equal((await (await fetch(`${installer.origin}/api/schedule`)).json()).encrypted, false, 'nothing sent');

      const passphrase = 'una passphrase lunga è ✓';
      await page.getByLabel('Passphrase (almeno 8 caratteri)').fill(passphrase);
      await page.getByLabel('Ripeti la passphrase').fill(passphrase);
      const posted = page.waitForRequest((req) => req.url() === `${installer.origin}/api/schedule` && req.method() === 'POST');
      await save();
      assert.equal(JSON.parse((await posted).postData()).passphrase, passphrase);
      await page.locator('#scheduleKeyNote').getByText(/chiave è impostata/).waitFor();
      const stored = await (await fetch(`${installer.origin}/api/schedule`)).json();
      assert.equal(stored.encrypted, true);
      assert.equal(stored.keySet, true);
      assert.equal(await page.locator('#schedulePassphrase').inputValue(), '', 'the passphrase is not kept in the page');
      assert.match(await page.locator('#schedulePassphraseLabel').innerText(), /lascia vuoto per tenere quella attuale/);
      assert.deepEqual(await accessibilityViolations(page), [], 'the schedule with its passphrase fields');
      for (const selector of ['#scheduleEncrypted', '#schedulePassphrase']) {
        const { keyboard, unfocused } = await focusRings(page, selector);
        assert.notDeepEqual(keyboard, unfocused, `${selector}: the focus changes how it looks`);
      }
      await screenshotSizes(page, 'view-schedule-encryption');

      const [backup] = (await backUp(session)).backups;
      assert.equal(backup.encrypted, true);
      await page.getByRole('button', { name: 'Ripristina', exact: true }).click();
      const dialog = page.locator('#restoreDialog');
      await dialog.locator('#backupList label').first().waitFor();
      assert.match(await dialog.locator('#backupList label').first().innerText(), / · manuale · cifrato$/);
      assert.ok(await page.locator('#restorePassphraseBox').isHidden(), 'no passphrase before a backup is chosen');
      await dialog.locator('#backupList label').first().click();
      await page.getByLabel('Passphrase del backup cifrato').fill('non è questa');
      await page.getByRole('button', { name: 'Ripristina', exact: true }).last().click();
      await page.locator('#restoreError').getByText(/^Passphrase errata: /).waitFor();
      assert.equal((await installer.progress(0)).action, 'backup', 'no restore began');
      assert.deepEqual(await accessibilityViolations(page), [], 'the restore dialog asking for a passphrase');

      await page.getByLabel('Passphrase del backup cifrato').fill(passphrase);
      await page.getByRole('button', { name: 'Ripristina', exact: true }).last().click();
      await page.locator('#manageNotice').getByText(/^Ripristino completato/).waitFor();
      assert.equal((await installer.progress(0)).phase, 'done');
    });
  });

  test('a restore from the list names what it replaces, sends its confirmation and ends back on the manage view', async () => {
    await withInstaller({ name: 'manage-restore-list', contextOptions }, async (session) => {
      const { page, installer } = session;
      await installAndManage(session);
      const [backup] = (await backUp(session)).backups;
      await page.getByRole('button', { name: 'Ripristina', exact: true }).click();
      await page.locator('#backupList label').first().click();
      const warning = await page.locator('#restoreWarn').innerText();
      assert.ok(warning.includes(`Verrà ripristinato il backup del ${moment(backup.createdAt)}`), warning);
      assert.match(warning, /Il database di vemra e l'autorità di certificazione del backend verranno sostituiti/);
      assert.deepEqual(await accessibilityViolations(page), [], 'the restore dialog');
      // A keyboard user sees where the focus is: on the backup chosen, on the file.
      for (const selector of ['#backup-0', '#restoreFile']) {
        const { keyboard, unfocused } = await focusRings(page, selector);
        const shown = (ring) => (ring.outline !== 'none' && !/ 0px /.test(ring.outline)) || ring.shadow !== 'none';
        assert.ok(shown(keyboard), `${selector} focused from the keyboard: ${JSON.stringify(keyboard)}`);
        assert.notDeepEqual(keyboard, unfocused, `${selector}: the focus changes how it looks`);
      }
      await screenshotSizes(page, 'view-restore-dialog');

      const posted = page.waitForRequest((req) => req.url() === `${installer.origin}/api/restore`);
      await page.getByRole('button', { name: 'Ripristina', exact: true }).last().click();
      assert.deepEqual(JSON.parse((await posted).postData()), { name: backup.name, confirm: true });
      await page.locator('#manageNotice').getByText(/^Ripristino completato/).waitFor();
      const progress = await installer.progress(0);
      assert.equal(progress.action, 'restore');
      assert.equal(progress.phase, 'done');
    });
  });

  test('a restore that fails at its data says what to do in its own words: start vemra, or restore again', async () => {
    await withInstaller({ name: 'manage-restore-failed', contextOptions }, async (session) => {
      const { page, installer, docker } = session;
      await installAndManage(session);
      await backUp(session);
      docker.set('pgrestore', 'exit', 1);
      docker.set('pgrestore', 'err', 'pg_restore: error: could not execute query: ERROR:  out of shared memory\n');
      await page.getByRole('button', { name: 'Ripristina', exact: true }).click();
      await page.locator('#backupList label').first().click();
      await page.getByRole('button', { name: 'Ripristina', exact: true }).last().click();
      await page.locator('#errorView').waitFor({ state: 'visible' });
      const progress = await installer.progress(0);
      assert.equal(progress.action, 'restore');
      assert.equal(progress.outcome, 'failed');
      assert.equal(progress.failedStep, 'restore');
      assert.equal(await page.locator('#errorText').innerText(), 'Ripristino non riuscito');
      assert.equal(await page.locator('#failedStep').innerText(), 'Passo non riuscito: Ripristino dei dati.');
      const advice = await page.locator('#advice').innerText();
      for (const item of progress.advice) assert.ok(advice.includes(item.text), item.text);
      await assertNoStrayWords(page);
      assert.ok(await page.locator('#retryBtn').isHidden(), 'a restore is chosen again, not repeated blindly');
      await screenshotSizes(page, 'view-restore-failed');

      // "Ripristina" beside the advice opens the restore dialog again.
      docker.clear('pgrestore', 'exit');
      await page.locator('#advice').getByRole('button', { name: 'Ripristina' }).click();
      await page.locator('#restoreDialog').waitFor({ state: 'visible' });
      await page.getByRole('button', { name: 'Annulla' }).click();
      await page.locator('#manageView').waitFor({ state: 'visible' });
    });
  });

  test('a backup file from another computer: refused with the reason when it fails its check, uploaded with its progress and restored into an empty folder when good', async () => {
    await withInstaller({ name: 'manage-restore-upload', contextOptions }, async (session) => {
      const { installer } = session;
      await installAndManage(session);
      const list = await backUp(session);
      const good = fs.readFileSync(path.join(list.folder, list.backups[0].name));

      // A new computer: another installer, in a home of its own.
      // Its Docker has none of the stack's volumes yet.
      const newComputer = (docker) => docker.set('volume', 'exit', 1);
      await withInstaller({ name: 'manage-restore-upload-new', contextOptions, prepare: newComputer }, async ({ page: fresh, installer: other }) => {
        await fresh.goto(other.origin);
        await fresh.locator('#formView').waitFor({ state: 'visible' });
        await fresh.getByRole('button', { name: 'Ripristina da un backup' }).click();
        await fresh.locator('#backupsFolder').getByText(/^In /).waitFor();
        assert.equal(await fresh.locator('#backupList').innerText(), 'Nessun backup nella cartella.');

        // A damaged file: refused before anything starts, with the installer's reason.
        const damaged = Buffer.from(good);
        damaged[damaged.length - 2000] ^= 0xff;
        await fresh.locator('#restoreFile').setInputFiles({ name: 'rovinato.tar', mimeType: 'application/x-tar', buffer: damaged });
        assert.match(await fresh.locator('#restoreWarn').innerText(), /Verrà ripristinato il file «rovinato\.tar»/);
        assert.match(await fresh.locator('#restoreWarn').innerText(), /vemra verrà installato in questa cartella/);
        const refused = fresh.waitForResponse((res) => res.url() === `${other.origin}/api/restore/upload`);
        await fresh.locator('#restoreConfirmBtn').click();
        const answer = await refused;
        assert.equal(answer.status(), 400);
        await fresh.locator('#restoreError').getByText((await answer.text()).trim()).waitFor();
        assert.equal((await other.progress(0)).run, 0, 'nothing began');
        await screenshotSizes(fresh, 'view-restore-refused');

        // The good one, its progress told as it goes.
        await fresh.evaluate(() => {
          window.uploadShown = 0;
          const bar = document.getElementById('uploadBar');
          new MutationObserver(() => {
            window.uploadShown = Math.max(window.uploadShown, Number(bar.getAttribute('aria-valuenow')));
          }).observe(bar, { attributes: true, attributeFilter: ['aria-valuenow'] });
        });
        await fresh.locator('#restoreFile').setInputFiles({ name: 'vemra.tar', mimeType: 'application/x-tar', buffer: good });
        await fresh.locator('#restoreConfirmBtn').click();
        await fresh.locator('#manageView').waitFor({ state: 'visible' });
        assert.equal(await fresh.evaluate(() => window.uploadShown), 100, 'the upload shown to its end');
        assert.equal((await other.progress(0)).action, 'restore');
        const kept = fs.readdirSync(path.join(other.workDir, 'backups')).map((name) => fs.readFileSync(path.join(other.workDir, 'backups', name)));
        assert.ok(kept.some((bytes) => bytes.equals(good)), 'the whole file arrived');
        assert.equal(fs.readFileSync(path.join(other.workDir, '.env'), 'utf8'), fs.readFileSync(path.join(installer.workDir, '.env'), 'utf8'));
      });
    });
  });
});

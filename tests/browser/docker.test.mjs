// Docker not ready on Linux, in real headless Chromium against the real
// installer with the fake docker, pkexec and system programs: for each state
// the page holds no command to type, its headline agrees with its box, every
// address is a link, and the fix it offers goes through pkexec, after which
// the page moves on by itself.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { accessibilityViolations, browserForTests, eventually, fakesDir, screenshotSizes, shownViews } from './harness.mjs';

const { withInstaller } = browserForTests();

const fixtures = path.join(fakesDir, '..', 'fixtures');
const daemonDown =
  'Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the docker daemon running?\n';
const permissionDenied = fs.readFileSync(path.join(fixtures, 'docker-28.2', 'server-permission-denied.txt'), 'utf8');
const composeMissing = fs.readFileSync(path.join(fixtures, 'docker-28.2', 'compose-missing.txt'), 'utf8');
const composeOffered = fs.readFileSync(path.join(fixtures, 'apt-2.6', 'policy-jammy-compose-v2.txt'), 'utf8');
const dockerOffered = fs.readFileSync(path.join(fixtures, 'apt-2.6', 'policy-docker-packages-trixie.txt'), 'utf8');

// What would have the user type a command.
const shellCommand = /\bsudo\b|systemctl|usermod|apt-get|apt install|\$USER|docker compose|pkexec|«docker/;

/** A folder whose "docker" cannot be started, as a broken or absent one. */
function brokenDockerFolder() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vemra-browser-nodocker-'));
  fs.writeFileSync(path.join(dir, 'docker'), '', { mode: 0o755 });
  return dir;
}

/** Every address written in `box` is the target of a link in it. */
async function addressesAreLinks(box) {
  const text = await box.innerText();
  const hrefs = await box.locator('a').evaluateAll((links) => links.map((a) => a.href));
  for (const address of text.match(/https?:\/\/[^\s)]+/g) || [])
    assert.ok(hrefs.includes(address), `${address} is a link`);
  for (const link of await box.locator('a').all()) {
    assert.equal(await link.getAttribute('target'), '_blank');
    assert.match(await link.getAttribute('rel'), /noopener/);
  }
}

const failingDaemon = (err) => (docker) => {
  docker.set('server', 'exit', 1);
  docker.set('server', 'err', err);
};
const missingCompose = (docker) => {
  docker.set('version', 'exit', 1);
  docker.set('version', 'out', '');
  docker.set('version', 'err', composeMissing);
};

describe('Each Docker state on Linux', () => {
  const states = [
    { name: 'missing', prepare: () => {}, pathFirst: true, view: 'checkView', box: '#checkDocker',
      headline: 'Docker non è installato', button: null, link: 'https://docs.docker.com/engine/install/' },
    { name: 'missing-offered', prepare: (docker) => docker.set('apt-cache', 'out', dockerOffered), pathFirst: true,
      view: 'checkView', box: '#checkDocker', headline: 'Docker non è installato', button: 'Installa Docker',
      link: 'https://docs.docker.com/engine/install/' },
    { name: 'noCompose', prepare: missingCompose, view: 'checkView', box: '#checkDocker',
      headline: 'Manca Docker Compose', button: null, link: 'https://docs.docker.com/compose/install/linux/' },
    { name: 'noCompose-offered', prepare: (docker) => {
      missingCompose(docker);
      docker.set('apt-cache', 'out', composeOffered);
    }, view: 'checkView', box: '#checkDocker', headline: 'Manca Docker Compose', button: 'Installa Docker Compose',
      link: 'https://docs.docker.com/compose/install/linux/' },
    { name: 'daemonDown', prepare: failingDaemon(daemonDown), view: 'formView', box: '#formDocker',
      headline: null, button: 'Avvia Docker', link: 'https://docs.docker.com/engine/install/linux-postinstall/' },
    { name: 'permission', prepare: failingDaemon(permissionDenied), view: 'formView', box: '#formDocker',
      headline: null, button: "Consenti l'accesso a Docker",
      link: 'https://docs.docker.com/engine/install/linux-postinstall/' },
  ];
  for (const s of states) {
    test(`${s.name}: no command to type, the headline agrees with the box, addresses are links`, async () => {
      const pathFirst = s.pathFirst ? brokenDockerFolder() : undefined;
      try {
        await withInstaller({ name: `docker-${s.name}`, prepare: s.prepare, pathFirst }, async ({ page, installer }) => {
          await page.goto(installer.origin);
          const box = page.locator(s.box);
          await box.waitFor({ state: 'visible' });
          assert.deepEqual(await shownViews(page), [s.view]);
          const checks = await (await fetch(`${installer.origin}/api/checks`)).json();
          const text = await box.innerText();
          assert.ok(text.includes(checks.docker.message), 'what is the case');
          assert.ok(text.includes(checks.docker.advice), 'what to do');
          if (s.headline) await page.locator('#dockerText').getByText(s.headline, { exact: true }).waitFor();
          const body = await page.locator('body').innerText();
          assert.doesNotMatch(body, shellCommand);
          assert.equal(await box.locator('code, .cmd').count(), 0, 'no command box');
          await addressesAreLinks(box);
          assert.equal(await box.getByRole('link').getAttribute('href'), s.link);
          if (s.button) assert.ok(await box.getByRole('button', { name: s.button, exact: true }).isVisible());
          else assert.equal(await box.getByRole('button').count(), 0, 'no fix offered');
          assert.deepEqual(await accessibilityViolations(page), [], 'the state with its action');
          await screenshotSizes(page, `view-docker-${s.name}`);
        });
      } finally {
        if (pathFirst) fs.rmSync(pathFirst, { recursive: true, force: true });
      }
    });
  }
});

describe('The fixes', () => {
  test('"Avvia Docker" starts the service through pkexec, and the page moves on when the daemon answers', async () => {
    await withInstaller({ name: 'docker-start', prepare: failingDaemon(daemonDown) }, async ({ page, installer, docker }) => {
      // The service, once started, has the daemon answer.
      fs.writeFileSync(path.join(docker.dir, 'systemctl.sh'),
        `rm -f '${docker.dir}/server.exit' '${docker.dir}/server.err'\n`);
      await page.goto(installer.origin);
      const notice = page.locator('#formDocker');
      await notice.waitFor({ state: 'visible' });
      await notice.getByRole('button', { name: 'Avvia Docker', exact: true }).click();
      await notice.waitFor({ state: 'hidden' });
      assert.deepEqual(docker.systemCalls(), [
        `pkexec ${fakesDir}/systemctl start docker`,
        'systemctl start docker',
      ]);
      assert.deepEqual(await shownViews(page), ['formView']);
    });
  });

  test('a dismissed password dialog is told in Italian, and nothing is run', async () => {
    await withInstaller({
      name: 'docker-dismissed',
      prepare: (docker) => {
        failingDaemon(daemonDown)(docker);
        docker.set('pkexec', 'exit', 126);
      },
    }, async ({ page, installer, docker }) => {
      await page.goto(installer.origin);
      const notice = page.locator('#formDocker');
      await notice.getByRole('button', { name: 'Avvia Docker', exact: true }).click();
      await notice.getByText(/Autorizzazione non confermata: la richiesta della password è stata chiusa\./).waitFor();
      assert.deepEqual(docker.systemCalls().map((c) => c.split(' ')[0]), ['pkexec'], 'systemctl not run');
      assert.ok(await notice.getByRole('button', { name: 'Avvia Docker', exact: true }).isEnabled(), 'it may be tried again');
      assert.doesNotMatch(await page.locator('body').innerText(), shellCommand);
    });
  });

  test('"Consenti l\'accesso a Docker" adds this user to the group and says a new login is needed', async () => {
    await withInstaller({ name: 'docker-access', prepare: failingDaemon(permissionDenied) }, async ({ page, installer, docker }) => {
      await page.goto(installer.origin);
      const notice = page.locator('#formDocker');
      await notice.getByRole('button', { name: "Consenti l'accesso a Docker", exact: true }).click();
      await notice.getByText(/esci dalla sessione e rientra/).waitFor();
      const user = os.userInfo().username;
      assert.deepEqual(docker.systemCalls(), [
        `pkexec ${fakesDir}/usermod -aG docker ${user}`,
        `usermod -aG docker ${user}`,
      ]);
      assert.doesNotMatch(await page.locator('body').innerText(), shellCommand);
    });
  });

  test('"Installa Docker Compose" installs the offered package, and the page turns to the form once Compose works', async () => {
    await withInstaller({
      name: 'docker-compose-install',
      prepare: (docker) => {
        missingCompose(docker);
        docker.set('apt-cache', 'out', composeOffered);
        // The package, once installed, has "docker compose" work.
        fs.writeFileSync(path.join(docker.dir, 'apt-get.sh'),
          `rm -f '${docker.dir}/version.exit' '${docker.dir}/version.out' '${docker.dir}/version.err'\n`);
      },
    }, async ({ page, installer, docker }) => {
      await page.goto(installer.origin);
      await page.locator('#checkDocker').getByRole('button', { name: 'Installa Docker Compose', exact: true }).click();
      await page.locator('#formView').waitFor({ state: 'visible' });
      await eventually(() => docker.systemCalls().includes('apt-get install -y -q docker-compose-v2'), 'the install');
      assert.ok(docker.systemCalls().includes(`pkexec ${fakesDir}/apt-get install -y -q docker-compose-v2`));
    });
  });

  test('"Installa Docker" installs the packages apt offers, then starts the service and gives access, each through pkexec', async () => {
    const pathFirst = brokenDockerFolder();
    try {
      await withInstaller({
        name: 'docker-install',
        prepare: (docker) => docker.set('apt-cache', 'out', dockerOffered),
        pathFirst,
      }, async ({ page, installer, docker }) => {
        await page.goto(installer.origin);
        const box = page.locator('#checkDocker');
        await box.getByRole('button', { name: 'Installa Docker', exact: true }).click();
        await box.getByText(/Docker è installato e avviato \(docker\.io, docker-cli e docker-compose\)/).waitFor();
        await box.getByText(/esci dalla sessione e rientra/).waitFor();
        const user = os.userInfo().username;
        assert.deepEqual(docker.systemCalls().filter((c) => c.startsWith('pkexec ')), [
          `pkexec ${fakesDir}/apt-get install -y -q docker.io docker-cli docker-compose`,
          `pkexec ${fakesDir}/systemctl start docker`,
          `pkexec ${fakesDir}/usermod -aG docker ${user}`,
        ]);
        assert.doesNotMatch(await page.locator('body').innerText(), shellCommand);
      });
    } finally {
      fs.rmSync(pathFirst, { recursive: true, force: true });
    }
  });
});

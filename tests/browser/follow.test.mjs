// How the page follows a run, in real headless Chromium against the real
// installer with the fake docker: through one open event stream while it
// works, by asking for the progress when the stream breaks, and from where
// it was after a reload.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { eventually, browserForTests, shownViews } from './harness.mjs';

const { withInstaller } = browserForTests();

/**
 * A pull that streams `bursts` bursts of `lines` numbered lines, `pause`
 * seconds apart: " pull line BBB.LLL". With `gate`, it stops after the
 * first half until the test opens the gate (see `openGate`).
 */
function streamedPull({ bursts, lines, pause, gate = false }) {
  return (
    `for b in $(seq -w 1 ${bursts}); do\n` +
    (gate ? `  if [ "$b" -gt ${bursts / 2} ]; then while [ ! -f "$dir/gate" ]; do sleep 0.05; done; fi\n` : '') +
    `  for l in $(seq -w 1 ${lines}); do printf ' pull line %s.%s\\n' "$b" "$l" >&2; done\n` +
    `  sleep ${pause}\n` +
    'done\n'
  );
}

function preparePull(pull) {
  return (docker) => fs.writeFileSync(path.join(docker.dir, 'pull.sh'), streamedPull(pull));
}

/** Lets a gated pull go on with its second half. */
function openGate(docker) {
  fs.writeFileSync(path.join(docker.dir, 'gate'), '');
}

function logText(page) {
  return page.locator('#log').evaluate((box) => box.textContent);
}

/** Records, from the next load on, every state of the log box and whether the lost-connection notice ever showed. */
function watchPage(page) {
  return page.addInitScript(() => {
    window.logStates = [];
    window.lostShown = false;
    document.addEventListener('DOMContentLoaded', () => {
      const box = document.getElementById('log');
      new MutationObserver(() => window.logStates.push(box.textContent)).observe(box, {
        childList: true,
        characterData: true,
        subtree: true,
      });
      const notice = document.getElementById('connection');
      new MutationObserver(() => {
        if (!notice.classList.contains('hidden')) window.lostShown = true;
      }).observe(notice, { attributes: true });
    });
  });
}

/**
 * The page's requests since `since` (an index into `requests`) whose path
 * starts with `prefix`; not the event stream that says the page is open,
 * which is no part of following a run.
 */
function asked(requests, since, origin, prefix) {
  return requests.slice(since).filter((r) => r.url.startsWith(`${origin}${prefix}`) && !isPresence(r.url));
}

function isPresence(url) {
  return new URL(url).searchParams.has('presence');
}

/** Every numbered pull line of `log`, in order. */
function pullLines(log) {
  return log.split('\n').filter((line) => line.startsWith(' pull line '));
}

function expectedPullLines({ bursts, lines }) {
  const pad = (n, of) => String(n).padStart(String(of).length, '0');
  const all = [];
  for (let b = 1; b <= bursts; b++) for (let l = 1; l <= lines; l++) all.push(` pull line ${pad(b, bursts)}.${pad(l, lines)}`);
  return all;
}

/**
 * Opens the page with "Dettagli" open, starts a run with the default
 * settings and gives the index of its first request in `requests`.
 */
async function startRun({ page, installer, requests }) {
  await page.goto(installer.origin);
  await page.locator('#formView').waitFor({ state: 'visible' });
  await page.evaluate(() => (document.getElementById('logSection').open = true));
  const since = requests.length;
  await page.getByRole('button', { name: 'Installa vemra' }).click();
  return since;
}

describe('Following a run', () => {
  test('a fast streamed pull shows live through one open stream, with no progress requests', async () => {
    const pull = { bursts: 40, lines: 100, pause: 0.1 };
    await withInstaller(
      { name: 'stream-fast-pull', prepare: preparePull(pull) },
      async ({ page, installer, requests }) => {
        const ended = [];
        page.on('requestfinished', (req) => ended.push(req.url()));
        page.on('requestfailed', (req) => ended.push(req.url()));
        await watchPage(page);
        const since = await startRun({ page, installer, requests });
        await page.locator('#doneView').waitFor({ state: 'visible' });

        const final = (await installer.progress(0)).log;
        assert.equal(await logText(page), final, 'the whole log, once');
        assert.deepEqual(pullLines(final), expectedPullLines(pull), 'the installer has every line');
        const states = await page.evaluate(() => window.logStates);
        for (const text of states) assert.ok(final.startsWith(text), 'every state of the box is the log so far');
        // A page that asked every 1.5 s would show the 4 s pull in three or
        // four steps; the stream shows it as it comes.
        const partial = new Set(states.map((t) => pullLines(t).length).filter((n) => n > 0 && n < pull.bursts * pull.lines));
        assert.ok(partial.size >= 5, `the pull showed in ${partial.size} steps`);

        assert.equal(asked(requests, since, installer.origin, '/api/events').length, 1, 'one stream for the whole run');
        assert.deepEqual(asked(requests, since, installer.origin, '/api/progress'), [], 'no progress requests');
        assert.equal(await page.evaluate(() => window.lostShown), false);
        await eventually(
          () => ended.some((url) => url.startsWith(`${installer.origin}/api/events`) && !isPresence(url)),
          'the stream to close once the run is over',
        );
      },
    );
  });

  // Each way the stream can fail the page: it asks for the progress
  // instead, tells the user nothing new and still shows the whole run.
  const breaks = [
    {
      name: 'refused at once',
      cut: (page, installer) =>
        page.route(`${installer.origin}/api/events*`, (route) => route.abort('connectionrefused')),
      streams: (n) => n >= 1,
    },
    {
      name: 'cut before it opens, once the pull streams',
      cut: (page, installer) => {
        let first = true;
        return page.route(`${installer.origin}/api/events*`, async (route) => {
          if (isPresence(route.request().url())) return route.continue();
          if (first) {
            first = false;
            await eventually(async () => pullLines((await installer.progress(0)).log).length > 0, 'the pull to stream');
          }
          await route.abort('connectionreset');
        });
      },
      streams: (n) => n >= 1,
    },
    {
      name: 'missing from the browser',
      cut: (page) => page.addInitScript(() => delete window.EventSource),
      streams: (n) => n === 0,
    },
  ];
  for (const { name, cut, streams } of breaks) {
    test(`with the stream ${name}, the page asks for the progress instead and says nothing new`, async () => {
      const pull = { bursts: 8, lines: 5, pause: 0.2, gate: true };
      await withInstaller(
        { name: `stream-${name.replace(/\s+/g, '-')}`, prepare: preparePull(pull) },
        async ({ page, installer, docker, requests }) => {
          await watchPage(page);
          await cut(page, installer);
          const since = await startRun({ page, installer, requests });
          await page.locator('#installView').waitFor({ state: 'visible' });
          // The first half of the pull comes by asking; then the second.
          await eventually(async () => pullLines(await logText(page)).length === (pull.bursts / 2) * pull.lines, 'the first half');
          assert.ok(asked(requests, since, installer.origin, '/api/progress').length >= 1, 'the page asked instead');
          assert.equal(await page.locator('#installText').innerText(), 'Installazione in corso, non chiudere questa finestra...');
          const asking = asked(requests, since, installer.origin, '/api/progress').length;
          openGate(docker);
          await page.locator('#doneView').waitFor({ state: 'visible' });

          const final = (await installer.progress(0)).log;
          assert.equal(await logText(page), final, 'the whole log, once');
          assert.deepEqual(pullLines(final), expectedPullLines(pull));
          for (const text of await page.evaluate(() => window.logStates)) assert.ok(final.startsWith(text));
          assert.ok(asked(requests, since, installer.origin, '/api/progress').length > asking, 'it went on asking');
          assert.ok(streams(asked(requests, since, installer.origin, '/api/events').length), 'stream requests');
          assert.equal(await page.evaluate(() => window.lostShown), false, 'no lost-connection notice');
        },
      );
    });
  }

  test('a reload in the middle of a streamed pull resumes without losing or repeating a line', async () => {
    const pull = { bursts: 20, lines: 10, pause: 0.05, gate: true };
    await withInstaller({ name: 'stream-reload', prepare: preparePull(pull) }, async ({ page, installer, docker, requests }) => {
      await startRun({ page, installer, requests });
      await eventually(async () => pullLines(await logText(page)).length >= 30, 'part of the pull on the page');

      await watchPage(page);
      const since = requests.length;
      await page.reload();
      await page.locator('#installView').waitFor({ state: 'visible' });
      await page.evaluate(() => (document.getElementById('logSection').open = true));
      await eventually(async () => pullLines(await logText(page)).length >= 30, 'the pull so far after the reload');
      openGate(docker);
      await page.locator('#doneView').waitFor({ state: 'visible' });

      const final = (await installer.progress(0)).log;
      assert.equal(await logText(page), final);
      assert.deepEqual(pullLines(await logText(page)), expectedPullLines(pull), 'every line once, in order');
      for (const text of await page.evaluate(() => window.logStates)) assert.ok(final.startsWith(text));
      // On load the page asks once where the run is, then follows it.
      assert.equal(asked(requests, since, installer.origin, '/api/progress').length, 1);
      assert.equal(asked(requests, since, installer.origin, '/api/events').length, 1);
      assert.deepEqual(await shownViews(page), ['doneView']);
    });
  });
});

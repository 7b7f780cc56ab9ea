// Shared by the browser tests: the real installer with the fake docker and
// desktop tools first on PATH, headless Chromium driven by playwright-core,
// and the screenshots a person can look at afterwards.
import { spawn } from 'node:child_process';
import { after, before } from 'node:test';
import { once } from 'node:events';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const sourceDir = path.resolve(here, '..', '..');

export const installerBinary = process.env.VEMRA_INSTALLER || path.join(sourceDir, 'build', 'vemra-installer');
export const fakesDir = process.env.FAKES_DIR || path.join(sourceDir, 'tests', 'fakes');
export const chromiumPath = process.env.CHROMIUM || '/usr/bin/chromium';
export const screenshotDir =
  process.env.BROWSER_SCREENSHOTS || path.join(path.dirname(installerBinary), 'browser-screenshots');

// Generous limits that only stop a broken run from hanging; none of them
// judges speed.
export const hangLimit = 60_000;

let playwright;
try {
  playwright = await import('playwright-core');
} catch {
  throw new Error('playwright-core is missing: run scripts/setup-debian.sh --test (npm ci in tests/browser)');
}
if (!fs.existsSync(installerBinary)) {
  throw new Error(`no installer at ${installerBinary}: build it first (cmake --build <build dir>)`);
}

const chromiumFlags = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

/** Headless Chromium with a fresh temporary profile. */
export function launchBrowser() {
  return playwright.chromium.launch({ executablePath: chromiumPath, headless: true, args: chromiumFlags });
}

/**
 * Removes a folder and everything in it. A docker the killed installer had
 * started for a request may still write its record into the fake's folder
 * for a moment, so a folder that fills again is removed again.
 */
export async function removeTree(dir) {
  const deadline = Date.now() + hangLimit;
  for (;;) {
    try {
      fs.rmSync(dir, { recursive: true, force: true });
      return;
    } catch (err) {
      if (err.code !== 'ENOTEMPTY' || Date.now() > deadline) throw err;
      await sleep(100);
    }
  }
}

function makeTempDir(label) {
  return fs.mkdtempSync(path.join(os.tmpdir(), `vemra-browser-${label}-`));
}

/** The fake docker's control folder: what it answers and what it was asked. */
export class FakeDocker {
  constructor() {
    this.dir = makeTempDir('docker');
  }
  /** Sets KEY.SETTING (e.g. 'pull', 'exit', 1) for the next calls. */
  set(key, setting, value) {
    fs.writeFileSync(path.join(this.dir, `${key}.${setting}`), String(value));
  }
  clear(key, setting) {
    fs.rmSync(path.join(this.dir, `${key}.${setting}`), { force: true });
  }
  /** The argument lists of every call so far, in order. */
  calls() {
    const file = path.join(this.dir, 'calls');
    if (!fs.existsSync(file)) return [];
    return fs.readFileSync(file, 'utf8').split('\n').filter(Boolean).map((line) => line.split('\t')[0]);
  }
  /** The calls of pkexec and the system programs: "NAME args…", in order. */
  systemCalls() {
    const file = path.join(this.dir, 'system-calls');
    if (!fs.existsSync(file)) return [];
    return fs.readFileSync(file, 'utf8').split('\n').filter(Boolean).map((line) => line.replace('\t', ' '));
  }
  /**
   * Answers HTTP for the stack on a loopback port of its own, which ps tells
   * as the proxy's published HTTP port: the stack's address answers.
   */
  async listen() {
    this.web = http.createServer((req, res) => res.end());
    await new Promise((resolve) => this.web.listen(0, '127.0.0.1', resolve));
    fs.writeFileSync(path.join(this.dir, 'webport'), String(this.web.address().port));
  }
  remove() {
    this.web?.closeAllConnections();
    this.web?.close();
    return removeTree(this.dir);
  }
}

/**
 * Starts the real installer with a home folder of its own, the fakes first
 * on PATH and no desktop session, and waits for its start-up line, from
 * which it takes the port (others may hold 7777 already). With `wrapper`
 * (a program and its arguments) the installer is started through it.
 */
export async function startInstaller(docker, { home, pathFirst, wrapper } = {}) {
  // Other installers on this machine may hold every port of the range for a
  // while (their own tests do that on purpose); wait for one to come free.
  const deadline = Date.now() + hangLimit;
  for (;;) {
    try {
      return await startInstallerOnce(docker, home ?? makeTempDir('home'), pathFirst, wrapper);
    } catch (err) {
      if (!err.noFreePort || Date.now() > deadline) throw err;
      await sleep(1000);
    }
  }
}

/** Listens on 127.0.0.1:port, or resolves to null when the port is taken. */
export function holdPort(port, host = '127.0.0.1') {
  return new Promise((resolve) => {
    const server = net.createServer((socket) => socket.destroy());
    server.once('error', () => resolve(null));
    server.listen({ port, host, exclusive: true }, () => resolve(server));
  });
}

async function startInstallerOnce(docker, home, pathFirst, wrapper = []) {
  const desktopLog = path.join(home, 'desktop.log');
  const env = { ...process.env };
  for (const name of ['XDG_CONFIG_HOME', 'DISPLAY', 'WAYLAND_DISPLAY']) delete env[name];
  Object.assign(env, {
    HOME: home,
    PATH: `${pathFirst ? `${pathFirst}:` : ''}${fakesDir}:/usr/bin:/bin`,
    FAKE_DOCKER_DIR: docker.dir,
    // pkexec and the system programs answer from the same folder.
    FAKE_SYSTEM_DIR: docker.dir,
    FAKE_DESKTOP_LOG: desktopLog,
  });
  const [program, ...args] = [...wrapper, installerBinary];
  const child = spawn(program, args, { cwd: home, env, stdio: ['ignore', 'pipe', 'pipe'] });
  let stdout = '';
  let stderr = '';
  child.stderr.on('data', (chunk) => (stderr += chunk));
  const origin = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`installer did not announce its address; stderr: ${stderr}`)), hangLimit);
    child.stdout.on('data', (chunk) => {
      stdout += chunk;
      const m = /^vemra installer: apertura di (http:\/\/127\.0\.0\.1:\d+) nel browser\.\.\.$/m.exec(stdout);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      const err = new Error(`installer exited (${code}) before serving; stderr: ${stderr}`);
      err.noFreePort = code === 1 && stderr.includes('nessuna porta libera');
      reject(err);
    });
  }).catch((err) => {
    if (!err.noFreePort) fs.rmSync(home, { recursive: true, force: true });
    throw err;
  });
  // After restart(), the installer that took this one's place.
  let replacement = null;
  const killNow = async () => {
    if (child.exitCode === null && child.signalCode === null) {
      child.kill('SIGKILL');
      await once(child, 'exit');
    }
  };
  return {
    origin,
    home,
    /** Kills the installer at once, as a crash would; its home stays. */
    kill: killNow,
    /** Waits for the installer to end by itself; its exit status. */
    async exited() {
      if (child.exitCode === null && child.signalCode === null) await once(child, 'exit');
      return child.exitCode;
    },
    /**
     * Starts the installer again with the same home and on the same port
     * (so a page left open keeps its origin): every lower free port of the
     * range is held while it starts.
     */
    async restart() {
      await killNow();
      const port = Number(new URL(origin).port);
      const deadline = Date.now() + hangLimit;
      for (;;) {
        const held = [];
        for (let p = 7777; p < port; p++) {
          const server = await holdPort(p);
          if (server) held.push(server);
        }
        let again;
        try {
          again = await startInstallerOnce(docker, home, pathFirst, wrapper);
        } finally {
          for (const server of held) server.close();
        }
        if (again.origin === origin) {
          replacement = again;
          return again;
        }
        await again.kill();
        if (Date.now() > deadline) throw new Error(`could not start the installer again on ${origin}`);
        await sleep(500);
      }
    },
    workDir: path.join(home, '.config', 'vemra'),
    /** What the fake desktop tools were asked, as "tool arg..." lines. */
    desktopCalls() {
      if (!fs.existsSync(desktopLog)) return [];
      return fs
        .readFileSync(desktopLog, 'utf8')
        .split('--- ')
        .filter(Boolean)
        .map((entry) => entry.trim().split('\n').join(' '));
    },
    /** The status document, as the installer answers it right now. */
    async status() {
      const res = await fetch(`${origin}/api/status`);
      return res.json();
    },
    async stop() {
      if (replacement) {
        await replacement.stop();
        return;
      }
      // Let a run under way end first, so no fake docker outlives the test.
      const deadline = Date.now() + hangLimit;
      while (child.exitCode === null && Date.now() < deadline) {
        const phase = await fetch(`${origin}/api/status`)
          .then((res) => res.json())
          .then((doc) => doc.phase)
          .catch(() => '');
        if (phase !== 'installing') break;
        await sleep(200);
      }
      await killNow();
      await removeTree(home);
    },
    /** The progress document from log offset `from`. */
    async progress(from = 0) {
      const res = await fetch(`${origin}/api/progress?from=${from}`);
      return res.json();
    },
  };
}

/**
 * A page in a context of its own that records every request it makes and
 * every script error and dialog it meets. `check()` fails the test when
 * the page reached beyond the installer or a script failed.
 */
export async function openPage(browser, origin, contextOptions = {}) {
  const context = await browser.newContext({ viewport: { width: 1100, height: 900 }, ...contextOptions });
  const page = await context.newPage();
  page.setDefaultTimeout(hangLimit);
  const requests = [];
  const errors = [];
  const consoleLines = [];
  page.on('request', (req) => requests.push({ url: req.url(), method: req.method(), at: Date.now() }));
  page.on('pageerror', (err) => errors.push(String(err)));
  // Only told when a test fails: a refused request is logged here too, and
  // some tests refuse on purpose.
  page.on('console', (message) => {
    if (!['verbose', 'debug'].includes(message.type())) consoleLines.push(`${message.type()}: ${message.text()}`);
  });
  page.on('dialog', (dialog) => {
    errors.push(`dialog: ${dialog.message()}`);
    dialog.dismiss().catch(() => {});
  });
  return {
    context,
    page,
    requests,
    errors,
    statusRequests() {
      return requests.filter((r) => r.url === `${origin}/api/status`);
    },
    check() {
      const foreign = requests.filter((r) => !r.url.startsWith(`${origin}/`));
      if (foreign.length) throw new Error(`the page loaded outside resources: ${foreign.map((r) => r.url).join(', ')}`);
      if (errors.length) throw new Error(`the page met errors: ${errors.join('; ')}`);
    },
    /** What the page met and where it stands, for a test that failed. */
    async account() {
      const where = await page
        .evaluate(() => ({ view: state.view, dialog: state.dialog, phase: state.progress.phase, stack: Boolean(state.stack) }))
        .catch((err) => `unreadable: ${err}`);
      return [
        `the page's state: ${JSON.stringify(where)}`,
        `script errors: ${errors.length ? errors.join('; ') : 'none'}`,
        `console: ${consoleLines.length ? consoleLines.slice(-20).join(' | ') : 'nothing'}`,
        `last requests: ${requests.slice(-10).map((r) => `${r.method} ${r.url.slice(origin.length)}`).join(', ')}`,
      ].join('\n');
    },
  };
}

/** Saves what the user sees under the build folder. */
export async function screenshot(page, name) {
  fs.mkdirSync(screenshotDir, { recursive: true });
  await page.screenshot({ path: path.join(screenshotDir, `${name}.png`), fullPage: true });
}

/**
 * Saves the view at a desktop size (1280x800) and a phone size (390x844),
 * then gives the page its former size back.
 */
export async function screenshotSizes(page, name) {
  const size = page.viewportSize();
  for (const [label, viewport] of [
    ['desktop', { width: 1280, height: 800 }],
    ['phone', { width: 390, height: 844 }],
  ]) {
    await page.setViewportSize(viewport);
    await screenshot(page, `${name}-${label}`);
  }
  await page.setViewportSize(size);
}

const axePath = path.join(here, 'node_modules', 'axe-core', 'axe.min.js');
if (!fs.existsSync(axePath)) throw new Error('axe-core is missing: run scripts/setup-debian.sh --test (npm ci in tests/browser)');
const axeSource = fs.readFileSync(axePath, 'utf8');

/**
 * What axe-core finds wrong in the page as it stands, one line per rule
 * broken: its id, what it asks and the elements that break it. Empty when
 * nothing is.
 */
export async function accessibilityViolations(page) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.evaluate(axeSource);
  const found = await page.evaluate(() => window.axe.run(document, { resultTypes: ['violations'] }));
  return found.violations.map((v) => `${v.id}: ${v.help} (${v.nodes.map((n) => n.target.join(' ')).join(', ')})`);
}

/**
 * The focus ring of the element `selector` as the style computes it, focused
 * from the keyboard (Tab, from wherever the focus is, until it lands there)
 * and not focused at all.
 */
export async function focusRings(page, selector) {
  const ring = () =>
    page.locator(selector).evaluate((e) => {
      const s = getComputedStyle(e);
      return { outline: s.outlineStyle === 'none' ? 'none' : `${s.outlineStyle} ${s.outlineWidth} ${s.outlineColor}`, shadow: s.boxShadow };
    });
  const isFocused = () => page.locator(selector).evaluate((e) => document.activeElement === e);
  await page.locator(selector).evaluate((e) => e.blur());
  const unfocused = await ring();
  const stops = await page.evaluate(() => document.querySelectorAll('button, input, select, a[href], [tabindex], summary').length);
  for (let i = 0; i <= 2 * stops + 2 && !(await isFocused()); i++) await page.keyboard.press('Tab');
  if (!(await isFocused())) throw new Error(`Tab never reaches ${selector}`);
  return { keyboard: await ring(), unfocused };
}

/** The ids of the views now displayed. */
export function shownViews(page) {
  return page.evaluate(() =>
    ['checkView', 'formView', 'installView', 'errorView', 'doneView'].filter(
      (id) => getComputedStyle(document.getElementById(id)).display !== 'none',
    ),
  );
}

export function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

/** Reads the environment file the installer wrote into a map. */
export function readEnvFile(workDir) {
  const text = fs.readFileSync(path.join(workDir, '.env'), 'utf8');
  return Object.fromEntries(
    text
      .split('\n')
      .filter(Boolean)
      .map((line) => [line.slice(0, line.indexOf('=')), line.slice(line.indexOf('=') + 1)]),
  );
}

/** Waits until `cond` holds, checking every 50 ms (the limit only stops a hang). */
export async function eventually(cond, what) {
  const deadline = Date.now() + hangLimit;
  while (!(await cond())) {
    if (Date.now() > deadline) throw new Error(`gave up waiting: ${what}`);
    await sleep(50);
  }
}

/**
 * Runs `body` with a fresh fake docker (set up by `prepare`), a running
 * installer (in `home` when given, with the folder `pathFirst` before the
 * fakes on its PATH when given) and a page in a context of its own;
 * cleans everything up after, and leaves a screenshot behind when the body
 * failed.
 */
export async function withInstaller(browser, { name, prepare, contextOptions, home, pathFirst }, body) {
  const docker = new FakeDocker();
  await docker.listen();
  prepare?.(docker);
  let installer;
  let session;
  try {
    installer = await startInstaller(docker, { home, pathFirst });
    session = await openPage(browser, installer.origin, contextOptions);
    await body({ docker, installer, ...session });
    session.check();
  } catch (err) {
    if (session) {
      await screenshot(session.page, `${name}-FAILED`).catch(() => {});
      console.error(`${name} failed; ${await session.account()}`);
    }
    throw err;
  } finally {
    await session?.context.close().catch(() => {});
    await installer?.stop();
    await docker.remove();
  }
}

/**
 * Starts one browser for the calling test file's tests and closes it after
 * them. Returns `withInstaller` bound to it, and a getter for the browser
 * itself (for tests that open contexts of their own).
 */
export function browserForTests() {
  let browser;
  before(async () => {
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
  });
  return {
    withInstaller: (options, body) => withInstaller(browser, options, body),
    browser: () => browser,
  };
}

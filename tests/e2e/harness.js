// Browser test harness: a real `tamsel --serve` with its own temporary HOME and XDG_DATA_HOME,
// driven by playwright-core through Debian's Chromium, headless. Component tests build on it.
import { spawn } from 'node:child_process';
import { appendFileSync, existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
export const TAMSEL_BIN = resolve(ROOT, process.env.TAMSEL_BIN ?? 'build/tamsel');
export const CHROMIUM = process.env.CHROMIUM_BIN ?? '/usr/bin/chromium';

const START_TIMEOUT_MS = 20000;

/**
 * Starts the host in --serve mode on a free loopback port.
 * @param {{sandbox?: string, env?: Record<string, string>, args?: string[], knownHosts?: string}} [options]
 *   sandbox: a folder whose home and data folders are used (and kept at stop), so that a second
 *   host finds what the first one stored; env: more environment variables; args: more arguments
 *   (links); knownHosts: lines added to ~/.ssh/known_hosts before the start (hosts it trusts)
 * @returns {Promise<{url: string, origin: string, home: string, dataHome: string, log: () => string, stop: () => Promise<void>}>}
 */
export async function startHost({ sandbox: given, env: extraEnv = {}, args = [], knownHosts = '' } = {}) {
  const sandbox = given ?? mkdtempSync(join(tmpdir(), 'tamsel-e2e-'));
  const home = join(sandbox, 'home');
  const dataHome = join(sandbox, 'data');
  const env = {
    PATH: process.env.PATH,
    HOME: home,
    XDG_DATA_HOME: dataHome,
    NO_COLOR: '1',
    LANG: 'C.UTF-8',
    ...extraEnv,
  };
  mkdirSync(home, { recursive: true });
  mkdirSync(dataHome, { recursive: true });
  if (knownHosts) {
    mkdirSync(join(home, '.ssh'), { recursive: true });
    appendFileSync(join(home, '.ssh', 'known_hosts'), knownHosts);
  }
  const child = spawn(TAMSEL_BIN, ['--serve', '--port', '0', ...args], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  const exited = new Promise((r) => child.once('exit', (code, signal) => r({ code, signal })));

  const url = await new Promise((resolveUrl, reject) => {
    const timer = setTimeout(() => reject(new Error(`tamsel --serve gave no address in time:\n${output}`)), START_TIMEOUT_MS);
    const onData = (chunk) => {
      output += chunk;
      const match = /^serving (http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]{32})$/m.exec(output);
      if (match) {
        clearTimeout(timer);
        resolveUrl(match[1]);
      }
    };
    child.stdout.setEncoding('utf8').on('data', onData);
    child.stderr.setEncoding('utf8').on('data', (chunk) => { output += chunk; });
    child.once('error', (err) => { clearTimeout(timer); reject(err); });
    exited.then(({ code, signal }) => {
      clearTimeout(timer);
      reject(new Error(`tamsel --serve ended early (${code ?? signal}):\n${output}`));
    });
  });

  return {
    url,
    origin: new URL(url).origin,
    home,
    dataHome,
    log: () => output,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill('SIGTERM');
        const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
        await exited;
        clearTimeout(timer);
      }
      if (!given) rmSync(sandbox, { recursive: true, force: true });
    },
  };
}

/** Starts headless Chromium with a fresh profile. */
export async function launchBrowser() {
  const profile = mkdtempSync(join(tmpdir(), 'tamsel-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    viewport: { width: 1280, height: 800 },
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  return {
    context,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Modules of the mount contract that are not written yet answer 404; the browser logs that.
const MOUNT_FILES = ['components/welcome.js', 'components/toolbar.js', 'components/sidebar.js',
  'components/tabs.js', 'components/paneLayout.js', 'components/queuePanel.js',
  'components/statusBar.js', 'components/connectDialog.js', 'components/historyPopup.js',
  'components/opDialogs.js', 'components/settingsDialog.js', 'components/siteManager.js',
  'fsActions.js', 'settingsActions.js', 'shortcuts.js'];
export const ABSENT_MODULES = MOUNT_FILES.filter((f) => !existsSync(join(ROOT, 'frontend/js', f)))
  .map((f) => `/js/${f}`);

/**
 * Opens the interface and records console errors, page errors, CSP violations and failed requests.
 * 404s of mount modules that do not exist yet are expected and kept apart.
 */
export async function openApp(browser, host) {
  const page = await browser.context.newPage();
  const problems = [];
  const missing = [];
  await page.addInitScript(() => {
    window.__csp = [];
    document.addEventListener('securitypolicyviolation', (e) => {
      window.__csp.push(`${e.violatedDirective} ${e.blockedURI}`);
    });
  });
  page.on('pageerror', (err) => problems.push(`pageerror: ${err.message}`));
  page.on('response', (res) => {
    if (res.status() < 400) return;
    const path = new URL(res.url()).pathname;
    if (res.status() === 404 && ABSENT_MODULES.includes(path)) missing.push(path);
    else problems.push(`HTTP ${res.status()} ${path}`);
  });
  page.on('console', (msg) => {
    if (msg.type() !== 'error') return;
    const where = msg.location()?.url ?? '';
    const path = where ? new URL(where, host.origin).pathname : '';
    if (/Failed to load resource/.test(msg.text()) && ABSENT_MODULES.includes(path)) return;
    problems.push(`console: ${msg.text()} ${where}`);
  });
  await page.goto(host.url);
  await page.waitForSelector('#screen-root > .screen');
  return {
    page,
    problems,
    missing,
    csp: () => page.evaluate(() => window.__csp),
  };
}

/** Waits until the page's boot has ended: its transfer-event handlers are registered from then on. */
export function untilBootEnded(page) {
  return page.evaluate(async () => {
    await (await import('/js/main.js')).bootEnded;
  });
}

/**
 * Waits until the page's animations and transitions that end (a theme's cross-fade; not a
 * spinner's) have ended.
 */
export function untilAnimationsEnd(page) {
  return page.evaluate(async () => {
    // A style change starts its transitions at the next style update.
    await new Promise((r) => requestAnimationFrame(r));
    const ending = document.getAnimations().filter((a) => Number.isFinite(a.effect?.getComputedTiming().endTime));
    await Promise.all(ending.map((a) => a.finished.catch(() => {})));
  });
}

/**
 * Waits until a change of the window's size has settled: the transitions it started have ended
 * and the layout observers have seen the final size.
 */
export async function untilLayoutSettled(page) {
  await untilAnimationsEnd(page);
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
}

/** Calls a function of the page's own command client; answers {ok} or {error} as the host sent it. */
export function ipcCall(page, fn, ...args) {
  return page.evaluate(async ([name, callArgs]) => {
    const ipc = await import('/js/ipc.js');
    try {
      return { ok: await ipc[name](...callArgs) };
    } catch (error) {
      return { error };
    }
  }, [fn, args]);
}

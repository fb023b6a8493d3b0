// Page helpers for the browser tests of the welcome screen, dialogs and workspace chrome.
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { openApp, untilBootEnded } from './harness.js';

/**
 * Reads something from the page's state object: `pick` runs in the page with `state` and `arg`
 * (plain data).
 */
export function pageState(page, pick = (state) => state, arg = null) {
  // An expression evaluated by the test driver, which the page's script policy does not govern.
  return page.evaluate(`(async () => {
    const { state } = await import('/js/store.js');
    return JSON.parse(JSON.stringify((${pick.toString()})(state, ${JSON.stringify(arg)}) ?? null));
  })()`);
}

/** Waits until `pick` (as for pageState) gives a truthy value, and returns it. */
export async function untilState(page, pick, arg = null, timeout = 20000) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await pageState(page, pick, arg);
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`state never satisfied ${pick}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

/** Opens the interface and waits until boot has listed the local folder and ended. */
export async function booted(browser, host) {
  const app = await openApp(browser, host);
  await untilState(app.page, (state) => state.local.path !== '');
  await untilBootEnded(app.page);
  return app;
}

/**
 * Fills the open connect dialog. Keys: protocol, host, port, username, password, keyPath, label.
 * @param {import('playwright-core').Page} page
 */
export async function fillConnectForm(page, fields) {
  const dialog = page.locator('.overlay .dialog-connect');
  if (fields.protocol) await dialog.locator(`[data-protocol="${fields.protocol}"]`).click();
  for (const name of ['host', 'port', 'username', 'password', 'keyPath', 'label']) {
    if (fields[name] !== undefined) await dialog.locator(`[data-field="${name}"]`).fill(String(fields[name]));
  }
}

/** The text of the connect dialog's error box once it shows `expected` (a string or pattern). */
export async function dialogError(page, expected) {
  const box = page.locator('.overlay .error-box');
  await box.waitFor();
  if (expected instanceof RegExp) {
    await page.waitForFunction((source) => new RegExp(source).test(document.querySelector('.overlay .error-box')?.textContent ?? ''), expected.source);
  } else {
    await page.waitForFunction((text) => document.querySelector('.overlay .error-box')?.textContent === text, expected);
  }
  return box.textContent();
}

/** Connects to the sshd through the connect dialog and waits for the workspace. */
export async function connectSftp(page, sshd, extra = {}) {
  await page.locator('[data-action="new-connection"]').first().click();
  await fillConnectForm(page, { host: '127.0.0.1', port: sshd.port, username: sshd.user, password: sshd.password, ...extra });
  await page.locator('.overlay [data-action="submit"]').click();
  await page.locator('.overlay').waitFor({ state: 'detached' });
  await page.locator('.app-shell').waitFor();
}

/** Files in a folder (name -> content, null for a folder); a folder on the server's side is given to its account. */
export function tree(dir, files, server = null) {
  mkdirSync(dir, { recursive: true });
  for (const [name, content] of Object.entries(files)) {
    if (content === null) mkdirSync(join(dir, name), { recursive: true });
    else writeFileSync(join(dir, name), content);
  }
  server?.give(dir);
  return dir;
}

export const LONG_NAME = 'quartalsbericht-2026-endfassung.pdf';

/**
 * A workspace connected to the sshd, the Local pane in the host's `arbeit`, the server pane in
 * the server's `folder`; both hold four entries, one of them LONG_NAME.
 */
export async function openWorkspace({ browser, host, sshd }, folder, size = { width: 1280, height: 800 }) {
  const local = tree(join(host.home, 'arbeit'), { [LONG_NAME]: 'x'.repeat(5000), 'zahlen.csv': '1,2', unterordner: null });
  const remote = tree(join(sshd.root, folder), { [LONG_NAME]: 'y', 'archiv.tar.gz': 'z', bilder: null }, sshd);
  const app = await booted(browser, host);
  await app.page.setViewportSize(size);
  await connectSftp(app.page, sshd);
  await app.page.evaluate(async ([l, r]) => {
    const { state } = await import('/js/store.js');
    const nav = await import('/js/navActions.js');
    await nav.navigateRemote(state.tabs[0], r);
    await nav.navigateLocal(l);
  }, [local, remote]);
  await untilState(app.page, (s, path) => s.tabs[0].remotePath === path && !s.tabs[0].loading && s.tabs[0].remoteEntries.length === 4, remote);
  await app.page.waitForFunction(() => document.querySelectorAll('[data-pane="remote"] .file-row').length === 4
    && document.querySelectorAll('[data-pane="local"] .file-row').length === 4);
  return { ...app, local, remote };
}

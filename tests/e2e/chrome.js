// Page helpers for the browser tests of the welcome screen, dialogs and workspace chrome.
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

// The connection log panel in Chromium against a real --serve host and vsftpd: a failed login's
// "Show log" opens the panel at that attempt, with PASS masked; a working connection's panel
// follows the target tab and fills as the session talks. Screenshots in a dark and a light theme.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { untilAnimationsEnd } from './harness.js';
import { startSuite, stopSuite } from './servers.js';
import { booted, dialogError, fillConnectForm, pageState, untilState } from './chrome.js';

let host;
let browser;
let ftp;

before(async () => ({ host, browser, ftp } = await startSuite({ vsftpd: true })));
after(async () => {
  await stopSuite({ host, browser, ftp });
});

const logTexts = (page) => page.locator('[data-role="log-panel"] [data-role="log-line"] .log-text').allTextContents();

test('a failed login shows its log from the connect dialog; the panel follows the connection that works', async () => {
  const { page, problems } = await booted(browser, host);
  await page.setViewportSize({ width: 1200, height: 760 });
  await page.locator('.welcome [data-action="new-connection"]').click();
  await fillConnectForm(page, { protocol: 'ftp', host: '127.0.0.1', port: ftp.port, username: ftp.user, password: `wrong-${ftp.password}` });
  await page.locator('.overlay [data-action="submit"]').click();
  await dialogError(page, /^FTP login failed: /);

  await page.locator('.overlay [data-action="show-log"]').click();
  await page.locator('[data-role="log-panel"]').waitFor();
  await page.waitForFunction(() => [...document.querySelectorAll('[data-role="log-line"]')].some((el) => el.textContent.includes('530')));
  const failed = await logTexts(page);
  assert.ok(failed.includes(`USER ${ftp.user}`), failed.join('\n'));
  assert.ok(failed.includes('PASS ****'), failed.join('\n'));
  assert.ok(failed.some((text) => text.startsWith('connect failed: FTP login failed')), failed.join('\n'));
  assert.equal(failed.some((text) => text.includes(ftp.password)), false, 'the password is never shown');
  // The dialog stays usable above the panel.
  assert.ok(await page.locator('.overlay .dialog-connect').isVisible());

  // The right password: the workspace, and the panel now shows the new tab's connection.
  await page.locator('.overlay [data-field="password"]').fill(ftp.password);
  await page.locator('.overlay [data-action="submit"]').click();
  await page.locator('.overlay').waitFor({ state: 'detached' });
  await page.locator('.app-shell').waitFor();
  const tabId = await untilState(page, (s) => s.tabs[0]?.id);
  // Only the lines in view are drawn: what the panel holds is read from the page's state.
  const kept = (id) => pageState(page, (state, key) => (state.sessionLogs[key]?.lines ?? []).map((line) => line.text), id);
  await untilState(page, (state, key) => state.sessionLogs[key]?.lines.some((line) => line.text.startsWith('230')), tabId);
  const working = await kept(tabId);
  assert.equal(working.some((text) => text.startsWith('connect failed')), false, 'the failed attempt is not this tab\'s');
  assert.equal(await page.locator('.toolbar [data-action="toggle-log"]').getAttribute('aria-pressed'), 'true');
  // Following the end: the newest line is in view.
  await page.waitForFunction((last) => [...document.querySelectorAll('[data-role="log-line"] .log-text')].at(-1)?.textContent === last,
    working.at(-1));

  // A refresh talks to the server: its lines stream into the open panel.
  const before = working.length;
  await page.locator('.toolbar [data-action="refresh"]').click();
  await untilState(page, (state, [key, n]) => state.sessionLogs[key]?.lines.length > n, [tabId, before]);
  const after = await kept(tabId);
  await page.waitForFunction((last) => [...document.querySelectorAll('[data-role="log-line"] .log-text')].at(-1)?.textContent === last,
    after.at(-1));

  // Resized by its top edge.
  const box = await page.locator('[data-role="log-panel"]').boundingBox();
  const edge = await page.locator('[data-role="log-resize"]').boundingBox();
  await page.mouse.move(edge.x + 200, edge.y + edge.height / 2);
  await page.mouse.down();
  await page.mouse.move(edge.x + 200, edge.y - 80, { steps: 4 });
  await page.mouse.up();
  const resized = await page.locator('[data-role="log-panel"]').boundingBox();
  assert.ok(Math.abs(resized.height - (box.height + 80)) <= 5, `${box.height} -> ${resized.height}`);
  // The workspace ends where the panel begins.
  const shell = await page.locator('.app-shell').boundingBox();
  assert.ok(shell.y + shell.height <= resized.y + 1, `${shell.y + shell.height} <= ${resized.y}`);

  const dir = process.env.TAMSEL_SCREENSHOTS ?? join(tmpdir(), 'tamsel-screenshots');
  mkdirSync(dir, { recursive: true });
  for (const theme of ['ember', 'frost']) {
    await page.evaluate((id) => document.documentElement.setAttribute('data-theme', id), theme);
    await untilAnimationsEnd(page);
    const file = join(dir, `session-log-${theme}.png`);
    await page.screenshot({ path: file });
    console.log(`screenshot: ${file}`);
  }

  // Closed from its own button; the status bar's toggle opens it again.
  await page.locator('[data-role="log-panel"] [data-action="log-close"]').click();
  await page.locator('[data-role="log-panel"]').waitFor({ state: 'detached' });
  await page.locator('.status-bar [data-action="toggle-log"]').click();
  await page.locator('[data-role="log-panel"]').waitFor();
  assert.ok(tabId);
  assert.equal(host.log().includes(ftp.password), false, 'the password is not in the host\'s output');
  assert.deepEqual(problems, []);
  await page.close();
});

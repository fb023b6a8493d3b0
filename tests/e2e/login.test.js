// The login-question dialog in Chromium against a real --serve host and an sshd that lets the
// account in only through PAM's questions (the password, then a one-time code): the password is
// answered by the host without asking, the code by the user in a hidden field; declining fails the
// login. No answer ever reaches the host's log. Screenshots in a dark and a light theme.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startHost, untilAnimationsEnd } from './harness.js';
import { knownHostsLine, startSshd, startSuite, stopSuite } from './servers.js';
import { booted, dialogError, fillConnectForm } from './chrome.js';

let browser;
let sshd;
// The next HOTP counter the server takes.
let counter = 0;

before(async () => {
  ({ browser } = await startSuite({ host: false }));
  sshd = await startSshd({ login: 'kbd-oath' });
});
after(async () => {
  await stopSuite({ browser, sshd });
});

async function startConnect(page) {
  await page.locator('[data-action="new-connection"]').first().click();
  await fillConnectForm(page, { host: '127.0.0.1', port: sshd.port, username: sshd.user, password: sshd.password });
  await page.locator('.overlay [data-action="submit"]').click();
  const dialog = page.locator('[data-role="login-dialog"] .dialog');
  await dialog.waitFor();
  return dialog;
}

test('the one-time code is asked in a hidden field and Enter signs in; no answer is logged', async () => {
  const host = await startHost({ knownHosts: knownHostsLine(sshd) });
  try {
    const { page, problems } = await booted(browser, host);
    const dialog = await startConnect(page);
    // Only the code is asked: the password's own question was answered by the host.
    const questions = await dialog.locator('.login-question').allTextContents();
    assert.deepEqual(questions, [`One-time password (OATH) for \`${sshd.user}': `]);
    const field = dialog.locator('[data-answer="0"]');
    assert.equal(await field.getAttribute('type'), 'password');
    assert.equal(await page.evaluate(() => document.activeElement?.dataset.answer), '0');

    const dir = process.env.TAMSEL_SCREENSHOTS ?? join(tmpdir(), 'tamsel-screenshots');
    mkdirSync(dir, { recursive: true });
    const code = await sshd.oneTimeCode(counter);
    await field.fill(code);
    for (const theme of ['ember', 'frost']) {
      await page.evaluate((id) => document.documentElement.setAttribute('data-theme', id), theme);
      await untilAnimationsEnd(page);
      const file = join(dir, `login-${theme}.png`);
      await page.screenshot({ path: file });
      console.log(`screenshot: ${file}`);
    }

    await field.press('Enter');
    await page.locator('[data-role="login-dialog"]').waitFor({ state: 'detached' });
    await page.locator('.overlay').waitFor({ state: 'detached' });
    await page.locator('.app-shell').waitFor();
    counter += 1;
    assert.equal(host.log().includes(code), false, 'the code is not in the log');
    assert.equal(host.log().includes(sshd.password), false, 'the password is not in the log');
    assert.deepEqual(problems, []);
  } finally {
    await host.stop();
  }
});

test('Escape declines the question and the connect dialog says the login failed', async () => {
  const host = await startHost({ knownHosts: knownHostsLine(sshd) });
  try {
    const { page, problems } = await booted(browser, host);
    await startConnect(page);
    await page.keyboard.press('Escape');
    await page.locator('[data-role="login-dialog"]').waitFor({ state: 'detached' });
    assert.match(await dialogError(page, /keyboard-interactive auth failed/),
      /^SSH keyboard-interactive auth failed: the server's questions were not answered/);
    assert.deepEqual(problems, []);
  } finally {
    await host.stop();
  }
});

// The trust dialog in Chromium against a real --serve host and sshd: a host the user's
// known_hosts does not hold is shown with OpenSSH's own fingerprint and randomart before anything
// is trusted; a changed key is refused unless replaced. Screenshots in a dark and a light theme.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { startHost, untilAnimationsEnd } from './harness.js';
import { knownHostsLine, startSuite, stopSuite } from './servers.js';
import { booted, dialogError, fillConnectForm } from './chrome.js';

const run = promisify(execFile);
let browser;
let sshd;
let scratch;

before(async () => {
  ({ browser, sshd } = await startSuite({ host: false, sshd: true }));
  scratch = mkdtempSync(join(tmpdir(), 'tamsel-e2e-trust-'));
});
after(async () => {
  await stopSuite({ browser, sshd });
  if (scratch) rmSync(scratch, { recursive: true, force: true });
});

/** What `ssh-keygen -lv` prints for a public key line: the fingerprint and the randomart. */
async function opensshView(keyLine) {
  const file = join(scratch, `key-${Math.random().toString(16).slice(2)}.pub`);
  writeFileSync(file, `${keyLine}\n`);
  const { stdout } = await run('ssh-keygen', ['-lv', '-E', 'sha256', '-f', file], { encoding: 'utf8' });
  const [head, ...art] = stdout.trimEnd().split('\n');
  return { fingerprint: head.split(' ')[1], randomart: art.join('\n') };
}

async function startConnect(page) {
  await page.locator('[data-action="new-connection"]').first().click();
  await fillConnectForm(page, { host: '127.0.0.1', port: sshd.port, username: sshd.user, password: sshd.password });
  await page.locator('.overlay [data-action="submit"]').click();
  const dialog = page.locator('[data-role="trust-dialog"] .dialog');
  await dialog.waitFor();
  return dialog;
}

test('a new host: OpenSSH\'s fingerprint and randomart in a fixed-width font; "Always trust" records it', async () => {
  const host = await startHost();
  try {
    const { page, problems } = await booted(browser, host);
    const dialog = await startConnect(page);
    const expected = await opensshView(sshd.hostKey);
    assert.equal(await dialog.locator('[data-role="trust-fingerprint"]').textContent(), expected.fingerprint);
    assert.equal(await dialog.locator('[data-role="trust-randomart"]').textContent(), expected.randomart);
    for (const role of ['trust-fingerprint', 'trust-randomart']) {
      const font = await dialog.locator(`[data-role="${role}"]`).evaluate((el) => getComputedStyle(el).fontFamily);
      assert.match(font, /monospace/, role);
    }
    assert.equal(await page.evaluate(() => document.activeElement?.dataset.decision), 'reject');

    const dir = process.env.TAMSEL_SCREENSHOTS ?? join(tmpdir(), 'tamsel-screenshots');
    mkdirSync(dir, { recursive: true });
    for (const theme of ['ember', 'frost']) {
      await page.evaluate((id) => document.documentElement.setAttribute('data-theme', id), theme);
      await untilAnimationsEnd(page);
      const file = join(dir, `trust-${theme}.png`);
      await page.screenshot({ path: file });
      console.log(`screenshot: ${file}`);
    }

    await dialog.locator('[data-decision="always"]').click();
    await page.locator('.app-shell').waitFor();
    assert.equal(readFileSync(join(host.home, '.ssh', 'known_hosts'), 'utf8'),
      knownHostsLine(sshd).replace(/\n$/, ' tamsel\n'));
    assert.deepEqual(problems, []);
  } finally {
    await host.stop();
  }
});

test('a changed key warns, offers only Replace, and Escape refuses it with the mismatch message', async () => {
  const keyFile = join(scratch, 'foreign');
  await run('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-f', keyFile]);
  const foreign = readFileSync(`${keyFile}.pub`, 'utf8').split(' ').slice(0, 2).join(' ');
  const stale = `[127.0.0.1]:${sshd.port} ${foreign}\n`;
  const host = await startHost({ knownHosts: stale });
  try {
    const { page, problems } = await booted(browser, host);
    const dialog = await startConnect(page);
    assert.equal(await dialog.getAttribute('data-changed'), 'true');
    assert.deepEqual(await dialog.locator('[data-decision]').evaluateAll((els) => els.map((el) => el.dataset.decision)),
      ['reject', 'replace']);
    assert.equal(await dialog.locator('[data-role="trust-previous"]').textContent(), (await opensshView(foreign)).fingerprint);
    await page.keyboard.press('Escape');
    await page.locator('[data-role="trust-dialog"]').waitFor({ state: 'detached' });
    assert.match(await dialogError(page, /SSH host key mismatch/), /^SSH host key mismatch for 127\.0\.0\.1!/);
    assert.equal(readFileSync(join(host.home, '.ssh', 'known_hosts'), 'utf8'), stale);
    assert.equal(existsSync(join(host.home, '.ssh', 'known_hosts.old')), false);
    assert.deepEqual(problems, []);
  } finally {
    await host.stop();
  }
});

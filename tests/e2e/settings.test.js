// The settings dialog against a real --serve host: every section, the eight preferences surviving
// a restart of the host, the panel switches not surviving it, and the startup folder at boot.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync, copyFileSync, chmodSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startHost, ipcCall } from './harness.js';
import { startSuite, stopSuite, trustSshd } from './servers.js';
import { booted, pageState, untilState, connectSftp } from './chrome.js';

let sandbox;
let browser;
let sshd;
const hosts = [];
before(async () => {
  sandbox = mkdtempSync(join(tmpdir(), 'tamsel-e2e-settings-'));
  ({ browser, sshd } = await startSuite({ host: false, sshd: true }));
});
after(async () => {
  for (const h of hosts) await h.stop();
  await stopSuite({ browser, sshd });
  if (sandbox) rmSync(sandbox, { recursive: true, force: true });
});

async function newHost() {
  const host = await startHost({ sandbox });
  hosts.push(host);
  return host;
}

const PREF_KEYS = ['confirm_before_delete', 'default_local_folder', 'auto_clear_completed_secs', 'max_concurrent_transfers', 'ui_theme', 'language',
  'show_hidden_files', 'preserve_modified_times'];

async function section(page, id) {
  await page.locator(`.overlay [data-section="${id}"]`).click();
  return page.locator('.overlay [data-role="content"]');
}

test('every section works, the eight preferences survive a restart and the panel switches do not', async () => {
  const first = await newHost();
  const documents = join(first.home, 'Documents');
  mkdirSync(documents);
  mkdirSync(join(first.home, '.ssh'), { mode: 0o700 });
  copyFileSync(sshd.keyPlain, join(first.home, '.ssh/id_ed25519'));
  chmodSync(join(first.home, '.ssh/id_ed25519'), 0o600);
  trustSshd(first, sshd);

  const { page, problems } = await booted(browser, first);
  await connectSftp(page, sshd);
  // The startup folder is the Local pane's folder when the user asks for it.
  await page.locator('.sidebar .row', { hasText: 'Documents' }).click();
  await untilState(page, (state, dir) => state.local.path === dir, documents);

  await page.locator('.toolbar [data-action="settings"]').click();
  const content = page.locator('.overlay [data-role="content"]');
  // General
  await content.locator('[data-action="toggle-confirm-delete"]').click();
  assert.equal(await content.locator('[data-action="toggle-confirm-delete"] .switch.on').count(), 0);
  await content.locator('[data-action="toggle-hidden-files"]').click();
  assert.equal(await content.locator('[data-action="toggle-hidden-files"] .switch.on').count(), 0);
  await content.locator('[data-action="use-current-folder"]').click();
  await page.waitForFunction((dir) => document.querySelector('[data-role="startup-folder"]')?.textContent === dir, documents);
  // Appearance
  await section(page, 'appearance');
  await content.locator('[data-theme-id="dawn"]').click();
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'dawn');
  await content.locator('[data-panel-toggle="showSidebar"]').click();
  await content.locator('[data-panel-toggle="showStatusBar"]').click();
  assert.ok(await page.locator('.sidebar.hidden').count());
  assert.ok(await page.locator('.status-bar.hidden').count());
  // Connections: nothing saved yet
  await section(page, 'connections');
  assert.deepEqual(await content.locator('.settings-empty').allTextContents(), ['No saved sites yet', 'No bookmarks yet']);
  // History: the connection just made; Cancel keeps it
  await section(page, 'history');
  assert.match(await content.locator('.settings-list-row-title').first().textContent(), new RegExp(`${sshd.user}@127\\.0\\.0\\.1:${sshd.port}`));
  await content.locator('[data-action="clear-history"]').click();
  await content.locator('[data-action="cancel-clear-history"]').click();
  assert.equal((await ipcCall(page, 'listHistory')).ok.length, 1);
  // Security: this host has no keyring, and says so
  await section(page, 'security');
  assert.match(await content.locator('[data-role="security-hint"]').textContent(), /memory/);
  // Transfers
  await section(page, 'transfers');
  await content.locator('[data-action="set-max-concurrent"] [data-value="4"]').click();
  await content.locator('[data-action="set-auto-clear"] [data-value="30"]').click();
  // Modification times are kept until switched off.
  assert.equal(await content.locator('[data-action="toggle-preserve-times"] .switch.on').count(), 1);
  await content.locator('[data-action="toggle-preserve-times"]').click();
  assert.equal(await content.locator('[data-action="toggle-preserve-times"] .switch.on').count(), 0);
  // About
  await section(page, 'about');
  await page.waitForFunction(() => document.querySelector('[data-role="database"]')?.textContent !== '…');
  assert.equal(await content.locator('[data-role="version"]').textContent(), '0.2.0');
  assert.match(await content.locator('[data-role="license"]').textContent(), /CC BY 4\.0/);
  assert.equal(await content.locator('[data-role="database"]').textContent(), join(first.dataHome, 'tamsel/tamsel.db'));
  // General again, last: the language changes every text at once
  await section(page, 'general');
  await content.locator('[data-action="set-language"]').selectOption('ko');
  assert.equal(await page.locator('.overlay [data-role="title"]').textContent(), '설정');
  assert.equal(await content.locator('[data-action="set-language"]').inputValue(), 'ko');

  const stored = await Promise.all(PREF_KEYS.map(async (key) => (await ipcCall(page, 'getPref', key)).ok));
  assert.deepEqual(stored, ['false', documents, '30', '4', 'dawn', 'ko', 'false', 'false']);
  assert.deepEqual(problems, []);
  await page.close();
  await first.stop();

  const second = await newHost();
  const again = await booted(browser, second);
  const settings = await pageState(again.page, (s) => ({ settings: s.settings, path: s.local.path }));
  assert.deepEqual(settings, {
    settings: {
      language: 'ko', theme: 'dawn', followSystemTheme: false, confirmBeforeDelete: false, showHiddenFiles: false,
      defaultLocalFolder: documents,
      autoClearCompletedSecs: 30,
      maxConcurrent: 4, showToolbar: true, showSidebar: true, showStatusBar: true, showQueuePanel: true,
      trustNewHosts: false, preserveModifiedTimes: false, transferConflict: 'ask',
    },
    path: documents,
  });
  assert.equal(await again.page.evaluate(() => document.documentElement.dataset.theme), 'dawn');
  await again.page.locator('.welcome [data-role="recent-list"] .recent-row').first().click();
  await again.page.locator('.app-shell').waitFor();
  assert.equal(await again.page.locator('.sidebar.hidden, .status-bar.hidden').count(), 0, 'the panels are back');
  await again.page.locator('.toolbar [data-action="settings"]').click();
  const content2 = await section(again.page, 'transfers');
  assert.deepEqual(await content2.locator('.segmented-item.active').allTextContents(), ['4', '30초', '묻기']);
  assert.equal(await content2.locator('[data-action="toggle-preserve-times"] .switch.on').count(), 0);
  await again.page.close();
  await second.stop();

  // A startup folder that no longer exists gives way to the home folder.
  rmSync(documents, { recursive: true });
  const third = await newHost();
  const last = await booted(browser, third);
  assert.equal(await pageState(last.page, (s) => s.local.path), third.home);
  await last.page.close();
});

test('clearing the history and forgetting passwords reach the host', async () => {
  const host = await newHost();
  const { page } = await booted(browser, host);
  await ipcCall(page, 'saveSite', { id: 's1', name: 'One', protocol: 'sftp', host: '127.0.0.1', port: sshd.port, username: sshd.user, password: 'secret', keyPath: null, folder: null, note: null });
  // The sandbox still holds the language the test before chose; the status texts follow it.
  await ipcCall(page, 'setPref', 'language', 'en');
  await page.reload();
  await untilState(page, (state) => state.sites.length === 1);
  await page.locator('.welcome [data-action="open-settings"]').click();
  let content = await section(page, 'security');
  await content.locator('[data-action="forget-password"][data-id="s1"]').click();
  await untilState(page, (state) => state.statusMessage === 'Password forgotten');
  assert.equal((await ipcCall(page, 'listSites')).ok[0].password, null);

  content = await section(page, 'history');
  assert.ok(await content.locator('.settings-list-row').count() > 0);
  await content.locator('[data-action="clear-history"]').click();
  await content.locator('[data-action="confirm-clear-history"]').click();
  await content.locator('.settings-empty').waitFor();
  assert.deepEqual((await ipcCall(page, 'listHistory')).ok, []);
  assert.equal(await pageState(page, (s) => s.statusMessage), 'History cleared');
  await page.close();
});

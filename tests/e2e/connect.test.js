// Connecting through the interface against real servers: the connect dialog, the history, the
// saved sites and the site manager, with a real --serve host, sshd and vsftpd.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { copyFileSync, chmodSync, mkdirSync, writeFileSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { ipcCall } from './harness.js';
import { startSuite, stopSuite } from './servers.js';
import { booted, pageState, fillConnectForm, dialogError, connectSftp } from './chrome.js';

let host;
let browser;
let sshd;
let ftp;
before(async () => {
  ({ host, browser, sshd, ftp } = await startSuite({ sshd: true, vsftpd: true }));
  // The key the sshd authorises, where the host looks for default keys: reconnecting from the
  // history sends no password.
  mkdirSync(join(host.home, '.ssh'), { recursive: true, mode: 0o700 });
  copyFileSync(sshd.keyPlain, join(host.home, '.ssh/id_ed25519'));
  chmodSync(join(host.home, '.ssh/id_ed25519'), 0o600);
});
after(() => stopSuite({ host, browser, sshd, ftp }));

const target = () => `${sshd.user}@127.0.0.1:${sshd.port}`;

test('the connect dialog reports bad forms and a wrong password, then connects and splits the workspace', async () => {
  const { page, problems } = await booted(browser, host);
  await page.locator('.welcome [data-action="new-connection"]').click();
  const submit = page.locator('.overlay [data-action="submit"]');
  await page.waitForFunction(() => document.activeElement?.dataset.field === 'host');

  await submit.click();
  assert.equal(await dialogError(page, 'Host is required.'), 'Host is required.');
  await fillConnectForm(page, { host: '127.0.0.1' });
  await submit.click();
  await dialogError(page, 'Username is required.');
  await fillConnectForm(page, { username: sshd.user, port: '70000' });
  await submit.click();
  await dialogError(page, 'Port must be a number between 1 and 65535.');

  await fillConnectForm(page, { port: sshd.port, password: 'not the password' });
  await submit.click();
  assert.equal(await dialogError(page, 'SSH password auth failed'), 'SSH password auth failed');
  assert.equal(await page.locator('.welcome-status .text-red').textContent(), 'SSH password auth failed');
  assert.equal(await pageState(page, (s) => s.statusMessage), 'Connection failed: SSH password auth failed');
  assert.equal(await page.locator('.app-shell').count(), 0);

  await fillConnectForm(page, { password: sshd.password, label: 'Test <sshd>' });
  await page.locator('.overlay [data-field="label"]').press('Enter');
  await page.locator('.app-shell').waitFor();
  assert.equal(await page.locator('.overlay').count(), 0);
  const view = await pageState(page, (s) => ({
    panes: s.layout.panes.map((p) => p.tabId === null ? 'local' : s.tabs.find((t) => t.id === p.tabId)?.label),
    tab: { remotePath: s.tabs[0].remotePath, status: s.tabs[0].status },
    target: [s.activeTabId === s.tabs[0].id, s.activePane],
  }));
  // Without a folder of its own the connection opens where the server starts the login.
  assert.deepEqual(view, { panes: ['local', 'Test <sshd>'], tab: { remotePath: sshd.home, status: 'connected' }, target: [true, 'remote'] });
  assert.equal(await page.locator('.pane-cell').count(), 2);
  assert.equal(await page.locator('.status-bar [data-role="status"]').textContent(), 'Connected to 127.0.0.1');
  assert.equal((await page.locator('.status-bar [data-role="connections"]').textContent()).trim(), '1/1');
  assert.deepEqual(problems, []);
  await page.close();
});

test('FTP through vsftpd: a missing and a wrong password are reported, the right one connects', async () => {
  const { page } = await booted(browser, host);
  await page.locator('.welcome [data-action="new-connection"]').click();
  await fillConnectForm(page, { protocol: 'ftp', host: '127.0.0.1', port: ftp.port, username: ftp.user });
  assert.equal(await page.locator('.overlay [data-role="key-section"]').isVisible(), false);
  const submit = page.locator('.overlay [data-action="submit"]');
  await submit.click();
  await dialogError(page, 'Password is required for FTP connections.');
  await fillConnectForm(page, { password: 'wrong' });
  await submit.click();
  const wrong = await dialogError(page, /.+/);
  assert.notEqual(wrong, 'Password is required for FTP connections.');
  assert.match(wrong, /login|password|530|denied|incorrect/i);

  writeFileSync(join(ftp.root, 'hello.txt'), 'hi');
  ftp.give(join(ftp.root, 'hello.txt'));
  await fillConnectForm(page, { password: ftp.password });
  await submit.click();
  await page.locator('.app-shell').waitFor();
  const tab = await pageState(page, (s) => ({ label: s.tabs[0].label, names: s.tabs[0].remoteEntries.map((e) => e.name) }));
  assert.deepEqual(tab, { label: '127.0.0.1 (FTP)', names: ['hello.txt'] });
  await page.close();
});

test('a history entry reconnects, opens in the dialog for editing, and is saved as a site', async () => {
  const { page } = await booted(browser, host);
  const row = page.locator('[data-role="recent-list"] .recent-row', { hasText: target() });
  await row.waitFor();

  await row.click({ button: 'right' });
  await page.locator('.context-menu-item', { hasText: 'Edit' }).click();
  const field = (name) => page.locator(`.overlay [data-field="${name}"]`);
  assert.deepEqual(await Promise.all(['host', 'port', 'username', 'password', 'label'].map((n) => field(n).inputValue())),
    ['127.0.0.1', String(sshd.port), sshd.user, '', '']);
  await page.locator('.overlay [data-action="close"]').first().click();

  await row.click({ button: 'right' });
  await page.locator('.context-menu-item', { hasText: 'Save' }).click();
  const siteRow = page.locator('[data-role="sites-list"] .recent-row', { hasText: `${sshd.user}@127.0.0.1` });
  await siteRow.waitFor();
  const sites = (await ipcCall(page, 'listSites')).ok;
  const history = await pageState(page, (s) => s.history);
  const entry = history.find((h) => h.port === sshd.port && h.protocol === 'sftp');
  assert.deepEqual(sites.map((s) => [s.id, s.name, s.port, s.password, s.folder]),
    [[entry.connId, `${sshd.user}@127.0.0.1`, sshd.port, null, null]]);

  await row.click();
  await page.locator('.app-shell').waitFor();
  const tab = await pageState(page, (s) => ({ label: s.tabs[0].label, id: s.tabs[0].id, status: s.tabs[0].status }));
  assert.deepEqual(tab, { label: `${sshd.user}@127.0.0.1`, id: entry.connId, status: 'connected' });
  await page.close();
});

test('the site manager creates, edits and deletes sites, and a site opens its remote folder', async () => {
  const folder = join(sshd.root, 'www');
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(folder, 'index.html'), '<h1>hi</h1>');
  sshd.give(folder);

  const { page } = await booted(browser, host);
  await page.locator('[data-action="manage-sites"]').click();
  const dialog = page.locator('.overlay .dialog-sites');
  const title = dialog.locator('[data-role="title"]');
  assert.equal(await title.textContent(), 'Site Manager');
  const field = (name) => dialog.locator(`[data-field="${name}"]`);

  await dialog.locator('[data-action="sm-add"]').click();
  assert.equal(await title.textContent(), 'Add Site');
  await page.waitForFunction(() => document.activeElement?.dataset.field === 'name');
  await field('name').fill('Web <root>');
  await field('host').fill('127.0.0.1');
  await field('username').fill(sshd.user);
  await field('port').fill(String(sshd.port));
  await field('password').fill(sshd.password);
  await field('folder').fill(folder);
  await field('note').fill('deploy target');
  await field('note').press('Enter');
  await page.waitForFunction(() => document.querySelector('.overlay [data-role="title"]')?.textContent === 'Site Manager');
  const names = () => dialog.locator('.settings-list-row-title').allTextContents();
  assert.deepEqual(await names(), ['SFTPWeb <root>', `SFTP${sshd.user}@127.0.0.1`], 'by name, as the host orders them');
  assert.equal(await pageState(page, (s) => s.statusMessage), 'Site saved');

  const stored = (await ipcCall(page, 'listSites')).ok;
  const saved = stored.find((s) => s.name === 'Web <root>');
  assert.deepEqual({ ...saved, id: typeof saved.id }, {
    id: 'string', name: 'Web <root>', protocol: 'sftp', host: '127.0.0.1', port: sshd.port, username: sshd.user,
    password: sshd.password, keyPath: null, folder, note: 'deploy target',
  });

  const other = stored.find((s) => s.name !== 'Web <root>');
  await dialog.locator(`[data-action="sm-edit"][data-id="${other.id}"]`).click();
  assert.equal(await title.textContent(), 'Edit Site');
  await field('name').fill('Zeta');
  await dialog.locator('[data-action="save"]').click();
  await page.waitForFunction(() => document.querySelector('.overlay [data-role="title"]')?.textContent === 'Site Manager');
  assert.deepEqual(await names(), ['SFTPWeb <root>', 'SFTPZeta']);
  const afterEdit = (await ipcCall(page, 'listSites')).ok;
  assert.deepEqual(afterEdit.map((s) => [s.id, s.name]).sort(), [[other.id, 'Zeta'], [saved.id, 'Web <root>']].sort());

  await dialog.locator(`[data-action="sm-delete"][data-id="${other.id}"]`).click();
  await page.waitForFunction(() => document.querySelectorAll('.overlay .settings-list-row').length === 1);
  assert.equal(await pageState(page, (s) => s.statusMessage), 'Removed Zeta');
  assert.deepEqual((await ipcCall(page, 'listSites')).ok.map((s) => s.name), ['Web <root>']);

  await dialog.locator('[data-action="sm-connect"]').click();
  await page.locator('.app-shell').waitFor();
  const tab = await pageState(page, (s) => ({ label: s.tabs[0].label, path: s.tabs[0].remotePath, names: s.tabs[0].remoteEntries.map((e) => e.name) }));
  assert.deepEqual(tab, { label: 'Web <root>', path: folder, names: ['..', 'index.html'] });
  await page.close();
});

test('a host name with markup characters shows literally everywhere', async () => {
  const evil = '<img src=x onerror="window.__xss=1">';
  const user = 'u"><b>bold</b>';
  execFileSync('sqlite3', [join(host.dataHome, 'tamsel/tamsel.db'),
    `INSERT INTO connection_history (host, port, username, connected_at, conn_id, protocol, key_path)
     VALUES ('${evil.replace(/'/g, "''")}', 22, '${user.replace(/'/g, "''")}', '01.01.2025 10:00', 'evil-id', 'sftp', NULL)`]);
  const evilSite = { id: 'evil-site', name: `<i>site</i> ${evil}`, protocol: 'sftp', host: evil, port: 22, username: user, password: null, keyPath: null, folder: null, note: null };
  const opener = await booted(browser, host);
  await ipcCall(opener.page, 'saveSite', evilSite);
  await opener.page.close();
  const { page, problems } = await booted(browser, host);

  const literal = `${user}@${evil}:22`;
  const recentLabels = await page.locator('[data-role="recent-list"] .recent-label').allTextContents();
  assert.ok(recentLabels.includes(literal), JSON.stringify([recentLabels, problems, await pageState(page, (s) => s.history)]));
  assert.ok((await page.locator('[data-role="sites-list"] .recent-label').allTextContents()).includes(evilSite.name));

  // The history popover, from the workspace.
  await page.locator('[data-role="recent-list"] .recent-row', { hasText: target() }).click();
  await page.locator('.app-shell').waitFor();
  await page.locator('.toolbar [data-action="history"]').click();
  assert.ok((await page.locator('.popover-row .recent-label').allTextContents()).includes(literal));
  await page.locator('.toolbar [data-action="history"]').click();

  // Settings: connections, history and security.
  await page.locator('.toolbar [data-action="settings"]').click();
  const content = page.locator('.overlay [data-role="content"]');
  const section = (id) => page.locator(`.overlay [data-section="${id}"]`).click();
  await section('connections');
  assert.ok((await content.locator('.settings-list-row-sub').allTextContents()).includes(`${user}@${evil}:22`));
  await section('history');
  assert.ok((await content.locator('.settings-list-row-title').allTextContents()).includes(literal));
  await section('security');
  assert.ok((await content.locator('.settings-list-row-title').allTextContents()).includes(evilSite.name));
  await page.locator('.overlay .dialog-close').click();

  // The site manager, and the connect dialog's fields and error.
  await page.evaluate(async () => (await import('/js/components/siteManager.js')).openSiteManagerNew());
  assert.ok((await page.locator('.overlay .settings-list-row-title').allTextContents()).includes(`SFTP${evilSite.name}`));
  await page.locator('.overlay [data-action="sm-edit"][data-id="evil-site"]').click();
  assert.equal(await page.locator('.overlay [data-field="host"]').inputValue(), evil);
  await page.locator('.overlay .dialog-close').click();
  await page.locator('.toolbar [data-action="new-connection"]').click();
  await fillConnectForm(page, { host: evil, username: user, password: 'x' });
  await page.locator('.overlay [data-action="submit"]').click();
  const error = await dialogError(page, /.+/);
  assert.ok(error.length > 0);

  const injected = await page.evaluate(() => ({
    xss: window.__xss ?? null,
    elements: document.querySelectorAll('body img, .recent-label b, .settings-list-row b, .error-box img, .popover b').length,
  }));
  assert.deepEqual(injected, { xss: null, elements: 0 });
  await page.close();
});

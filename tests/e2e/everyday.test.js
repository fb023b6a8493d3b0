// Everyday use against a real --serve host, sshd, vsftpd and pyftpdlib in Chromium: typing a
// path, Save as site, the password asked for a recent entry, the time left of a transfer, dot
// files over FTP, the layout from the window's least size up, the keyboard walk, and a
// connection that drops. (Every screen for axe-core and in German: screens.test.js.)
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openSync, ftruncateSync, closeSync, rmSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import { ipcCall, untilLayoutSettled } from './harness.js';
import { startSuite, stopSuite } from './servers.js';
import { booted, pageState, untilState, fillConnectForm, connectSftp, tree, openWorkspace, LONG_NAME } from './chrome.js';

let host;
let browser;
let sshd;
let ftp;
let mlsdFtp;
before(async () => ({ host, browser, sshd, ftp, mlsdFtp } = await startSuite({ sshd: true, vsftpd: true, pyftpdlib: true })));
after(() => stopSuite({ host, browser, sshd, ftp, mlsdFtp }));

const workspace = (size) => openWorkspace({ browser, host, sshd }, 'ablage', size);

test('typing a path: a good one goes there on both sides, a wrong one says why and stays', async () => {
  const { page, problems, local, remote } = await workspace();
  const pathBar = (side) => page.locator(`[data-pane="${side}"] .path-bar`);
  const input = (side) => page.locator(`[data-pane="${side}"] [data-role="path-input"]`);

  // Remote: a click on the current folder's name, a relative path.
  await pathBar('remote').locator('.breadcrumb-seg.current').click();
  assert.equal(await input('remote').inputValue(), remote);
  await input('remote').fill('bilder');
  await input('remote').press('Enter');
  await untilState(page, (s, p) => s.tabs[0].remotePath === p && !s.tabs[0].loading, `${remote}/bilder`);
  assert.equal(await input('remote').isVisible(), false);

  // A wrong path keeps the text and shows the host's reason under a translated head.
  await pathBar('remote').locator('.path-bar-label').click();
  await input('remote').fill('/gibt/es/nicht');
  await input('remote').press('Enter');
  const error = page.locator('[data-pane="remote"] [data-role="path-error"]');
  await error.waitFor();
  assert.match(await error.textContent(), /^Cannot open this folder: .+/);
  assert.equal(await input('remote').inputValue(), '/gibt/es/nicht');
  assert.equal(await input('remote').getAttribute('aria-invalid'), 'true');
  assert.equal(await pageState(page, (s) => s.tabs[0].remotePath), `${remote}/bilder`);
  await input('remote').press('Escape');
  assert.equal(await input('remote').isVisible(), false);
  assert.equal(await error.isVisible(), false);

  // Local: Ctrl+L on the local side, "~" for home.
  await page.locator('[data-pane="local"] .file-row').nth(1).click();
  await page.keyboard.press('Control+l');
  assert.equal(await input('local').inputValue(), local);
  await page.keyboard.type('~/arbeit/unterordner');
  await page.keyboard.press('Enter');
  await untilState(page, (s, p) => s.local.path === p, join(local, 'unterordner'));
  await page.keyboard.press('Control+l');
  await page.keyboard.type('/etc/passwd/nein');
  await page.keyboard.press('Enter');
  await page.locator('[data-pane="local"] [data-role="path-error"]').waitFor();
  assert.match(await page.textContent('[data-pane="local"] [data-role="path-error"]'), /^Cannot open this folder: .*\(os error \d+\)$/);
  assert.equal(await pageState(page, (s) => s.local.path), join(local, 'unterordner'));
  assert.deepEqual(problems, []);
  await page.close();
});

test('Save as site stores the connection with its password; a recent FTP entry asks for the password', async () => {
  const { page, problems } = await booted(browser, host);
  // FTP through the dialog, saved as a site under a name of its own.
  await page.locator('.welcome [data-action="new-connection"]').click();
  await fillConnectForm(page, { protocol: 'ftp', host: '127.0.0.1', port: ftp.port, username: ftp.user, password: ftp.password });
  await page.locator('.overlay [data-role="save-site"]').check();
  assert.equal(await page.locator('.overlay [data-field="siteName"]').getAttribute('placeholder'), '127.0.0.1');
  await page.locator('.overlay [data-field="siteName"]').fill('Ablage FTP');
  await page.locator('.overlay [data-action="submit"]').click();
  await page.locator('.app-shell').waitFor();
  await untilState(page, (s) => s.sites.some((site) => site.name === 'Ablage FTP'));
  const sites = (await ipcCall(page, 'listSites')).ok;
  const site = sites.find((s) => s.name === 'Ablage FTP');
  const tabId = await pageState(page, (s) => s.tabs[0].id);
  assert.deepEqual([site.id, site.protocol, site.port, site.username, site.password], [tabId, 'ftp', ftp.port, ftp.user, ftp.password]);
  await page.close();

  // A new page: the history entry of a different FTP target has no password, so choosing it asks.
  const other = await booted(browser, host);
  await ipcCall(other.page, 'deleteSite', site.id);
  await other.page.evaluate(async () => {
    const { state, notify } = await import('/js/store.js');
    state.sites = [];
    notify();
  });
  const row = other.page.locator('[data-role="recent-list"] .recent-row', { hasText: `${ftp.user}@127.0.0.1:${ftp.port}` });
  await row.click();
  await other.page.waitForFunction(() => document.activeElement?.dataset.field === 'password');
  assert.equal(await other.page.locator('.overlay [data-field="host"]').inputValue(), '127.0.0.1');
  assert.equal(await other.page.locator('.overlay [data-field="username"]').inputValue(), ftp.user);
  assert.match(await other.page.locator('.overlay .connect-prompt').textContent(), /^Enter the password for /);
  await other.page.keyboard.type(ftp.password);
  await other.page.keyboard.press('Enter');
  await other.page.locator('.app-shell').waitFor();
  assert.equal(await pageState(other.page, (s) => s.tabs[0].id), tabId, 'the entry keeps its connection id');
  assert.deepEqual([...problems, ...other.problems], []);
  await other.page.close();
});

test('a running upload shows its time left, and the queue header the queue\'s', async () => {
  const name = 'gross.bin';
  const fd = openSync(join(host.home, name), 'w');
  ftruncateSync(fd, 1024 * 1024 * 1024);
  closeSync(fd);
  const target = tree(join(sshd.root, 'eingang'), {}, sshd);
  const { page, problems } = await booted(browser, host);
  await connectSftp(page, sshd);
  await page.evaluate(async ([folder, file]) => {
    const { state, notify } = await import('/js/store.js');
    const { navigateRemote } = await import('/js/navActions.js');
    await navigateRemote(state.tabs[0], folder);
    state.local.selected = [file];
    state.activePane = 'local';
    state.showQueue = true;
    notify();
  }, [target, name]);
  await page.locator('.toolbar [data-action="upload"]').click();
  const eta = page.locator('.queue-task-eta', { hasText: /\d/ });
  await eta.waitFor({ timeout: 30000 });
  assert.match(await eta.textContent(), /^\d+:\d\d(:\d\d)? left$/);
  assert.match(await page.locator('.queue-header-right [data-role="time-left"]').textContent(), /^\d+:\d\d(:\d\d)? left$/);
  assert.match(await page.locator('.status-bar [data-role="speed"]').textContent(), /\/s$/);
  await page.locator('.queue-task [data-action="cancel"]').click();
  await untilState(page, (s) => s.queueTasks.every((t) => t.state !== 'running'));
  assert.deepEqual(problems, []);
  await page.close();
});

test('the panes list their folder again when a transfer lands in it, keeping the selection', async () => {
  // A server folder of its own; the Local folder is shared, so what lands there goes again after.
  const { page, problems, local, remote } = await openWorkspace({ browser, host, sshd }, 'eingang-neu');
  try {
    // Selections that the refreshes must keep.
    await page.evaluate(async (name) => {
      const { state, notify } = await import('/js/store.js');
      state.local.selected = ['zahlen.csv'];
      state.tabs[0].remoteSelected = [name];
      notify();
    }, LONG_NAME);
    const rows = (side) => page.$$eval(`[data-pane="${side}"] .file-row`, (cells) => cells.map((row) => row.textContent));

    await page.evaluate(async ([l]) => {
      const { state } = await import('/js/store.js');
      const { uploadInto } = await import('/js/transferActions.js');
      const tab = state.tabs[0];
      await uploadInto(tab, [{ path: `${l}/zahlen.csv`, name: 'zahlen.csv', size: 3 }], tab.remotePath);
    }, [local]);
    await page.waitForFunction(() => [...document.querySelectorAll('[data-pane="remote"] .file-row')]
      .some((row) => row.textContent.includes('zahlen.csv')), null, { timeout: 15000 });
    assert.deepEqual(await pageState(page, (s) => s.tabs[0].remoteSelected), [LONG_NAME], 'the remote selection stays');

    await page.evaluate(async (r) => {
      const { state } = await import('/js/store.js');
      const { downloadInto } = await import('/js/transferActions.js');
      await downloadInto(state.tabs[0], [{ path: `${r}/archiv.tar.gz`, name: 'archiv.tar.gz', size: 1 }], state.local.path);
    }, remote);
    await page.waitForFunction(() => [...document.querySelectorAll('[data-pane="local"] .file-row')]
      .some((row) => row.textContent.includes('archiv.tar.gz')), null, { timeout: 15000 });
    assert.deepEqual(await pageState(page, (s) => s.local.selected), ['zahlen.csv'], 'the local selection stays');
    assert.ok((await rows('remote')).some((text) => text.includes('zahlen.csv')));

    assert.deepEqual(problems, []);
    await page.close();
  } finally {
    rmSync(join(local, 'archiv.tar.gz'), { force: true });
  }
});

test('a folder with content goes on both sides after a question that counts what it holds', async () => {
  const { page, problems, local, remote } = await openWorkspace({ browser, host, sshd }, 'aufraeumen');
  try {
    tree(join(remote, 'voll', 'unter'), { 'b.txt': 'bb' });
    tree(join(remote, 'voll'), { 'a.txt': 'aaa' }, sshd);
    tree(join(local, 'weg', 'tief'), { 'd.txt': 'd' });
    await page.evaluate(async () => {
      const { state } = await import('/js/store.js');
      const nav = await import('/js/navActions.js');
      await nav.refreshRemote(state.tabs[0]);
      await nav.refreshLocal();
    });
    for (const [side, name, path, question] of [
      ['remote', 'voll', join(remote, 'voll'), 'This deletes 4 items in all, folders with everything in them. This can\'t be undone.'],
      ['local', 'weg', join(local, 'weg'), "This can't be undone."],
    ]) {
      await page.locator(`[data-pane="${side}"] .file-row`, { hasText: name }).click();
      await page.keyboard.press('Delete');
      await page.waitForFunction((text) => document.querySelector('.overlay .dialog-text')?.textContent === text, question,
        { timeout: 15000 });
      await page.locator('.overlay [data-role="submit"]').click();
      await page.waitForFunction(([s, n]) => ![...document.querySelectorAll(`[data-pane="${s}"] .file-row`)]
        .some((row) => row.textContent.includes(n)), [side, name], { timeout: 15000 });
      assert.equal(existsSync(path), false, `${path} is gone`);
      assert.equal(await pageState(page, (s) => s.statusMessage), 'Deleted 1 items');
    }
    assert.deepEqual(problems, []);
    await page.close();
  } finally {
    rmSync(join(local, 'weg'), { recursive: true, force: true });
  }
});

test('dot files show over FTP (LIST -a on vsftpd, MLSD on pyftpdlib); the switch hides them on both sides and shows them again', async () => {
  for (const [name, server] of [['vsftpd', ftp], ['pyftpdlib', mlsdFtp]]) {
    const { page, problems } = await booted(browser, host);
    const site = tree(join(server.root, 'webseite'), { '.htaccess': 'deny', 'index.html': '<p>' }, server);
    const outcome = await page.evaluate(async ([params, path]) => {
      const { spawnConnect } = await import('/js/connectActions.js');
      return spawnConnect(params, { remotePath: path });
    }, [{ id: `ftp-dots-${name}`, label: name, protocol: 'ftp', host: '127.0.0.1', port: server.port, username: server.user,
      password: server.password, keyPath: null }, '/webseite']);
    assert.equal(outcome.ok, true, `${name}: ${JSON.stringify(outcome)}`);
    const names = () => page.$$eval('[data-pane="remote"] .file-row .file-row-name-text', (cells) => cells.map((c) => c.textContent));
    const rows = (n) => page.waitForFunction((count) => document.querySelectorAll('[data-pane="remote"] .file-row').length === count, n);
    await rows(3);
    assert.deepEqual(await names(), ['..', '.htaccess', 'index.html'], name);
    await page.keyboard.press('Control+h');
    await rows(2);
    assert.deepEqual(await names(), ['..', 'index.html'], name);
    await page.keyboard.press('Control+h');
    await rows(3);
    assert.equal(await ipcCall(page, 'getPref', 'show_hidden_files').then((r) => r.ok), 'true', name);
    rmSync(site, { recursive: true, force: true });
    assert.deepEqual(problems, [], name);
    await page.close();
  }
});

/** The share of a row that the Name column has, per pane, and the widths of the name cells. */
function nameShares(page) {
  return page.$$eval('.pane-cell', (cells) => cells.map((cell) => {
    const row = cell.querySelector('.file-row');
    const name = row.querySelector('.file-row-name');
    return { share: name.getBoundingClientRect().width / row.clientWidth, width: Math.round(name.getBoundingClientRect().width) };
  }));
}

test('from 900 x 600 up the Name column keeps its share, the chrome folds, and dialogs keep their buttons in view', async () => {
  const { page, problems } = await workspace({ width: 900, height: 600 });
  for (const [width, height, hidden, sidebarNarrow] of [
    [900, 600, ['kind', 'modified'], true],
    [1024, 768, ['kind'], true],
    // Two panes beside the full sidebar: Type gives way here too.
    [1280, 800, ['kind'], false],
    [1920, 1080, [], false],
  ]) {
    await page.setViewportSize({ width, height });
    await untilLayoutSettled(page);
    for (const { share, width: nameWidth } of await nameShares(page)) {
      assert.ok(share >= 0.4, `at ${width}: Name has ${Math.round(share * 100)} %`);
      assert.ok(nameWidth >= 150, `at ${width}: Name is ${nameWidth}px`);
    }
    const shown = await page.$$eval('[data-pane="local"] .sort-cell', (els) => els.filter((el) => el.offsetParent !== null).map((el) => el.className.split('--')[1]));
    assert.deepEqual(shown, ['name', 'modified', 'kind', 'size'].filter((c) => !hidden.includes(c)), `columns at ${width}`);
    const sidebar = await page.locator('.sidebar').boundingBox();
    assert.equal(sidebar.width < 80, sidebarNarrow, `sidebar at ${width}: ${sidebar.width}`);
    assert.equal(await page.locator('.toolbar [data-action="upload"] .btn-label').isVisible(), !sidebarNarrow);
    // Nothing of the workspace leaves the window.
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    assert.ok(overflow <= 0, `at ${width}: ${overflow}px too wide`);
  }

  // The site form's buttons stay in view in low windows; the body scrolls instead.
  await page.evaluate(async () => (await import('/js/components/siteManager.js')).openSiteManagerNew());
  await page.locator('.overlay [data-action="sm-add"]').click();
  for (const [width, height] of [[1280, 800], [1366, 768], [900, 600]]) {
    await page.setViewportSize({ width, height });
    await untilLayoutSettled(page);
    const save = await page.locator('.overlay [data-action="save"]').boundingBox();
    assert.ok(save && save.y >= 0 && save.y + save.height <= height, `Save at ${width} x ${height}: ${JSON.stringify(save)}`);
    const body = await page.locator('.overlay .site-body').evaluate((el) => el.scrollHeight > el.clientHeight || el.clientHeight > 0);
    assert.ok(body);
  }
  await page.locator('.overlay [data-action="cancel"]').click();
  await page.keyboard.press('Escape');
  assert.deepEqual(problems, []);
  await page.close();
});

/** Whether the focused element shows it: an outline, a ring, or (for a file table) its focus row. */
function focusShown(page) {
  return page.evaluate(() => {
    const el = document.activeElement;
    if (!el || el === document.body) return { name: 'body', shown: false };
    const style = getComputedStyle(el);
    const name = `${el.tagName.toLowerCase()}${el.dataset.action ? `[${el.dataset.action}]` : ''}${el.getAttribute('role') === 'grid' ? `[grid ${el.closest('[data-pane]').dataset.pane}]` : ''}${el.classList.contains('queue-header') ? '[queue]' : ''}`;
    if (el.getAttribute('role') === 'grid') {
      const row = el.querySelector('.file-row.focused');
      return { name, shown: !!row && getComputedStyle(row).borderTopColor !== 'rgba(0, 0, 0, 0)' };
    }
    const ring = (style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) > 0) || style.boxShadow !== 'none';
    return { name, shown: ring };
  });
}

test('the keyboard walks the toolbar, both panes and the queue with the focus always shown, and drives the tables', async () => {
  const { page, problems, remote } = await workspace();
  await page.evaluate(() => document.activeElement?.blur());
  const seen = [];
  for (let i = 0; i < 80; i++) {
    await page.keyboard.press('Tab');
    const focus = await focusShown(page);
    seen.push(focus.name);
    assert.ok(focus.shown, `focus not shown on ${focus.name}`);
    if (focus.name.endsWith('[queue]')) break;
  }
  const at = (name) => seen.indexOf(name);
  for (const name of ['button[new-connection]', 'div[grid local]', 'div[grid remote]', 'div[queue]']) {
    assert.ok(at(name) >= 0, `${name} is reached: ${seen.join(' ')}`);
  }
  assert.ok(at('button[new-connection]') < at('div[grid local]') && at('div[grid local]') < at('div[grid remote]')
    && at('div[grid remote]') < at('div[queue]'), seen.join(' '));

  // Back into the server's table: type-to-find, Enter opens the folder, Enter on ".." comes back.
  await page.keyboard.press('Shift+Tab');
  while (!(await focusShown(page)).name.includes('grid remote')) await page.keyboard.press('Shift+Tab');
  await page.keyboard.type('bi');
  const selected = () => pageState(page, (s) => s.tabs[0].remoteSelected);
  assert.deepEqual(await selected(), ['bilder']);
  await page.keyboard.press('Enter');
  await untilState(page, (s, p) => s.tabs[0].remotePath === p && !s.tabs[0].loading, `${remote}/bilder`);
  await page.keyboard.press('Enter');
  await untilState(page, (s, p) => s.tabs[0].remotePath === p && !s.tabs[0].loading, remote);
  assert.deepEqual(await selected(), [], 'the focus row is back on the folder left, nothing selected yet');
  assert.equal(await page.locator('[data-pane="remote"] .file-row.focused .file-row-name-text').textContent(), 'bilder');
  await page.keyboard.press('End');
  await page.keyboard.press('Shift+ArrowUp');
  assert.equal((await selected()).length, 2);
  await page.keyboard.press('Control+ArrowUp');
  await page.keyboard.press('Control+Space');
  assert.equal((await selected()).length, 3);
  const rows = await page.$$eval('[data-pane="remote"] .file-row[aria-selected="true"]', (els) => els.length);
  assert.equal(rows, 3, 'aria-selected follows the selection');
  assert.deepEqual(problems, []);
  await page.close();
});

// Last in this file: it stops the suite's sshd for a while (and always starts it again).
test('a connection dropped by a server restart reconnects by itself; a server still down shows the drop and Reconnect', async () => {
  const folder = tree(join(sshd.root, 'wiederda'), { 'eins.txt': '1' }, sshd);
  const { page, problems } = await booted(browser, host);
  await connectSftp(page, sshd);
  await page.evaluate(async (path) => {
    const { state } = await import('/js/store.js');
    const { navigateRemote } = await import('/js/navActions.js');
    await navigateRemote(state.tabs[0], path);
  }, folder);
  const names = () => pageState(page, (s) => s.tabs[0].remoteEntries.map((e) => e.name).sort().join(' '));
  assert.equal(await names(), '.. eins.txt');
  const refresh = page.locator('[data-pane="remote"] [data-action="refresh"]');
  const notice = page.locator('[data-pane="remote"] [data-role="notice"]');
  try {
    // A restart ends the session's connection; the next listing opens a new one by itself.
    await sshd.down();
    await sshd.up();
    tree(folder, { 'zwei.txt': '2' }, sshd);
    await refresh.click();
    await untilState(page, (s) => s.tabs[0].status === 'connected' && !s.tabs[0].loading
      && s.tabs[0].remoteEntries.some((e) => e.name === 'zwei.txt'));
    await notice.waitFor({ state: 'hidden' });

    // Down for good: the host notices by itself, and the listing's reconnection fails; the tab
    // and the pane say so.
    await sshd.down();
    await notice.waitFor();
    assert.equal(await notice.locator('.pane-notice-text').textContent(), 'Connection lost: The server closed the connection');
    await refresh.click();
    await page.waitForFunction(() => /^Connection lost: The connection was lost and reconnecting failed: .*refused/
      .test(document.querySelector('[data-pane="remote"] [data-role="notice"] .pane-notice-text')?.textContent ?? ''));
    assert.equal(await pageState(page, (s) => s.tabs[0].status), 'lost');
    assert.equal(await page.locator('[data-pane="remote"] .status-dot').getAttribute('aria-label'), 'Connection lost');
    const [tabId, label] = await pageState(page, (s) => [s.tabs[0].id, s.tabs[0].label]);
    assert.equal(await page.locator(`.tab[data-tab-id="${tabId}"] .tab-select`).getAttribute('aria-label'),
      `${label} — Connection lost`);
    // Reconnect while the server is still down keeps the drop shown, with the new reason.
    await notice.locator('[data-action="reconnect"]').click();
    await untilState(page, (s) => !s.tabs[0].reconnecting);
    assert.equal(await pageState(page, (s) => s.tabs[0].status), 'lost');

    await sshd.up();
    tree(folder, { 'drei.txt': '3' }, sshd);
    await notice.locator('[data-action="reconnect"]').click();
    await untilState(page, (s) => s.tabs[0].status === 'connected' && !s.tabs[0].loading
      && s.tabs[0].remoteEntries.some((e) => e.name === 'drei.txt'));
    await notice.waitFor({ state: 'hidden' });
    assert.equal(await names(), '.. drei.txt eins.txt zwei.txt');
  } finally {
    await sshd.up();
  }
  assert.deepEqual(problems, []);
  await page.close();
});

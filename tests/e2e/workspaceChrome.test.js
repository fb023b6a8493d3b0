// The toolbar's history popover, the sidebar and the status bar in a real workspace: a --serve
// host connected to a real sshd, driven through Chromium.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, openSync, ftruncateSync, closeSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { ipcCall } from './harness.js';
import { startSuite, stopSuite } from './servers.js';
import { booted, pageState, untilState, connectSftp } from './chrome.js';

let host;
let browser;
let sshd;
before(async () => ({ host, browser, sshd } = await startSuite({ sshd: true })));
after(() => stopSuite({ host, browser, sshd }));

test('the history popover sits under its button, right edges aligned, and closes as it should', async () => {
  const { page } = await booted(browser, host);
  await connectSftp(page, sshd);
  const button = page.locator('.toolbar [data-action="history"]');
  await button.click();
  const popover = page.locator('.popover');
  await popover.waitFor();
  // The popover slides in from 4 px higher; measure once it has settled.
  await popover.evaluate((el) => Promise.all(el.getAnimations().map((a) => a.finished)));
  const [b, p] = await Promise.all([button.boundingBox(), popover.boundingBox()]);
  assert.ok(Math.abs(p.y - (b.y + b.height + 6)) < 0.5, `top ${p.y} under ${b.y + b.height}`);
  assert.ok(Math.abs(p.x + p.width - (b.x + b.width)) < 0.5, 'right edges aligned');
  assert.equal(await button.evaluate((el) => el.classList.contains('active')), true);
  assert.deepEqual(await popover.locator('.popover-row .recent-label').allTextContents(), [`${sshd.user}@127.0.0.1:${sshd.port}`]);

  await button.click();
  await popover.waitFor({ state: 'detached' });
  await button.click();
  await popover.waitFor();
  await page.mouse.click(600, 500);
  await popover.waitFor({ state: 'detached' });
  assert.equal(await pageState(page, (s) => s.showHistoryPopup), false);

  await button.click();
  await popover.locator('.popover-row').click();
  await popover.waitFor({ state: 'detached' });
  await untilState(page, (state) => state.connectLoading === false);
  assert.equal(await pageState(page, (s) => s.tabs.length), 1, 'reconnecting keeps a single tab');
  await page.close();
});

test('the sidebar navigates quick access, the root and bookmarks, and removes a bookmark', async () => {
  const work = join(host.home, 'Bookmarked <dir>');
  mkdirSync(work, { recursive: true });
  mkdirSync(join(host.home, 'Desktop'), { recursive: true });
  const opener = await booted(browser, host);
  await ipcCall(opener.page, 'addBookmark', 'Work <b>', work);
  await opener.page.close();

  const { page } = await booted(browser, host);
  await connectSftp(page, sshd);
  const rows = page.locator('.sidebar .row');
  assert.deepEqual(await rows.allTextContents(),
    ['Home', 'Desktop', 'Documents', 'Downloads', 'Pictures', 'Music', 'Videos', 'Root', 'Work <b>']);
  const activeRow = () => page.locator('.sidebar .row.active').allTextContents();
  assert.deepEqual(await activeRow(), ['Home']);

  const localPath = () => pageState(page, (s) => s.local.path);
  await rows.filter({ hasText: 'Desktop' }).click();
  await untilState(page, (state, dir) => state.local.path === dir, join(host.home, 'Desktop'));
  assert.deepEqual(await activeRow(), ['Desktop']);
  assert.equal(await pageState(page, (s) => s.activePane), 'local');
  await rows.filter({ hasText: 'Root' }).click();
  assert.equal(await localPath(), '/');
  await rows.filter({ hasText: 'Work <b>' }).click();
  assert.equal(await localPath(), work);
  assert.deepEqual(await activeRow(), ['Work <b>']);

  await rows.filter({ hasText: 'Work <b>' }).click({ button: 'right' });
  const item = page.locator('.context-menu-item');
  assert.equal(await item.textContent(), 'Remove bookmark');
  await item.click();
  await page.waitForFunction(() => ![...document.querySelectorAll('.sidebar .row')].some((r) => r.textContent === 'Work <b>'));
  assert.deepEqual((await ipcCall(page, 'listBookmarks')).ok, []);
  await page.close();
});

test('the status bar shows the speed while an upload runs and the connection count', async () => {
  // Sparse, so it costs no disk on this side; large enough to be seen running.
  const name = 'big.bin';
  const size = 256 * 1024 * 1024;
  const fd = openSync(join(host.home, name), 'w');
  ftruncateSync(fd, size);
  closeSync(fd);
  const upload = join(sshd.root, 'up');
  mkdirSync(upload, { recursive: true });
  sshd.give(upload);

  const { page } = await booted(browser, host);
  await connectSftp(page, sshd);
  const connections = page.locator('.status-bar [data-role="connections"]');
  assert.equal((await connections.textContent()).trim(), '1/1');
  assert.equal(await connections.locator('svg').count(), 1, 'the lock icon of a connected tab');

  // Upload from the Local pane into the server's folder with the toolbar.
  await page.evaluate(async ([folder, file]) => {
    const { state, notify } = await import('/js/store.js');
    const { navigateRemote } = await import('/js/navActions.js');
    navigateRemote(state.tabs[0], folder);
    state.local.selected = [file];
    state.activePane = 'local';
    notify();
  }, [upload, name]);
  await untilState(page, (state) => !state.tabs[0].loading);
  const uploadButton = page.locator('.toolbar [data-action="upload"]');
  assert.equal(await uploadButton.isEnabled(), true);
  await uploadButton.click();

  const speed = page.locator('.status-bar [data-role="speed"]');
  await speed.waitFor({ timeout: 30000 });
  assert.match(await speed.textContent(), /^\d+(\.\d+)? (B|KB|MB|GB)\/s$/);
  assert.match(await page.locator('.toolbar [data-action="toggle-queue"]').textContent(), /^Queue {2}1$/);
  await untilState(page, (state) => state.queueTasks.length === 1 && state.queueTasks[0].state === 'completed', null, 60000);
  await speed.waitFor({ state: 'detached' });
  assert.equal(await page.locator('.toolbar [data-action="toggle-queue"]').textContent(), 'Queue');
  assert.equal(statSync(join(upload, name)).size, size);
  await page.close();
});

// The workspace in Chromium against a real `tamsel --serve` and a real sshd: browsing both
// sides, sorting and selecting, transfers by drag and drop through the queue panel, moves, the
// operation dialogs, splitting and resizing panes, and the shortcuts.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes, randomUUID } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, readdirSync, symlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { tmpdir } from 'node:os';
import { openApp, ipcCall, untilBootEnded, untilAnimationsEnd } from './harness.js';
import { startSuite, stopSuite } from './servers.js';

let host;
let browser;
let sshd;

before(async () => ({ host, browser, sshd } = await startSuite({ sshd: true })));
after(() => stopSuite({ host, browser, sshd }));

/** Files under a folder: name -> content (Buffer), or a nested object for a folder. */
function makeTree(dir, tree) {
  mkdirSync(dir, { recursive: true });
  for (const [name, content] of Object.entries(tree)) {
    if (Buffer.isBuffer(content) || typeof content === 'string') writeFileSync(join(dir, name), content);
    else makeTree(join(dir, name), content);
  }
  return dir;
}

/** A folder on the server's side, owned by the login account. */
function remoteTree(name, tree) {
  const dir = makeTree(join(sshd.root, name), tree);
  sshd.give(dir);
  return dir;
}

async function booted() {
  const app = await openApp(browser, host);
  await untilBootEnded(app.page);
  await app.page.waitForFunction(() => document.documentElement.dataset.platform === 'linux');
  // Predicates of waitForFunction must be synchronous: they read the state through this.
  await app.page.evaluate(async () => { window.testState = (await import('/js/store.js')).state; });
  return app;
}

/** Connects through the interface's own connection flow and opens `remotePath`. */
async function connect(app, remotePath) {
  const params = {
    id: randomUUID(), label: `${sshd.user}@127.0.0.1`, protocol: 'sftp', host: '127.0.0.1', port: sshd.port,
    username: sshd.user, password: sshd.password, keyPath: null,
  };
  const outcome = await app.page.evaluate(async ([p, path]) => {
    const { spawnConnect } = await import('/js/connectActions.js');
    return spawnConnect(p, { remotePath: path });
  }, [params, remotePath]);
  assert.equal(outcome.ok, true);
  await app.page.waitForSelector('[data-pane="remote"] .file-row');
  return params.id;
}

async function navigateLocal(page, path) {
  await page.evaluate(async (p) => (await import('/js/navActions.js')).navigateLocal(p), path);
  await waitRows(page, 'local', path);
}

/** Waits until a pane shows the listing of a folder. */
async function waitRows(page, side, path) {
  await page.waitForFunction(([s, p]) => {
    const parent = (x) => x.replace(/\/+$/, '').replace(/\/[^/]*$/, '') || '/';
    const state = window.testState;
    const tab = state.tabs.find((t) => t.id === state.lastRemoteTabId);
    const [folder, entries, busy] = s === 'local' ? [state.local.path, state.local.entries, false]
      : [tab.remotePath, tab.remoteEntries, tab.loading];
    if (folder !== p || busy) return false;
    const own = entries.every((e) => (e.name === '..' ? e.path === parent(p) : parent(e.path) === p.replace(/\/+$/, '')));
    const drawn = document.querySelectorAll(`[data-pane="${s}"] .file-row`).length;
    return own && (entries.length === 0 || drawn > 0);
  }, [side, path]);
}

const rowsOf = (page, side) => page.$$eval(`[data-pane="${side}"] .file-row`, (rows) => rows
  .sort((a, b) => a.dataset.index - b.dataset.index)
  .map((row) => row.querySelector('.file-row-name-text').textContent));

const selectedOf = (page, side) => page.$$eval(`[data-pane="${side}"] .file-row.selected`, (rows) => rows
  .sort((a, b) => a.dataset.index - b.dataset.index)
  .map((row) => row.querySelector('.file-row-name-text').textContent));

const row = (page, side, name) =>
  page.locator(`[data-pane="${side}"] .file-row`).filter({ has: page.locator(`.file-row-name-text:text-is("${name}")`) });

/** A real mouse drag from the name of a row (or any element) to a point of another element. */
async function drag(page, source, target, { at = null, hold = 0 } = {}) {
  const from = await source.boundingBox();
  await page.mouse.move(from.x + 12, from.y + from.height / 2);
  await page.mouse.down();
  const box = await target.boundingBox();
  const x = box.x + (at ? at.x * box.width : box.width / 2);
  const y = box.y + (at ? at.y * box.height : box.height / 2);
  await page.mouse.move(x - 8, y - 4, { steps: 4 });
  await page.mouse.move(x, y, { steps: 2 });
  if (hold > 0) {
    await page.waitForTimeout(hold);
    await page.mouse.move(x + 1, y, { steps: 1 });
  }
  await page.mouse.up();
}

async function statusOf(page) {
  return page.evaluate(async () => (await import('/js/store.js')).state.statusMessage);
}

async function waitStatus(page, text) {
  await page.waitForFunction((t) => window.testState.statusMessage === t, text);
}

test('browse both sides, sort by a header, select with Shift and Ctrl', async () => {
  makeTree(join(host.home, 'browse'), {
    'b.txt': 'bb', 'A.txt': 'a', 'c.log': 'ccccc', docs: { 'inner.md': '# x' }, 'big.bin': randomBytes(3000),
  });
  const remote = remoteTree('browse', { 'r1.txt': 'one', 'R2.txt': 'two!', sub: { 'deep.txt': 'd' } });
  const app = await booted();
  const { page } = app;
  await connect(app, remote);

  await row(page, 'local', 'browse').dblclick();
  await waitRows(page, 'local', join(host.home, 'browse'));
  assert.deepEqual(await rowsOf(page, 'local'), ['..', 'docs', 'A.txt', 'b.txt', 'big.bin', 'c.log']);
  assert.equal(await page.textContent('[data-pane="local"] [data-role="count"]'), '5 items');
  assert.deepEqual(await rowsOf(page, 'remote'), ['..', 'sub', 'r1.txt', 'R2.txt']);
  assert.match(await page.textContent('[data-pane="remote"] .path-bar-label'), /^REMOTE — 127\.0\.0\.1$/);

  await page.click('[data-pane="local"] .sort-header[data-col="size"]');
  assert.deepEqual(await rowsOf(page, 'local'), ['..', 'docs', 'A.txt', 'b.txt', 'c.log', 'big.bin']);
  await page.click('[data-pane="local"] .sort-header[data-col="size"]');
  assert.deepEqual(await rowsOf(page, 'local'), ['..', 'docs', 'big.bin', 'c.log', 'b.txt', 'A.txt']);
  assert.equal(await page.textContent('[data-pane="local"] .sort-header.active'), 'Size ↓');
  await page.click('[data-pane="local"] .sort-header[data-col="name"]');

  await row(page, 'local', 'A.txt').click();
  await row(page, 'local', 'c.log').click({ modifiers: ['Shift'] });
  assert.deepEqual(await selectedOf(page, 'local'), ['A.txt', 'b.txt', 'big.bin', 'c.log']);
  await row(page, 'local', 'b.txt').click({ modifiers: ['Control'] });
  assert.deepEqual(await selectedOf(page, 'local'), ['A.txt', 'big.bin', 'c.log']);
  await row(page, 'local', 'docs').click({ modifiers: ['Shift'] });
  assert.deepEqual(await selectedOf(page, 'local'), ['docs', 'A.txt', 'b.txt'], 'the range runs from the Ctrl-clicked anchor');

  await row(page, 'remote', 'sub').dblclick();
  await waitRows(page, 'remote', `${remote}/sub`);
  assert.deepEqual(await rowsOf(page, 'remote'), ['..', 'deep.txt']);
  await page.click('[data-pane="remote"] .breadcrumb-seg:text-is("browse")');
  await waitRows(page, 'remote', remote);
  assert.deepEqual(await rowsOf(page, 'remote'), ['..', 'sub', 'r1.txt', 'R2.txt']);
  assert.deepEqual(app.problems, []);
  await page.close();
});

test('a local file dragged onto the remote pane arrives byte-identical through the queue panel', async () => {
  const payload = randomBytes(3 * 1024 * 1024 + 4321);
  const local = makeTree(join(host.home, 'up'), { 'payload.bin': payload });
  const remote = remoteTree('up', { 'existing.txt': 'x' });
  const app = await booted();
  const { page } = app;
  await connect(app, remote);
  await navigateLocal(page, local);

  await page.click('.queue-header');
  await drag(page, row(page, 'local', 'payload.bin').locator('.file-row-name'), page.locator('[data-pane="remote"] .file-table-body'),
    { at: { x: 0.5, y: 0.8 } });
  const queued = page.locator('.queue-task').filter({ hasText: 'payload.bin' });
  await queued.waitFor();
  await page.waitForFunction(() => [...document.querySelectorAll('.queue-task')]
    .some((el) => el.textContent.includes('payload.bin') && el.querySelector('.queue-task-state').textContent === 'Complete'), null, { timeout: 60000 });
  assert.equal(await queued.locator('.queue-task-pct').textContent(), '100%');
  assert.equal(await queued.locator('.progress-fill').getAttribute('class'), 'progress-fill completed');
  assert.equal(await page.textContent('.queue-header-right'), '1/1 done');

  const arrived = readFileSync(join(remote, 'payload.bin'));
  assert.equal(arrived.length, payload.length);
  assert.ok(arrived.equals(payload), 'the bytes are the same');
  assert.deepEqual(await ipcCall(page, 'listTasks').then((r) => r.ok.map((t) => [t.fileName, t.totalBytes, t.kind])),
    [['payload.bin', payload.length, 'upload']], 'the drop enqueued the real size');
  assert.deepEqual(app.problems, []);
  await page.close();
});

test('a remote file dropped on a local folder row downloads into that folder', async () => {
  const content = randomBytes(200 * 1024 + 7);
  const local = makeTree(join(host.home, 'dl'), { target: {}, 'other.txt': 'o' });
  const remote = remoteTree('dl', { 'fetch.bin': content });
  const app = await booted();
  const { page } = app;
  await connect(app, remote);
  await navigateLocal(page, local);

  await drag(page, row(page, 'remote', 'fetch.bin').locator('.file-row-name'), row(page, 'local', 'target'));
  await waitStatus(page, 'Queued download: fetch.bin');
  const dest = join(local, 'target', 'fetch.bin');
  await page.waitForFunction(() => window.testState.queueTasks
    .some((t) => t.fileName === 'fetch.bin' && t.state === 'completed'), null, { timeout: 60000 });
  assert.ok(readFileSync(dest).equals(content));
  assert.ok(!existsSync(join(local, 'fetch.bin')), 'not into the pane\'s own folder');
  assert.deepEqual(app.problems, []);
  await page.close();
});

test('a remote file dropped on a remote folder row moves there; its own folder is no target', async () => {
  const remote = remoteTree('mv', { 'move-me.txt': 'moving', keep: {} });
  const app = await booted();
  const { page } = app;
  await connect(app, remote);

  await drag(page, row(page, 'remote', 'move-me.txt').locator('.file-row-name'), row(page, 'remote', 'keep'));
  await waitStatus(page, 'Moved 1 items');
  assert.ok(existsSync(join(remote, 'keep', 'move-me.txt')));
  assert.ok(!existsSync(join(remote, 'move-me.txt')));
  assert.deepEqual(await rowsOf(page, 'remote'), ['..', 'keep']);

  // Dropping a folder on its own pane background changes nothing.
  await page.evaluate(async () => { (await import('/js/store.js')).state.statusMessage = ''; });
  await drag(page, row(page, 'remote', 'keep').locator('.file-row-name'), page.locator('[data-pane="remote"] .file-table-body'),
    { at: { x: 0.5, y: 0.9 } });
  // Nothing to wait for: a move, had the drop started one, gets a moment to show.
  await page.waitForTimeout(300);
  assert.equal(await statusOf(page), '');
  assert.ok(existsSync(join(remote, 'keep', 'move-me.txt')));
  assert.deepEqual(app.problems, []);
  await page.close();
});

test('a drag held over a folder row opens it, and the drop lands in the folder it opened', async () => {
  const local = makeTree(join(host.home, 'spring'), { 'spring.txt': 'sprung' });
  const remote = remoteTree('spring', { outer: { inner: {} } });
  const app = await booted();
  const { page } = app;
  await connect(app, remote);
  await navigateLocal(page, local);

  const source = row(page, 'local', 'spring.txt').locator('.file-row-name');
  const from = await source.boundingBox();
  await page.mouse.move(from.x + 12, from.y + from.height / 2);
  await page.mouse.down();
  const over = async (locator) => {
    const box = await locator.boundingBox();
    await page.mouse.move(box.x + box.width / 2 - 6, box.y + box.height / 2, { steps: 3 });
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2, { steps: 1 });
  };
  await over(row(page, 'remote', 'outer'));
  await waitRows(page, 'remote', `${remote}/outer`);
  await over(row(page, 'remote', 'inner'));
  await waitRows(page, 'remote', `${remote}/outer/inner`);
  await over(page.locator('[data-pane="remote"] .file-table-body'));
  await page.mouse.up();
  await page.waitForFunction(() => window.testState.queueTasks.some((t) => t.fileName === 'spring.txt' && t.state === 'completed'),
    null, { timeout: 60000 });
  assert.equal(readFileSync(join(remote, 'outer', 'inner', 'spring.txt'), 'utf8'), 'sprung');
  assert.equal(await page.locator('.drag-over, .drag-hover, .dragging, .drop-pending, .drop-active').count(), 0,
    'no highlight is left behind');
  assert.deepEqual(app.problems, []);
  await page.close();
});

/** Types into the open operation dialog's field and presses Enter. */
async function answerDialog(page, text) {
  const field = page.locator('.overlay [data-field="value"]');
  await field.waitFor();
  await field.fill(text);
  await field.press('Enter');
  await page.locator('.overlay').waitFor({ state: 'detached' });
}

async function contextItem(page, side, name, label) {
  await row(page, side, name).click({ button: 'right' });
  await page.locator('.context-menu-item', { hasText: label }).first().click();
}

test('new folder, rename and delete on both sides through the menus, dialogs and keys', async () => {
  const local = makeTree(join(host.home, 'ops'), { 'report.final.pdf': 'pdf', 'trash.txt': 't' });
  const remote = remoteTree('ops', { 'server.log': 'log', 'old.txt': 'old' });
  const app = await booted();
  const { page } = app;
  await connect(app, remote);
  await navigateLocal(page, local);

  // Local: rename from the menu keeps the extension out of the first selection.
  await contextItem(page, 'local', 'report.final.pdf', 'Rename');
  const field = page.locator('.overlay [data-field="value"]');
  await field.waitFor();
  assert.equal(await field.evaluate((el) => el.value.slice(el.selectionStart, el.selectionEnd)), 'report.final');
  await page.keyboard.type('summary');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => [...document.querySelectorAll('[data-pane="local"] .file-row-name-text')]
    .some((el) => el.textContent === 'summary.pdf'));
  assert.ok(existsSync(join(local, 'summary.pdf')));

  // Local: New folder by Ctrl+Shift+N after a click on the pane, Delete with the key and the question.
  await row(page, 'local', 'trash.txt').click();
  await page.keyboard.press('Control+Shift+N');
  await answerDialog(page, 'made-here');
  await page.waitForFunction(() => [...document.querySelectorAll('[data-pane="local"] .file-row-name-text')]
    .some((el) => el.textContent === 'made-here'));
  assert.ok(existsSync(join(local, 'made-here')));
  await row(page, 'local', 'trash.txt').click();
  await page.keyboard.press('Delete');
  assert.equal(await page.textContent('.overlay .dialog-title'), 'Delete trash.txt?');
  await page.click('.overlay [data-role="submit"]');
  await waitStatus(page, 'Deleted 1 items');
  assert.ok(!existsSync(join(local, 'trash.txt')));

  // Remote: the same through the remote pane's menu and keys.
  await contextItem(page, 'remote', 'server.log', 'Rename');
  await answerDialog(page, 'renamed.log');
  await page.waitForFunction(() => [...document.querySelectorAll('[data-pane="remote"] .file-row-name-text')]
    .some((el) => el.textContent === 'renamed.log'));
  assert.ok(existsSync(join(remote, 'renamed.log')));
  await row(page, 'remote', 'old.txt').click();
  await page.keyboard.press('Control+Shift+N');
  await answerDialog(page, 'remote-dir');
  await page.waitForFunction(() => [...document.querySelectorAll('[data-pane="remote"] .file-row-name-text')]
    .some((el) => el.textContent === 'remote-dir'));
  assert.ok(existsSync(join(remote, 'remote-dir')));
  await row(page, 'remote', 'old.txt').click();
  await page.keyboard.press('F2');
  await answerDialog(page, 'new.txt');
  await page.waitForFunction(() => [...document.querySelectorAll('[data-pane="remote"] .file-row-name-text')]
    .some((el) => el.textContent === 'new.txt'));
  await row(page, 'remote', 'new.txt').click();
  await row(page, 'remote', 'renamed.log').click({ modifiers: ['Control'] });
  await contextItem(page, 'remote', 'new.txt', 'Delete (2)');
  assert.equal(await page.textContent('.overlay .dialog-title'), 'Delete 2 items?');
  await page.click('.overlay [data-role="submit"]');
  await waitStatus(page, 'Deleted 2 items');
  assert.deepEqual(readdirSync(remote).sort(), ['remote-dir']);
  assert.deepEqual(app.problems, []);
  await page.close();
});

test('a tab dropped on a pane\'s right zone splits the workspace; the handle resizes it', async () => {
  const remote = remoteTree('split', { 'a.txt': 'a' });
  const app = await booted();
  const { page } = app;
  const id = await connect(app, remote);
  const layout = () => page.evaluate(async () => (await import('/js/store.js')).state.layout.panes.map((p) => [p.tabId, p.flex]));

  await page.locator('.pane-cell').nth(1).locator('.pane-close-btn').click();
  assert.deepEqual(await layout(), [[null, 1]]);
  assert.equal(await page.locator('.pane-cell').count(), 1);

  // Too short a hover opens nothing.
  await drag(page, page.locator(`.tab[data-tab-id="${id}"]`), page.locator('.pane-cell'), { at: { x: 0.9, y: 0.5 } });
  assert.equal(await page.locator('.pane-cell').count(), 1);

  await drag(page, page.locator(`.tab[data-tab-id="${id}"]`), page.locator('.pane-cell'), { at: { x: 0.9, y: 0.5 }, hold: 1100 });
  assert.deepEqual((await layout()).map(([tabId]) => tabId), [null, id]);
  await page.locator('[data-pane="remote"] .file-row').first().waitFor();
  const widths = async () => page.$$eval('.pane-cell', (cells) => cells.map((c) => Math.round(c.getBoundingClientRect().width)));
  const [left, right] = await widths();
  assert.ok(Math.abs(left - right) <= 2, `half and half: ${left} ${right}`);

  const handle = await page.locator('.pane-resize-handle').boundingBox();
  const gridWidth = (await page.locator('.pane-grid').boundingBox()).width;
  await page.mouse.move(handle.x + handle.width / 2, handle.y + handle.height / 2);
  await page.mouse.down();
  await page.mouse.move(handle.x + handle.width / 2 + gridWidth * 0.2, handle.y + handle.height / 2, { steps: 5 });
  await page.mouse.up();
  const flex = (await layout()).map(([, f]) => Math.round(f * 100) / 100);
  assert.deepEqual(flex, [0.7, 0.3]);
  const [wide, narrow] = await widths();
  assert.ok(Math.abs(wide / (wide + narrow) - 0.7) < 0.01, `${wide} ${narrow}`);
  assert.deepEqual(await page.evaluate(() => [document.body.style.cursor, document.body.style.userSelect]), ['', '']);
  assert.deepEqual(app.problems, []);
  await page.close();
});

test('the tab and navigation shortcuts drive the workspace', async () => {
  const local = makeTree(join(host.home, 'keys'), { inner: { 'x.txt': 'x' } });
  const remote = remoteTree('keys', { 'k.txt': 'k' });
  const app = await booted();
  const { page } = app;
  const id = await connect(app, remote);
  await navigateLocal(page, join(local, 'inner'));
  const targets = () => page.evaluate(async () => {
    const { state } = await import('/js/store.js');
    return [state.activeTabId, state.activePane, state.layout.panes.map((p) => p.tabId)];
  });

  await page.locator('.pane-cell').nth(1).locator('.pane-close-btn').click();
  await page.keyboard.press('Control+2');
  assert.deepEqual(await targets(), [id, 'remote', [id]]);
  await page.keyboard.press('Control+1');
  assert.deepEqual(await targets(), [null, 'local', [null]]);
  await page.keyboard.press('Backspace');
  await waitRows(page, 'local', local);
  assert.deepEqual(await rowsOf(page, 'local'), ['..', 'inner']);

  writeFileSync(join(local, 'appeared.txt'), 'new');
  await page.keyboard.press('F5');
  await page.waitForFunction(() => document.querySelectorAll('[data-pane="local"] .file-row').length === 3);

  await page.keyboard.press('Control+2');
  await page.keyboard.press('Control+w');
  await page.waitForSelector('.welcome, .screen:not(.app-shell)');
  assert.deepEqual(await page.evaluate(async () => (await import('/js/store.js')).state.tabs.length), 0);
  assert.deepEqual(app.problems, []);
  await page.close();
});

/** Scrolls a file table to a fraction of its height and waits until it has drawn that part. */
async function scrollTable(body, fraction) {
  await body.evaluate(async (el, f) => {
    const scrolled = new Promise((r) => el.addEventListener('scroll', r, { once: true }));
    el.scrollTop = el.scrollHeight * f;
    await scrolled;
    // The table draws in the animation frame its scroll handler asked for, before this one.
    await new Promise((r) => requestAnimationFrame(r));
  }, fraction);
}

test('a folder of 10,000 entries draws about a screenful of rows and the right names anywhere', async () => {
  const big = join(host.home, 'big');
  mkdirSync(big);
  for (let i = 0; i < 10000; i++) writeFileSync(join(big, `entry-${String(i).padStart(5, '0')}.dat`), '');
  const app = await booted();
  const { page } = app;
  await connect(app, '/');
  await navigateLocal(page, big);
  const body = page.locator('[data-pane="local"] .file-table-body');
  const visible = async () => page.$$eval('[data-pane="local"] .file-row', (rows) => {
    const box = rows[0].closest('.file-table-body').getBoundingClientRect();
    return rows.filter((r) => {
      const b = r.getBoundingClientRect();
      return b.bottom > box.top + 2 && b.top < box.bottom - 2;
    }).sort((a, b) => a.dataset.index - b.dataset.index).map((r) => r.querySelector('.file-row-name-text').textContent);
  });

  assert.ok(await page.locator('[data-pane="local"] .file-row').count() <= 60);
  assert.equal((await visible())[0], '..');
  await scrollTable(body, 0.5);
  const middle = await visible();
  assert.ok(await page.locator('[data-pane="local"] .file-row').count() <= 60);
  const first = Number(/entry-(\d+)/.exec(middle[0])[1]);
  assert.ok(first > 4900 && first < 5100, middle[0]);
  middle.forEach((name, k) => assert.equal(name, `entry-${String(first + k).padStart(5, '0')}.dat`));

  await scrollTable(body, 1);
  assert.equal((await visible()).at(-1), 'entry-09999.dat');
  assert.ok(await page.locator('[data-pane="local"] .file-row').count() <= 60);
  assert.equal(await page.textContent('[data-pane="local"] [data-role="count"]'), '10000 items');
  assert.deepEqual(app.problems, []);
  await page.close();
});

test('a local folder dropped on the remote pane goes as one job; its row lists the skipped link', async () => {
  const photos = randomBytes(150 * 1024);
  const local = makeTree(join(host.home, 'folders'), {
    album: { 'cover.jpg': photos, 'empty folder': {}, 'year 2024': { 'ä note.txt': 'é', deeper: { 'zero.bin': '' } } },
  });
  symlinkSync('cover.jpg', join(local, 'album', 'link to cover'));
  const remote = remoteTree('folders', {});
  const app = await booted();
  const { page } = app;
  await connect(app, remote);
  await navigateLocal(page, local);

  await page.click('.queue-header');
  await drag(page, row(page, 'local', 'album').locator('.file-row-name'), page.locator('[data-pane="remote"] .file-table-body'),
    { at: { x: 0.5, y: 0.8 } });
  const job = page.locator('.queue-task').filter({ hasText: 'album' });
  await job.waitFor();
  await page.waitForFunction(() => [...document.querySelectorAll('.queue-task')]
    .some((el) => el.textContent.includes('album') && el.querySelector('.queue-task-state').textContent === 'Complete'),
  null, { timeout: 60000 });
  assert.equal(await job.count(), 1, 'one row for the whole folder');
  assert.equal(await page.locator('.queue-task-name', { hasText: 'cover.jpg' }).count(), 0, 'none for its files');
  assert.equal(await job.locator('.queue-task-files').textContent(), '3/3 files · 1 skipped');
  assert.match(await job.locator('.queue-task-bytes').textContent(), /^150(\.0)? KB of 150(\.0)? KB$/);
  assert.ok(readFileSync(join(remote, 'album', 'cover.jpg')).equals(photos));
  assert.equal(readFileSync(join(remote, 'album', 'year 2024', 'ä note.txt'), 'utf8'), 'é');
  assert.equal(readFileSync(join(remote, 'album', 'year 2024', 'deeper', 'zero.bin')).length, 0);
  assert.deepEqual(readdirSync(join(remote, 'album', 'empty folder')), []);
  assert.equal(existsSync(join(remote, 'album', 'link to cover')), false);

  await job.locator('[data-action="problems"]').click();
  const problem = page.locator('.queue-problems .queue-problem');
  await problem.waitFor();
  assert.equal(await problem.count(), 1);
  assert.equal(await problem.locator('.queue-problem-path').textContent(), 'link to cover');
  assert.equal(await problem.locator('.queue-problem-kind').textContent(), 'Skipped');
  assert.equal(await job.locator('[data-action="problems"]').getAttribute('aria-expanded'), 'true');
  await job.locator('[data-action="problems"]').click();
  await page.locator('.queue-problems').waitFor({ state: 'detached' });

  // The remote pane shows the folder the job made without being asked; it comes back through
  // the remote pane's menu, as one job too, and shows in the local pane when done.
  await row(page, 'remote', 'album').waitFor();
  mkdirSync(join(host.home, 'back'));
  await navigateLocal(page, join(host.home, 'back'));
  await contextItem(page, 'remote', 'album', 'Download to local');
  await page.waitForFunction(() => window.testState.queueTasks
    .some((t) => t.kind === 'download' && t.isFolder && t.state === 'completed'), null, { timeout: 60000 });
  await row(page, 'local', 'album').waitFor();
  assert.ok(readFileSync(join(host.home, 'back', 'album', 'cover.jpg')).equals(photos));
  assert.deepEqual(readdirSync(join(host.home, 'back', 'album', 'empty folder')), []);
  assert.deepEqual(app.problems, []);
  await page.close();
});

test('screenshots of two panes in Ember and Frost', async () => {
  const dir = process.env.TAMSEL_SCREENSHOTS ?? join(tmpdir(), 'tamsel-screenshots');
  mkdirSync(dir, { recursive: true });
  makeTree(join(host.home, 'shots'), {
    'report.pdf': randomBytes(120000), 'photo.jpg': randomBytes(34000), 'notes.md': '# notes', 'build.sh': '#!/bin/sh', projects: {}, '.env': 'A=1',
  });
  const remote = remoteTree('shots', { www: { 'index.html': '<html>' }, 'backup.tar.gz': randomBytes(500000), 'app.log': 'log' });
  const app = await booted();
  const { page } = app;
  await connect(app, remote);
  await navigateLocal(page, join(host.home, 'shots'));
  await row(page, 'local', 'report.pdf').click();
  await row(page, 'local', 'photo.jpg').click({ modifiers: ['Control'] });
  await row(page, 'remote', 'app.log').click();
  await page.click('.queue-header');
  for (const theme of ['ember', 'frost']) {
    await page.evaluate((id) => document.documentElement.setAttribute('data-theme', id), theme);
    await untilAnimationsEnd(page);
    const file = join(dir, `panes-${theme}.png`);
    await page.screenshot({ path: file });
    console.log(`screenshot: ${file}`);
  }
  assert.deepEqual(app.problems, []);
  await page.close();
});

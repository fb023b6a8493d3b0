import { test } from 'node:test';
import assert from 'node:assert/strict';
import { plain, UA } from './harness.js';
import { bootApp } from './appPage.js';

const entry = (name, kind = 'file') => ({ name, path: `/home/u/${name}`, kind, size: 10, modified: 0, permissions: null });
const tab = (id, status = 'connected', extra = {}) => ({
  id, label: id, params: { host: id }, status, remotePath: '/', remoteSelected: [], remoteSelectAnchor: null,
  remoteEntries: [entry('r1'), entry('r2')], loading: false, sort: { col: 'name', dir: 'asc' }, ...extra,
});

let taskIds = 0;

async function workspace({ userAgent, handlers } = {}) {
  const app = await bootApp({
    userAgent,
    handlers: {
      enqueue_transfer: () => `task-${++taskIds}`,
      local_list: ({ path }) => (path === '/home/u' ? [entry('b.txt'), entry('a.txt'), entry('dir', 'dir')] : []),
      remote_list: () => [entry('r1'), entry('r2')],
      remove_bookmark: () => null,
      ...handlers,
    },
  });
  app.state.tabs.push(tab('c1'));
  app.store.notify();
  const sentSince = (mark, cmd) => app.bridge.calls.slice(mark).filter(([name]) => name === cmd).map(([, args]) => plain(args));
  const button = (action) => app.$(`.toolbar [data-action="${action}"]`);
  return { ...app, sentSince, button };
}

const CONTROLS = ['upload', 'download', 'refresh', 'new-folder', 'delete', 'rename'];

test('the toolbar enables each control by its rule', async () => {
  const app = await workspace();
  const cases = [
    // state, enabled controls
    [{ lastRemoteTabId: null, activePane: 'local', local: [] }, ['refresh', 'new-folder']],
    // The Local pane is shown but the server used before is still the target.
    [{ lastRemoteTabId: 'c1', activeTabId: null, activePane: 'local', local: ['a.txt'] }, ['upload', 'refresh', 'new-folder', 'delete', 'rename']],
    [{ lastRemoteTabId: 'c1', activePane: 'local', local: ['a.txt', 'b.txt'] }, ['upload', 'refresh', 'new-folder', 'delete']],
    [{ lastRemoteTabId: 'c1', activePane: 'remote', remote: ['r1'] }, ['download', 'refresh', 'new-folder', 'delete', 'rename']],
    [{ lastRemoteTabId: 'c1', activePane: 'remote', remote: ['r1'], status: 'disconnected' }, ['delete', 'rename']],
    [{ lastRemoteTabId: null, activePane: 'remote', local: ['a.txt'] }, []],
    [{ lastRemoteTabId: 'c1', activePane: 'local', local: ['..'] }, ['refresh', 'new-folder']],
  ];
  for (const [c, want] of cases) {
    Object.assign(app.state, { lastRemoteTabId: c.lastRemoteTabId, activeTabId: c.activeTabId ?? c.lastRemoteTabId, activePane: c.activePane });
    app.state.local.selected = c.local ?? [];
    Object.assign(app.state.tabs[0], { remoteSelected: c.remote ?? [], status: c.status ?? 'connected' });
    app.store.notify();
    assert.deepEqual(CONTROLS.filter((a) => !app.button(a).disabled), want, JSON.stringify(c));
  }
});

test('the toolbar acts on the right side and target', async () => {
  const app = await workspace();
  Object.assign(app.state, { lastRemoteTabId: 'c1', activeTabId: null, activePane: 'local' });
  app.state.local.selected = ['a.txt', 'b.txt'];
  app.state.tabs[0].remoteSelected = ['r2'];
  app.store.notify();
  const clickAndSettle = async (action) => { app.click(app.button(action)); await app.settle(); };

  let mark = app.bridge.calls.length;
  await clickAndSettle('upload');
  await clickAndSettle('download');
  assert.deepEqual(app.sentSince(mark, 'enqueue_transfer').map((a) => [a.kind, a.connectionId, a.localPath, a.remotePath]), [
    ['upload', 'c1', '/home/u/b.txt', '/b.txt'],
    ['upload', 'c1', '/home/u/a.txt', '/a.txt'],
    ['download', 'c1', '/home/u/r2', '/home/u/r2'],
  ], 'uploads in listing order into the target\'s folder, downloads into the local folder');

  mark = app.bridge.calls.length;
  await clickAndSettle('refresh');
  assert.deepEqual(app.sentSince(mark, 'local_list'), [{ path: '/home/u' }]);
  await clickAndSettle('new-folder');
  assert.deepEqual([plain(app.state.dialog), app.state.opTarget], [{ kind: 'mkdir', value: '' }, 'local']);
  app.key(app.document.body, 'Escape');
  await clickAndSettle('delete');
  assert.deepEqual(plain(app.state.dialog), { kind: 'delete', names: ['a.txt', 'b.txt'] });
  app.key(app.document.body, 'Escape');

  app.state.activePane = 'remote';
  app.store.notify();
  mark = app.bridge.calls.length;
  await clickAndSettle('refresh');
  assert.deepEqual(app.sentSince(mark, 'remote_list'), [{ connectionId: 'c1', path: '/' }]);
  await clickAndSettle('rename');
  assert.deepEqual([plain(app.state.dialog), app.state.opTarget], [{ kind: 'rename', oldName: 'r2', value: 'r2' }, 'remote']);
});

test('the queue button counts pending transfers and toggles the list', async () => {
  const app = await workspace();
  const queueText = () => app.button('toggle-queue').textContent;
  assert.equal(queueText(), 'Queue');
  app.state.queueTasks = ['running', 'queued', { retrying: 1 }, 'completed', { failed: 'x' }, 'queued', 'paused']
    .map((state, i) => ({ id: `t${i}`, state, speed: null }));
  app.store.notify();
  assert.equal(queueText(), 'Queue  3');
  app.click(app.button('toggle-queue'));
  assert.equal(app.state.showQueue, true);
  assert.ok(app.button('toggle-queue').classList.contains('active'));
});

test('tooltips carry the platform\'s shortcut labels', async () => {
  const cases = [
    [UA.linux, ['New Connection (Ctrl+N)', 'Upload', 'Download', 'Queue', 'Connection log', 'Refresh (Ctrl+R)', 'New folder (Ctrl+Shift+N)', 'Delete (Del)', 'Rename (F2)', 'New Window', 'Settings (Ctrl+,)', 'History']],
    [UA.windows, ['New Connection (Ctrl+N)', 'Upload', 'Download', 'Queue', 'Connection log', 'Refresh (Ctrl+R)', 'New folder (Ctrl+Shift+N)', 'Delete (Del)', 'Rename (F2)', 'New Window', 'Settings (Ctrl+,)', 'History']],
    [UA.mac, ['New Connection (⌘N)', 'Upload', 'Download', 'Queue', 'Connection log', 'Refresh (⌘R)', 'New folder (⇧⌘N)', 'Delete (⌘⌫)', 'Rename (⏎)', 'New Window', 'Settings (⌘,)', 'History']],
  ];
  for (const [userAgent, titles] of cases) {
    const app = await workspace({ userAgent });
    assert.deepEqual(app.$$('.toolbar [title]').map((b) => b.title), titles);
  }
});

test('the toolbar redraws only when what it shows changes; History and New window', async () => {
  const app = await workspace({ handlers: { new_window: () => { throw 'windows are not available in this mode'; } } });
  const first = app.button('upload');
  app.state.statusMessage = 'something else';
  app.state.queueTasks = [{ id: 't', state: 'completed', speed: 5 }];
  app.store.notify();
  assert.equal(app.button('upload'), first);

  app.click(app.button('history'));
  assert.equal(app.state.showHistoryPopup, true);
  assert.notEqual(app.button('upload'), first);
  assert.ok(app.button('history').classList.contains('active'));
  assert.ok(app.$('.popover'));
  app.click(app.button('history'));
  assert.equal(app.$('.popover'), null);

  app.click(app.button('new-window'));
  await app.settle();
  assert.equal(app.state.statusMessage, 'windows are not available in this mode');
  app.click(app.button('settings'));
  assert.equal(app.state.showSettingsDialog, true);
});

test('the sidebar lists quick access once filled, the root and bookmarks, literally', async () => {
  const app = await workspace();
  const rows = () => app.$$('.sidebar .row').map((r) => [r.textContent, r.classList.contains('active')]);
  const filled = app.state.sidebar.quickAccess.map((q) => q.path);
  assert.deepEqual(plain(filled), ['/home/u', '/home/u/Desktop', '/home/u/Documents', '/home/u/Downloads', '/home/u/Pictures', '/home/u/Music', '/home/u/Videos']);
  app.state.sidebar.quickAccess.forEach((q) => { q.path = ''; });
  app.store.notify();
  assert.deepEqual(rows(), [['Root', false]], 'quick-access entries without a path are not shown');
  app.state.sidebar.quickAccess.forEach((q, i) => { q.path = filled[i]; });
  app.state.sidebar.bookmarks = [{ id: 3, name: '<b>work</b> "x"', path: '/srv/<b>' }];
  app.state.local.path = '/srv/<b>';
  app.store.notify();
  assert.deepEqual(rows(), [
    ['Home', false], ['Desktop', false], ['Documents', false], ['Downloads', false], ['Pictures', false], ['Music', false], ['Videos', false],
    ['Root', false], ['<b>work</b> "x"', true],
  ]);
  assert.deepEqual(app.$$('.sidebar-section-title').map((el) => el.textContent), ['LOCAL', 'Drives', 'Bookmarks']);
  assert.equal(app.$('.sidebar-footer').textContent, 'Tamsel v0.2');

  const mark = app.bridge.calls.length;
  app.click(app.$$('.sidebar .row')[1]);
  await app.settle();
  assert.equal(app.state.local.path, '/home/u/Desktop');
  assert.deepEqual(app.sentSince(mark, 'local_list'), [{ path: '/home/u/Desktop' }]);

  assert.equal(app.rightClick(app.$$('.sidebar .row').at(-1), 30, 40), true, 'the system menu is suppressed');
  const item = app.$('.context-menu-item');
  assert.deepEqual([item.textContent, item.classList.contains('danger')], ['Remove bookmark', true]);
  app.click(item);
  await app.settle();
  assert.deepEqual(app.sentSince(mark, 'remove_bookmark'), [{ id: 3 }]);
  assert.deepEqual(rows().map(([label]) => label).at(-1), 'Root');
  assert.equal(app.rightClick(app.$$('.sidebar .row')[0]), false, 'other rows keep no menu of their own');
});

test('the status bar sums running speeds and counts connected tabs', async () => {
  const app = await workspace();
  const right = () => app.$('.status-bar-right').textContent.trim();
  app.state.statusMessage = 'Connected to <h>';
  app.state.queueTasks = [
    { id: 'a', state: 'running', speed: 1024 }, { id: 'b', state: 'running', speed: 2048 },
    { id: 'c', state: 'running', speed: null }, { id: 'd', state: 'paused', speed: 4096 },
  ];
  app.store.notify();
  assert.equal(app.$('.status-bar [data-role="status"]').textContent, 'Connected to <h>');
  assert.equal(app.$('[data-role="speed"]').textContent, '3.0 KB/s');
  assert.equal(right(), '3.0 KB/s 1/1');

  // A task that finishes keeps its last speed, which must leave the sum.
  app.state.queueTasks[0].state = 'completed';
  app.state.queueTasks[1].state = 'completed';
  app.store.notify();
  assert.equal(app.$('[data-role="speed"]'), null);

  app.state.tabs.push(tab('c2'));
  app.store.notify();
  assert.equal(right(), '2/2');
  assert.ok(app.$('[data-role="connections"] svg.icon'));
  app.state.tabs.forEach((t) => { t.status = 'disconnected'; });
  app.store.notify();
  assert.equal(right(), '0/2');
  assert.ok(app.$('[data-role="connections"]').classList.contains('text-hint'));
  assert.equal(app.$('[data-role="connections"] svg'), null);
});

test('the status bar without any tab says so', async () => {
  const app = await bootApp();
  const status = await app.page.load('components/statusBar.js');
  const bar = app.document.createElement('div');
  status.renderStatusBar(bar);
  assert.equal(bar.querySelector('[data-role="connections"]').textContent, 'Not connected');
  assert.deepEqual(plain(status.connectionCount([{ status: 'connected' }, { status: 'error' }])), { connected: 1, total: 2 });
});

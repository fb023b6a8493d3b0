import { test } from 'node:test';
import assert from 'node:assert/strict';
import { workspace, tab, entry, plain, settle } from './workspace.js';

const describe = (items) => plain(items.map((item) => (item === 'sep' ? '--' : `${item.label}${item.danger ? '!' : ''}`)));

test('context menu items of the Local pane by selection and remote target', async () => {
  const w = await workspace({ handlers: { enqueue_transfer: () => 'task-1', local_list: () => [] } });
  const { localMenuItems } = w.mods.localPane;
  const file = entry('a.txt');
  const folder = entry('docs', 'dir');
  const server = tab('c1');

  assert.deepEqual(describe(localMenuItems(file, [file])), ['Open', 'Rename', 'Delete!', '--', 'Copy path']);
  assert.deepEqual(describe(localMenuItems(folder, [folder])), ['Open', 'Rename', 'Delete!', '--', 'Add to bookmarks', 'Copy path']);
  const three = [file, entry('b.txt'), folder];
  assert.deepEqual(describe(localMenuItems(file, three)), ['Delete (3)!'], 'no connected target: only Delete');

  w.state.tabs.push(server);
  w.state.lastRemoteTabId = 'c1';
  assert.deepEqual(describe(localMenuItems(file, [file])),
    ['Open', 'Rename', 'Delete!', '--', 'Copy path', '--', 'Upload to server']);
  assert.deepEqual(describe(localMenuItems(folder, [folder])),
    ['Open', 'Rename', 'Delete!', '--', 'Add to bookmarks', 'Copy path', '--', 'Upload to server']);
  const items = localMenuItems(file, three);
  assert.deepEqual(describe(items), ['Delete (3)!', '--', 'Upload to server (3)']);
  await items[2].action();
  assert.deepEqual(w.sent('enqueue_transfer').map((a) => [a.fileName, a.totalBytes]), [['a.txt', 100], ['b.txt', 100], ['docs', 0]],
    'a folder goes too, its size unknown');
  server.status = 'disconnected';
  assert.deepEqual(describe(localMenuItems(file, three)), ['Delete (3)!']);
});

test('context menu items of a remote pane; Rename and Delete act on that pane\'s connection', async () => {
  const w = await workspace({ handlers: { remote_rename: () => null, remote_list: () => [], local_list: () => [] } });
  const { remoteMenuItems } = w.mods.remotePane;
  const first = tab('c1', { path: '/', entries: [entry('x.txt', 'file', { dir: '/' })] });
  const second = tab('c2', { path: '/srv', entries: [entry('y.txt', 'file', { dir: '/srv' }), entry('web', 'dir', { dir: '/srv' })] });
  w.state.tabs.push(first, second);
  w.state.lastRemoteTabId = 'c1';
  const [y, web] = second.remoteEntries;

  assert.deepEqual(describe(remoteMenuItems(second, y, [y])),
    ['Open', 'Rename', 'Delete!', '--', 'Copy path', 'Download to local', 'Download to…']);
  assert.deepEqual(describe(remoteMenuItems(second, web, [web])),
    ['Open', 'Rename', 'Delete!', '--', 'Copy path', 'Download to local', 'Download to…']);
  assert.deepEqual(describe(remoteMenuItems(second, y, [y, web])),
    ['Delete (2)!', '--', 'Download to local (2)', 'Download to… (2)']);
  assert.deepEqual(describe(remoteMenuItems(second, web, [web, { ...web, name: 'w2' }])),
    ['Delete (2)!', '--', 'Download to local (2)', 'Download to… (2)']);

  w.mount();
  remoteMenuItems(second, y, [y])[1].action();
  assert.deepEqual([w.state.lastRemoteTabId, w.state.opTarget, w.state.activePane], ['c2', 'remote', 'remote']);
  w.$('.overlay [data-field="value"]').value = 'z.txt';
  w.$('.overlay [data-field="value"]').dispatchEvent(new w.window.Event('input'));
  w.click(w.$('.overlay [data-role="submit"]'));
  await settle();
  assert.deepEqual(w.sent('remote_rename'), [{ connectionId: 'c2', from: '/srv/y.txt', to: '/srv/z.txt' }]);
});

test('the remote pane shows host, status, loading and the folder\'s figures', async () => {
  let answer;
  const w = await workspace({ handlers: { remote_list: () => new Promise((r) => { answer = r; }), local_list: () => [] } });
  const server = tab('c1', { host: '<h>', path: '/srv', entries: [entry('..', 'dir', { dir: '' }), entry('a', 'file', { size: 1024 }), entry('b', 'file', { size: null })] });
  server.status = 'connecting';
  w.state.tabs.push(server);
  w.state.layout.panes = [{ id: 'pane-0', tabId: 'c1', flex: 1 }];
  w.mount();
  const pane = w.$('[data-pane="remote"]');
  assert.equal(w.$('.path-bar-label', pane).textContent, 'REMOTE — <h>');
  assert.equal(w.$('.status-dot', pane).className, 'status-dot connecting');
  assert.equal(w.$('.status-dot', pane).textContent, '◐');
  assert.deepEqual([w.$('[data-role="count"]', pane).textContent, w.$('[data-role="size"]', pane).textContent], ['2 items', '(1.0 KB)']);

  w.click(w.$('[data-action="refresh"]', pane));
  assert.equal(server.loading, true);
  assert.deepEqual([w.$('[data-role="count"]', pane).textContent, w.$('[data-role="loading"]', pane).textContent], ['Loading…', 'Loading…']);
  assert.ok(w.$('[data-role="loading"] .spinner', pane));
  w.click(w.$('[data-action="refresh"]', pane));
  assert.equal(w.sent('remote_list').length, 1, 'no second listing while one runs');
  answer([]);
  await settle();
  assert.deepEqual([w.$('[data-role="count"]', pane).textContent, w.$('[data-role="size"]', pane).textContent], ['0 items', '']);
  assert.equal(w.$('[data-role="loading"]', pane).textContent, '');
  assert.equal(w.$('[data-pane="remote"]'), pane, 'the pane was updated in place');
});

test('the Local pane bookmarks its folder and marks itself active on a click', async () => {
  const w = await workspace({ handlers: { add_bookmark: () => 4, local_list: () => [] } });
  w.state.local.path = '/home/u/projects/';
  w.state.local.entries = [entry('a')];
  w.state.activePane = 'remote';
  w.mount();
  const pane = w.$('[data-pane="local"]');
  w.click(w.$('[data-action="bookmark"]', pane));
  await settle();
  assert.deepEqual(plain(w.state.sidebar.bookmarks), [{ id: 4, name: 'projects', path: '/home/u/projects/' }]);
  assert.equal(w.$('[data-action="bookmark"]', pane).title, 'Bookmark this folder');
  w.click(w.row('a', pane));
  assert.deepEqual([plain(w.state.local.selected), w.state.activePane], [['a'], 'local']);
  w.state.local.path = '/';
  w.notify();
  w.click(w.$('[data-action="bookmark"]', pane));
  await settle();
  assert.deepEqual(w.sent('add_bookmark').at(-1), { name: 'Bookmark', path: '/' });
});

test('a pane header dropped on another pane swaps the two', async () => {
  const w = await workspace({ handlers: { local_list: () => [] } });
  w.state.tabs.push(tab('A'));
  w.state.layout.panes = [{ id: 'pane-0', tabId: null, flex: 0.3 }, { id: 'pane-1', tabId: 'A', flex: 0.7 }];
  w.mount();
  const [left, right] = w.$$('.pane-cell', w.panes);
  const dt = w.dataTransfer();
  w.drag(w.$('.pane-header', left), 'dragstart', dt);
  assert.ok(left.classList.contains('pane-dragging'));
  assert.equal(w.drag(left, 'dragover', dt).defaultPrevented, false, 'not onto itself');
  assert.equal(w.drag(right, 'dragover', dt).defaultPrevented, true);
  assert.equal(right.dataset.dropZone, 'swap');
  w.drag(right, 'drop', dt);
  assert.deepEqual(plain(w.state.layout.panes.map((p) => [p.id, p.tabId, p.flex])), [['pane-1', 'A', 0.7], ['pane-0', null, 0.3]]);
});

test('Download to… asks the shell for a folder and downloads the files there; without a dialog nothing happens', async () => {
  let answer = () => '/media/usb/backup';
  const w = await workspace({ handlers: {
    'plugin:dialog|open': (args) => answer(args), enqueue_transfer: () => 'task-1', local_list: () => [],
  } });
  const { remoteMenuItems } = w.mods.remotePane;
  const server = tab('c2', { path: '/srv', entries: [entry('y.txt', 'file', { dir: '/srv', size: 5 }), entry('z.bin', 'file', { dir: '/srv', size: 7 })] });
  w.state.tabs.push(server);
  const [y, z] = server.remoteEntries;
  const downloadTo = (selected) => remoteMenuItems(server, y, selected).find((item) => item.label?.startsWith('Download to…'));

  await downloadTo([y]).action();
  assert.deepEqual(w.sent('plugin:dialog|open'), [{ options: { title: 'Choose where to download', directory: true, multiple: false } }]);
  assert.deepEqual(w.sent('enqueue_transfer'), [
    { kind: 'download', connectionId: 'c2', localPath: '/media/usb/backup/y.txt', remotePath: '/srv/y.txt', fileName: 'y.txt', totalBytes: 5 },
  ]);
  assert.equal(w.state.statusMessage, 'Queued download: y.txt');

  await downloadTo([y, z]).action();
  assert.deepEqual(w.sent('enqueue_transfer').slice(1).map((a) => a.localPath), ['/media/usb/backup/y.txt', '/media/usb/backup/z.bin']);
  assert.equal(w.state.statusMessage, 'Queued 2 downloads');

  answer = () => null;
  await downloadTo([y]).action();
  answer = () => { throw 'no dialog'; };
  await downloadTo([y]).action();
  assert.equal(w.sent('enqueue_transfer').length, 3, 'cancelled, or no dialog (--serve): nothing is queued');
});

test('hidden names: the switch hides them on both sides, from the rows, the figures and the selections; stored', async () => {
  const w = await workspace({ handlers: { local_list: () => [], set_pref: () => null } });
  const names = (pane) => plain(w.rowNames(pane));
  w.state.local.path = '/home/u';
  w.state.local.entries = [entry('..', 'dir', { dir: '' }), entry('.profile'), entry('notes.txt')];
  w.state.local.selected = ['.profile', 'notes.txt'];
  const server = tab('c1', { path: '/srv', entries: [entry('.htaccess', 'file', { dir: '/srv' }), entry('www', 'dir', { dir: '/srv' })] });
  server.remoteSelected = ['.htaccess'];
  w.state.tabs.push(server);
  w.state.layout.panes = [{ id: 'pane-0', tabId: null, flex: 0.5 }, { id: 'pane-1', tabId: 'c1', flex: 0.5 }];
  w.mount();
  const local = w.$('[data-pane="local"]');
  const remote = w.$('[data-pane="remote"]');
  assert.deepEqual([names(local), names(remote)], [['..', '.profile', 'notes.txt'], ['www', '.htaccess']], 'shown by default');

  const { setShowHiddenFiles } = await w.page.load('settingsActions.js');
  setShowHiddenFiles(false);
  await settle();
  assert.deepEqual([names(local), names(remote)], [['..', 'notes.txt'], ['www']]);
  assert.equal(w.$('[data-role="count"]', remote).textContent, '1 items');
  assert.deepEqual(plain([w.state.local.selected, server.remoteSelected]), [['notes.txt'], []], 'nothing hidden stays selected');
  assert.deepEqual(w.sent('set_pref').at(-1), { key: 'show_hidden_files', value: 'false' });

  // Ctrl+H, and the last item of a row's menu, switch it back.
  w.mods.shortcuts.initShortcuts();
  assert.ok(w.key('h', { ctrlKey: true }).defaultPrevented);
  await settle();
  assert.deepEqual(names(remote), ['www', '.htaccess']);
  const { hiddenFilesMenuItem } = await w.page.load('components/paneView.js');
  assert.equal(hiddenFilesMenuItem().label, 'Hide hidden files');
  hiddenFilesMenuItem().action();
  await settle();
  assert.deepEqual(names(local), ['..', 'notes.txt']);
  assert.equal(hiddenFilesMenuItem().label, 'Show hidden files');
});

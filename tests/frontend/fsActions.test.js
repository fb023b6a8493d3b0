import { test } from 'node:test';
import assert from 'node:assert/strict';
import { workspace, tab, entry, plain, settle } from './workspace.js';

function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => { resolve = res; reject = rej; });
  return { promise, resolve, reject };
}

// A bridge that answers enqueues with growing ids and records everything.
function transferHandlers(extra = {}) {
  let next = 0;
  return {
    enqueue_transfer: () => `task-${++next}`,
    local_list: () => [],
    remote_list: () => [],
    ...extra,
  };
}

test('parentPath and the ".." entry', async () => {
  const { mods } = await workspace();
  const { parentPath, withParentEntry } = mods.fsActions;
  const cases = [['/a/b/', '/a'], ['/a/b', '/a'], ['/a', '/'], ['/', '/'], ['', '/'], ['name', '/'],
    ['C:\\Users\\x', '/'], ['/a//', '/'], ['/srv/www///', '/srv']];
  for (const [path, parent] of cases) assert.equal(parentPath(path), parent, path);
  assert.deepEqual(plain(withParentEntry('/', [entry('x')])).map((e) => e.name), ['x']);
  assert.deepEqual(plain(withParentEntry('', [])), []);
  assert.deepEqual(plain(withParentEntry('/a', [entry('x')])[0]),
    { name: '..', path: '/', kind: 'dir', size: null, modified: null, permissions: null });
});

test('which dropped items a move would change', async () => {
  const { mods } = await workspace();
  const { movableItems } = mods.fsActions;
  const items = (...paths) => paths.map((path) => ({ path, name: path.split('/').pop() }));
  const cases = [
    [items('/r/a.txt', '/r/b.txt'), '/r', []],
    [items('/r/a.txt'), '/r/', [], 'a trailing slash names the same folder'],
    [items('/r/a.txt', '/r/sub'), '/r/sub', ['/r/a.txt']],
    [items('/r/docs'), '/r/docs/inner', [], 'a folder into its own subfolder'],
    [items('/r/docs'), '/r/docs', []],
    [items('/r/docs'), '/r/docs2', ['/r/docs'], 'a sibling that only starts with the same text'],
    [items('/a.txt'), '/', []],
    [items('/r/a.txt'), '/', ['/r/a.txt']],
  ];
  for (const [list, dest, expected, why] of cases) {
    assert.deepEqual(plain(movableItems(list, dest)).map((i) => i.path), expected, why ?? `${dest}`);
  }
});

test('enqueued transfers: target paths, sizes and the optimistic task shown at once', async () => {
  const w = await workspace({ handlers: transferHandlers() });
  const { queueUpload, queueDownload, queueUploadMany } = w.mods.fsActions;
  const server = tab('c1', { path: '/' });
  w.state.tabs.push(server);
  w.state.local.path = '/home/u/';

  await queueUpload(server, entry('report.pdf', 'file', { size: 1234 }));
  server.remotePath = '/srv/www/';
  await queueUpload(server, entry('report.pdf', 'file', { size: null }));
  await queueDownload(server, entry('data.csv', 'file', { dir: '/srv/www', size: 77 }));
  assert.deepEqual(w.sent('enqueue_transfer'), [
    { kind: 'upload', connectionId: 'c1', localPath: '/home/u/report.pdf', remotePath: '/report.pdf', fileName: 'report.pdf', totalBytes: 1234 },
    { kind: 'upload', connectionId: 'c1', localPath: '/home/u/report.pdf', remotePath: '/srv/www/report.pdf', fileName: 'report.pdf', totalBytes: 0 },
    { kind: 'download', connectionId: 'c1', localPath: '/home/u/data.csv', remotePath: '/srv/www/data.csv', fileName: 'data.csv', totalBytes: 77 },
  ]);
  assert.deepEqual(plain(w.state.queueTasks[2]), {
    id: 'task-3', kind: 'download', connectionId: 'c1', localPath: '/home/u/data.csv', remotePath: '/srv/www/data.csv',
    fileName: 'data.csv', totalBytes: 77, transferredBytes: 0, state: 'queued', speed: null, etaSecs: null,
  });
  assert.equal(w.state.statusMessage, 'Queued download: data.csv');

  await queueUploadMany(server, [entry('a'), entry('b')]);
  assert.equal(w.state.statusMessage, 'Queued 2 uploads');
  assert.equal(w.state.queueTasks.length, 5);
});

test('a failed enqueue shows nothing and stops the rest', async () => {
  let calls = 0;
  const w = await workspace({ handlers: transferHandlers({
    enqueue_transfer: () => { calls += 1; if (calls === 2) throw { notFound: 'connection not found' }; return `t${calls}`; },
  }) });
  const server = tab('c1');
  w.state.statusMessage = 'before';
  await w.mods.fsActions.queueUploadMany(server, [entry('a'), entry('b'), entry('c')]);
  assert.equal(calls, 2);
  assert.deepEqual(plain(w.state.queueTasks.map((t) => t.fileName)), ['a']);
  assert.equal(w.state.statusMessage, 'before');
});

test('drops: uploads, downloads, moves and refusals by source and target', async () => {
  const renames = [];
  const w = await workspace({ handlers: transferHandlers({
    remote_rename: ({ from, to }) => { renames.push([from, to]); if (from.endsWith('bad')) throw { io: 'permission denied' }; return null; },
    local_move_into: () => null,
  }) });
  const { handleDropOnLocal, handleDropOnRemote } = w.mods.fsActions;
  const one = tab('c1', { path: '/srv' });
  const other = tab('c2');
  w.state.tabs.push(one, other);
  const item = (path, size = 10, kind = 'file') => ({ path, name: path.split('/').pop(), kind, size });

  await handleDropOnRemote(one, { source: 'local', items: [item('/home/u/a.bin', 2048)] }, '/srv/in/');
  assert.deepEqual(w.sent('enqueue_transfer').pop(),
    { kind: 'upload', connectionId: 'c1', localPath: '/home/u/a.bin', remotePath: '/srv/in/a.bin', fileName: 'a.bin', totalBytes: 2048 });
  assert.equal(w.state.statusMessage, 'Queued upload: a.bin');

  await handleDropOnLocal({ source: 'remote', connectionId: 'c1', items: [item('/srv/x', 5), item('/srv/y', 6)] }, '/home/u/dl');
  assert.deepEqual(w.sent('enqueue_transfer').slice(-2).map((a) => [a.kind, a.localPath, a.remotePath, a.totalBytes]),
    [['download', '/home/u/dl/x', '/srv/x', 5], ['download', '/home/u/dl/y', '/srv/y', 6]]);
  assert.equal(w.state.statusMessage, 'Queued 2 downloads');

  const enqueued = w.sent('enqueue_transfer').length;
  await handleDropOnRemote(other, { source: 'remote', connectionId: 'c1', items: [item('/srv/x')] }, '/');
  assert.equal(w.state.statusMessage, "Can't move files between different connections");
  await handleDropOnLocal({ source: 'remote', connectionId: 'closed', items: [item('/srv/x')] }, '/home/u');
  assert.equal(w.state.statusMessage, 'No active connection');
  assert.equal(w.sent('enqueue_transfer').length, enqueued);

  w.state.statusMessage = '';
  await handleDropOnRemote(one, { source: 'remote', connectionId: 'c1', items: [item('/srv/x')] }, '/srv');
  assert.equal(w.state.statusMessage, '', 'a drop on its own folder does nothing');
  await handleDropOnRemote(one, { source: 'remote', connectionId: 'c1', items: [item('/srv/dir', null, 'dir')] }, '/srv/dir/sub');
  assert.deepEqual(renames, [], 'a folder is not moved into itself');

  const listings = w.sent('remote_list').length;
  await handleDropOnRemote(one, { source: 'remote', connectionId: 'c1', items: [item('/srv/a'), item('/srv/bad'), item('/srv/t/c')] }, '/srv/t');
  assert.deepEqual(renames, [['/srv/a', '/srv/t/a'], ['/srv/bad', '/srv/t/bad']]);
  assert.equal(w.state.statusMessage, '1 items failed to move');
  assert.equal(w.sent('remote_list').length, listings + 1, 'the folder is listed again');

  await handleDropOnLocal({ source: 'local', items: [item('/home/u/a'), item('/home/u/t/b')] }, '/home/u/t');
  assert.deepEqual(w.sent('local_move_into'), [{ srcPath: '/home/u/a', destDir: '/home/u/t' }]);
  assert.equal(w.state.statusMessage, 'Moved 1 items');

  await handleDropOnLocal({ source: 'local', items: 'nonsense' }, '/home/u');
  await handleDropOnLocal({ source: 'local', items: [{ path: 7 }] }, '/home/u');
  assert.equal(w.sent('local_move_into').length, 1, 'unreadable items are ignored');
});

test('a name from a server that is not one path component never becomes a local path', async () => {
  const w = await workspace({ handlers: transferHandlers() });
  const server = tab('c1');
  w.state.tabs.push(server);
  w.state.local.path = '/home/u';
  const hostile = [
    { path: '/x/../../.bashrc', name: '../../.bashrc', kind: 'file', size: 1 },
    { path: '/..', name: '..', kind: 'file', size: 1 },
    { path: '/a\\b', name: 'a\\..\\b', kind: 'file', size: 1 },
  ];
  for (const bad of hostile) {
    await w.mods.fsActions.queueDownload(server, bad);
    await w.mods.fsActions.handleDropOnLocal({ source: 'remote', connectionId: 'c1', items: [bad] }, '/home/u');
    await w.mods.fsActions.queueDownloadMany(server, [entry('fine'), bad]);
  }
  assert.deepEqual(w.sent('enqueue_transfer'), []);
  assert.match(w.state.statusMessage, /not a plain file name/);
});

test('a listing never fills a tab whose folder changed meanwhile; the new folder is listed', async () => {
  const answers = [];
  const w = await workspace({ handlers: { remote_list: ({ path }) => { const d = deferred(); answers.push([path, d]); return d.promise; } } });
  const server = tab('c1', { path: '/' });
  w.state.tabs.push(server);
  const { navigateRemote } = w.mods.fsActions;

  const done = navigateRemote(server, '/a');
  assert.equal(server.loading, true);
  navigateRemote(server, '/b');
  assert.equal(answers.length, 1, 'no second listing while one is in flight');
  assert.equal(server.remotePath, '/b');
  answers[0][1].resolve([entry('from-a', 'file', { dir: '/a' })]);
  await settle();
  assert.deepEqual(answers.map(([p]) => p), ['/a', '/b']);
  assert.equal(server.loading, true);
  assert.deepEqual(plain(server.remoteEntries), [], 'the answer for /a was dropped');
  answers[1][1].resolve([entry('from-b', 'file', { dir: '/b' })]);
  await done;
  assert.deepEqual(plain(server.remoteEntries.map((e) => e.name)), ['..', 'from-b']);
  assert.equal(server.loading, false);

  server.remoteSelected = ['from-b', 'gone'];
  server.remoteSelectAnchor = 'gone';
  const refresh = w.mods.fsActions.refreshRemote(server);
  answers[2][1].reject({ io: 'connection reset' });
  await refresh;
  assert.equal(w.state.statusMessage, 'Remote list error: connection reset');
  assert.deepEqual(plain(server.remoteEntries.map((e) => e.name)), ['..', 'from-b'], 'a failure keeps the entries');
});

test('refreshes keep the selection of names that still exist', async () => {
  const w = await workspace({ handlers: { local_list: () => [entry('a'), entry('c')] } });
  w.state.local.path = '/home/u';
  w.state.local.selected = ['a', 'b'];
  w.state.local.selectAnchor = 'b';
  await w.mods.fsActions.refreshLocal();
  assert.deepEqual(plain(w.state.local.selected), ['a']);
  assert.equal(w.state.local.selectAnchor, null);
});

test('boot: the stored startup folder when it can be listed, home otherwise; quick access and bookmarks', async () => {
  for (const [stored, listable, expected] of [['', true, '/home/u'], ['/data/work', true, '/data/work'], ['/gone', false, '/home/u']]) {
    const w = await workspace({ handlers: {
      local_home_dir: () => '/home/u',
      local_list: ({ path }) => { if (path !== '/home/u' && !listable) throw { internal: 'No such file or directory (os error 2)' }; return [entry('f', 'file', { dir: path })]; },
      list_bookmarks: () => [[3, 'proj', '/p']],
    } });
    w.state.settings.defaultLocalFolder = stored;
    await w.mods.fsActions.initLocal();
    assert.equal(w.state.local.path, expected, stored);
    assert.deepEqual(plain(w.state.local.entries.map((e) => e.name)), ['..', 'f']);
    assert.deepEqual(plain(w.state.sidebar.quickAccess.map((q) => q.path)),
      ['/home/u', '/home/u/Desktop', '/home/u/Documents', '/home/u/Downloads', '/home/u/Pictures', '/home/u/Music', '/home/u/Videos']);
    assert.deepEqual(plain(w.state.sidebar.bookmarks), [{ id: 3, name: 'proj', path: '/p' }]);
  }
});

test('opening local entries: folders navigate, files go to the system, failures are reported', async () => {
  const w = await workspace({ handlers: {
    local_list: () => [],
    local_open: ({ path }) => { if (path.endsWith('broken.txt')) throw { internal: 'xdg-open failed' }; return null; },
  } });
  w.state.local.path = '/home/u';
  w.state.local.entries = [entry('..', 'dir', { dir: '/home' }), entry('docs', 'dir'), entry('a.txt'), entry('broken.txt')];
  w.state.layout.panes[0].tabId = 'c1';
  await w.mods.fsActions.openLocalEntry('a.txt');
  assert.equal(w.state.statusMessage, 'Opening a.txt…');
  await w.mods.fsActions.openLocalEntry('broken.txt');
  assert.equal(w.state.statusMessage, 'Open failed: xdg-open failed');
  await w.mods.fsActions.openLocalEntry('docs');
  assert.equal(w.state.local.path, '/home/u/docs');
  assert.equal(w.state.layout.panes[0].tabId, null, 'the Local pane came into view');
  await w.mods.fsActions.openLocalEntry('..');
  assert.equal(w.state.local.path, '/home/u');
});

test('new folder, rename and delete on both sides', async () => {
  const root = [entry('a', 'file', { dir: '/' }), entry('b', 'file', { dir: '/' }), entry('c', 'dir', { dir: '/' })];
  const w = await workspace({ handlers: {
    local_list: () => [entry('x.txt')], remote_list: () => root, local_mkdir: () => null, remote_mkdir: () => null,
    remote_rename: () => null, local_rename: () => null,
    remote_delete: ({ path }) => { if (path === '/b') throw { io: 'busy' }; return null; },
  } });
  const { doMkdir, doRename, doDelete } = w.mods.fsActions;
  const server = tab('c1', { path: '/', entries: root });
  w.state.tabs.push(server);
  w.state.lastRemoteTabId = 'c1';
  w.state.opTarget = 'remote';

  await doMkdir('docs');
  assert.deepEqual(w.sent('remote_mkdir'), [{ connectionId: 'c1', path: '/docs' }]);
  assert.equal(w.state.statusMessage, 'Folder created');
  await doRename('a', 'a2');
  assert.deepEqual(w.sent('remote_rename'), [{ connectionId: 'c1', from: '/a', to: '/a2' }]);
  assert.equal(w.state.statusMessage, 'Renamed');
  const listed = w.sent('remote_list').length;
  await doDelete(['a', 'b', 'c', 'missing']);
  assert.deepEqual(w.sent('remote_delete').map((a) => a.path), ['/a', '/b', '/c']);
  assert.equal(w.state.statusMessage, '1 items failed to delete');
  assert.equal(w.sent('remote_list').length, listed + 1);

  w.state.opTarget = 'local';
  w.state.local.path = '/home/u/';
  w.state.local.entries = [entry('x.txt')];
  await doMkdir('new');
  await doRename('x.txt', 'y.txt');
  assert.deepEqual(w.sent('local_mkdir'), [{ path: '/home/u/new' }]);
  assert.deepEqual(w.sent('local_rename'), [{ from: '/home/u/x.txt', to: '/home/u/y.txt' }]);

  w.state.opTarget = 'remote';
  w.state.lastRemoteTabId = null;
  await doMkdir('nowhere');
  assert.equal(w.sent('remote_mkdir').length, 1, 'no remote target tab: nothing happens');
});

test('a failing new folder or rename is reported in the status bar', async () => {
  const w = await workspace({ handlers: {
    local_list: () => [],
    local_mkdir: () => { throw { alreadyExists: 'File exists (os error 17)' }; },
    local_rename: () => { throw { internal: 'Permission denied (os error 13)' }; },
  } });
  w.state.local.path = '/home/u';
  w.state.local.entries = [entry('a')];
  await w.mods.fsActions.doMkdir('a');
  assert.equal(w.state.statusMessage, 'New folder failed: File exists (os error 17)');
  await w.mods.fsActions.doRename('a', 'b');
  assert.equal(w.state.statusMessage, 'Rename failed: Permission denied (os error 13)');
  assert.deepEqual(w.sent('local_list'), [], 'no refresh after a failure');
});

test('bookmarks: added once per path, removed by id; copy path reports only what happened', async () => {
  const w = await workspace({ handlers: { add_bookmark: () => 9, remove_bookmark: () => null } });
  const { addBookmark, removeBookmark, copyPath } = w.mods.fsActions;
  await addBookmark('docs', '/home/u/docs');
  assert.equal(w.state.statusMessage, 'Bookmark added');
  await addBookmark('again', '/home/u/docs');
  assert.equal(w.state.statusMessage, 'Already bookmarked');
  assert.deepEqual(plain(w.state.sidebar.bookmarks), [{ id: 9, name: 'docs', path: '/home/u/docs' }]);
  assert.equal(await removeBookmark(9), true);
  assert.deepEqual(plain(w.state.sidebar.bookmarks), []);

  w.state.statusMessage = '';
  await copyPath('/home/u/docs');
  assert.equal(w.state.statusMessage, '', 'jsdom offers no clipboard: nothing claims a copy');
  const written = [];
  Object.defineProperty(w.window.navigator, 'clipboard', { value: { writeText: async (text) => { written.push(text); } } });
  await copyPath('/home/u/docs');
  assert.deepEqual(written, ['/home/u/docs']);
  assert.equal(w.state.statusMessage, 'Path copied');
});

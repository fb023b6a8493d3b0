import { test } from 'node:test';
import assert from 'node:assert/strict';
import { workspace, tab, entry, plain, settle } from './workspace.js';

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

test('deleting remote folders asks with the count of what goes, Delete waits for it; the status line tells what runs', async () => {
  let answer;
  const root = [entry('a', 'file', { dir: '/' }), entry('site', 'dir', { dir: '/' }), entry('logs', 'dir', { dir: '/' })];
  const w = await workspace({ handlers: {
    remote_list: () => root,
    remote_count: ({ path }) => (path === '/site' ? new Promise((r) => { answer = r; }) : { files: 4, folders: 1, bytes: 10 }),
    remote_delete: () => null,
  } });
  w.state.tabs.push(tab('c1', { path: '/', entries: root }));
  w.state.lastRemoteTabId = 'c1';
  w.state.opTarget = 'remote';
  w.mount();
  const body = () => w.$('.overlay .dialog-text')?.textContent;
  const deleteButton = () => w.$('.overlay [data-role="submit"]');

  w.mods.fsActions.openDelete(['a', 'site', 'logs']);
  await settle();
  assert.deepEqual([body(), deleteButton().disabled], ['Counting what the folders hold…', true]);
  await w.mods.fsActions.submitDialog();
  assert.equal(w.sent('remote_delete').length, 0, 'no delete before the count');
  answer({ files: 20, folders: 3, bytes: 1000 });
  await settle();
  // The three chosen, 23 below site, 5 below logs.
  assert.deepEqual([body(), deleteButton().disabled],
    ['This deletes 31 items in all, folders with everything in them. This can\'t be undone.', false]);
  assert.deepEqual(w.sent('remote_count').map((a) => a.path), ['/site', '/logs']);
  w.click(deleteButton());
  assert.equal(w.state.statusMessage, 'Deleting 3 items…');
  await settle();
  assert.deepEqual(w.sent('remote_delete').map((a) => a.path), ['/a', '/site', '/logs']);
  assert.equal(w.state.statusMessage, 'Deleted 3 items');

  // Files alone, or a count that fails, ask the plain question at once.
  w.mods.fsActions.openDelete(['a']);
  await settle();
  assert.deepEqual([body(), deleteButton().disabled], ["This can't be undone.", false]);
  w.mods.fsActions.closeDialog();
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
  const { addBookmark, removeBookmark } = w.mods.bookmarkActions;
  const { copyPath } = w.mods.fsActions;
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

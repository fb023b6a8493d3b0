import { test } from 'node:test';
import assert from 'node:assert/strict';
import { workspace, tab, entry, plain, transferHandlers } from './workspace.js';

test('which dropped items a move would change', async () => {
  const { mods } = await workspace();
  const { movableItems } = mods.dropActions;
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

test('drops: uploads, downloads, moves and refusals by source and target', async () => {
  const renames = [];
  const w = await workspace({ handlers: transferHandlers({
    remote_rename: ({ from, to }) => { renames.push([from, to]); if (from.endsWith('bad')) throw { io: 'permission denied' }; return null; },
    local_move_into: () => null,
  }) });
  const { handleDropOnLocal, handleDropOnRemote } = w.mods.dropActions;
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
    await w.mods.transferActions.queueDownload(server, bad);
    await w.mods.dropActions.handleDropOnLocal({ source: 'remote', connectionId: 'c1', items: [bad] }, '/home/u');
    await w.mods.transferActions.queueDownloadMany(server, [entry('fine'), bad]);
  }
  assert.deepEqual(w.sent('enqueue_transfer'), []);
  assert.match(w.state.statusMessage, /not a plain file name/);
});

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { workspace, tab, entry, transferHandlers } from './workspace.js';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function watched(extra = {}) {
  const w = await workspace({ handlers: transferHandlers({ remote_rename: () => null, ...extra }) });
  const refresh = await w.page.load('folderRefresh.js');
  refresh.followFolderChanges();
  w.state.local.path = '/home/u';
  return { w, refresh };
}

const task = (id, kind, connectionId, localPath, remotePath) =>
  ({ id, kind, connectionId, localPath, remotePath, fileName: 'f', totalBytes: 1, transferredBytes: 1, state: 'running' });

test('ended transfers list the shown folders they wrote into once per pass, and no other folder', async () => {
  const { w, refresh } = await watched();
  const shown = tab('c1', { path: '/srv/www/' });
  const elsewhere = tab('c2', { path: '/other' });
  w.state.tabs.push(shown, elsewhere);
  for (let i = 0; i < 40; i += 1) {
    w.state.queueTasks.push(task(`u${i}`, 'upload', 'c1', `/home/u/f${i}`, `/srv/www/f${i}`));
    w.state.queueTasks.push(task(`d${i}`, 'download', 'c2', `/home/u/g${i}`, `/srv/g${i}`));
  }
  w.state.queueTasks.push(task('q', 'download', 'c1', '/tmp/q', '/srv/www/q'));
  const states = ['completed', 'failed', 'cancelled', 'paused'];
  for (let i = 0; i < 40; i += 1) {
    w.bridge.emit('transfer-state-changed', { id: `u${i}`, state: states[i % 4] });
    w.bridge.emit('transfer-state-changed', { id: `d${i}`, state: 'completed' });
  }
  // A task that starts writes nothing to list yet.
  w.bridge.emit('transfer-state-changed', { id: 'q', state: 'running' });
  await sleep(100);
  assert.deepEqual(w.sent('remote_list'), [{ connectionId: 'c1', path: '/srv/www/' }], 'the shown remote folder, once');
  assert.deepEqual(w.sent('local_list'), [{ path: '/home/u' }], 'the shown local folder, once');

  // The next burst waits for the interval, then lists once more.
  const first = Date.now();
  w.bridge.emit('transfer-state-changed', { id: 'u1', state: 'completed' });
  w.bridge.emit('transfer-state-changed', { id: 'u2', state: 'completed' });
  await sleep(50);
  assert.equal(w.sent('remote_list').length, 1, 'not before the interval');
  while (w.sent('remote_list').length < 2) await sleep(20);
  assert.ok(Date.now() - first >= refresh.REFRESH_INTERVAL_MS - 150);
  assert.equal(w.sent('local_list').length, 2);
  await sleep(refresh.REFRESH_INTERVAL_MS + 100);
  assert.equal(w.sent('remote_list').length, 2, 'nothing more without changes');
});

test('a task this window does not list is looked up in the host\'s list', async () => {
  const { w } = await watched({
    list_tasks: () => [task('other', 'upload', 'c1', '/home/u/a', '/srv/a'), task('x', 'upload', 'c1', '/x/a', '/x/a')],
  });
  w.state.tabs.push(tab('c1', { path: '/srv' }), tab('c9', { path: '/srv' }));
  w.bridge.emit('transfer-state-changed', { id: 'other', state: 'completed' });
  while (w.sent('remote_list').length < 1) await sleep(20);
  await sleep(50);
  assert.equal(w.sent('list_tasks').length, 1);
  assert.deepEqual(w.sent('remote_list'), [{ connectionId: 'c1', path: '/srv' }], 'only its own connection');
  assert.deepEqual(w.sent('local_list'), [{ path: '/home/u' }]);
});

test('a rename in one tab lists the folder again in the other tabs of that server showing it', async () => {
  const { w } = await watched();
  const here = tab('c1', { path: '/srv', entries: [entry('a', 'file', { dir: '/srv' })] });
  const twin = tab('c2', { path: '/srv/' });
  const twinElsewhere = tab('c3', { path: '/' });
  const otherServer = tab('c4', { host: 'other.example', path: '/srv' });
  w.state.tabs.push(here, twin, twinElsewhere, otherServer);
  w.state.lastRemoteTabId = 'c1';
  w.state.opTarget = 'remote';
  await w.mods.fsActions.doRename('a', 'b');
  while (w.sent('remote_list').length < 2) await sleep(20);
  await sleep(50);
  assert.deepEqual(w.sent('remote_list').map((args) => args.connectionId).sort(), ['c1', 'c2']);
});

test('a running folder job lists the shown folders of its tree about once a second, not its neighbours', async () => {
  const { w, refresh } = await watched();
  // The local pane shows a neighbour whose name only starts like the job's folder.
  w.state.local.path = '/home/u/site-old';
  w.state.tabs.push(tab('c1', { path: '/srv/site/a/b' }));
  w.state.queueTasks.push({ ...task('job', 'upload', 'c1', '/home/u/site', '/srv/site'), isFolder: true, filesDone: 0 });
  const progress = (id, filesDone) => w.bridge.emit('transfer-progress', {
    id, transferred_bytes: filesDone, speed: 1, eta_secs: null, total_bytes: 100,
    files_total: 100, files_done: filesDone, files_failed: 0, files_skipped: 0,
  });

  // Reports without a new file moved change nothing.
  progress('job', 0);
  await sleep(100);
  assert.equal(w.sent('remote_list').length + w.sent('local_list').length, 0);

  for (let done = 1; done <= 30; done += 1) progress('job', done);
  while (w.sent('remote_list').length < 1) await sleep(20);
  await sleep(50);
  assert.deepEqual(w.sent('remote_list'), [{ connectionId: 'c1', path: '/srv/site/a/b' }], 'a folder deep in the tree');
  assert.deepEqual(w.sent('local_list'), [], 'not the neighbour of the tree');

  const first = Date.now();
  for (let done = 31; done <= 60; done += 1) progress('job', done);
  while (w.sent('remote_list').length < 2) await sleep(20);
  assert.ok(Date.now() - first >= refresh.REFRESH_INTERVAL_MS - 250, 'the next listing waits for the interval');
  await sleep(refresh.REFRESH_INTERVAL_MS + 100);
  assert.equal(w.sent('remote_list').length, 2, 'one listing per interval');
});

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { workspace, tab, entry, plain, transferHandlers } from './workspace.js';

test('enqueued transfers: target paths, sizes and the optimistic task shown at once', async () => {
  const w = await workspace({ handlers: transferHandlers() });
  const { queueUpload, queueDownload, queueUploadMany } = w.mods.transferActions;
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
    isFolder: false, filesTotal: 0, filesDone: 0, filesFailed: 0, filesSkipped: 0,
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
  await w.mods.transferActions.queueUploadMany(server, [entry('a'), entry('b'), entry('c')]);
  assert.equal(calls, 2);
  assert.deepEqual(plain(w.state.queueTasks.map((t) => t.fileName)), ['a']);
  assert.equal(w.state.statusMessage, 'before');
});

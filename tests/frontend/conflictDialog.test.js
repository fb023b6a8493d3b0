import { test } from 'node:test';
import assert from 'node:assert/strict';
import { plain } from './harness.js';
import { bootApp, deferred } from './appPage.js';
import { workspace, settle } from './workspace.js';

// 1 700 000 000 s is 14.11.2023 22:13 UTC; the dates are shown in local time, as the panes do.
const conflict = (id, taskId = 't1', extra = {}) => ({
  conflictId: id, taskId, path: `/home/u/${id}.txt`,
  source: { size: 2048, modified: 1700000000 }, target: { size: 512, modified: 1600000000 }, ...extra,
});
const task = (id, isFolder) => ({
  id, kind: 'download', connectionId: 'c1', localPath: '/home/u/x', remotePath: '/x', fileName: 'x',
  totalBytes: 0, transferredBytes: 0, state: 'running', speed: null, etaSecs: null, isFolder,
  filesTotal: 0, filesDone: 0, filesFailed: 0, filesSkipped: 0,
});
const dialog = (app) => app.$('[data-role="conflict-dialog"]');
const shownPath = (app) => app.$('[data-role="conflict-path"]')?.textContent ?? null;

const withConflicts = (tasks, handlers = {}) =>
  bootApp({ handlers: { list_tasks: () => tasks, resolve_conflict: () => null, ...handlers } });

test('the dialog shows the path and both sides as the panes format them; every choice sends its answer', async () => {
  for (const choice of ['overwrite', 'newer', 'resume', 'skip', 'rename', 'cancel']) {
    const app = await withConflicts([task('t1', false)]);
    const { formatSize, formatTime } = await app.page.load('format.js');
    app.bridge.emit('transfer-conflict', conflict('k1'));
    await app.settle();
    assert.equal(shownPath(app), '/home/u/k1.txt');
    const source = app.$('[data-role="conflict-source"]');
    const target = app.$('[data-role="conflict-target"]');
    assert.equal(source.querySelector('[data-role="size"]').textContent, formatSize(2048));
    assert.equal(source.querySelector('[data-role="modified"]').textContent, formatTime(1700000000));
    assert.equal(target.querySelector('[data-role="size"]').textContent, formatSize(512));
    assert.equal(target.querySelector('[data-role="modified"]').textContent, formatTime(1600000000));
    assert.equal(app.$('[data-role="apply-to-all"]'), null, 'a single file has nothing else to apply to');
    app.click(`[data-choice="${choice}"]`);
    await app.settle();
    assert.deepEqual(app.sent('resolve_conflict'), [{ conflictId: 'k1', choice, applyToAll: false }], choice);
    assert.equal(dialog(app), null, choice);
  }
});

test('Escape cancels; the dialog stays busy until the host has the answer', async () => {
  const answered = deferred();
  const app = await withConflicts([task('t1', false)], { resolve_conflict: () => answered.promise });
  app.bridge.emit('transfer-conflict', conflict('k1'));
  await app.settle();
  app.key(app.$('[data-choice="overwrite"]'), 'Escape');
  await app.settle();
  assert.deepEqual(app.sent('resolve_conflict'), [{ conflictId: 'k1', choice: 'cancel', applyToAll: false }]);
  assert.ok(dialog(app), 'shown while the answer is on its way');
  assert.equal(app.$('[data-choice="skip"]').disabled, true);
  app.click('[data-choice="skip"]');
  await app.settle();
  assert.equal(app.sent('resolve_conflict').length, 1, 'one answer per question');
  answered.resolve(null);
  await app.settle();
  assert.equal(dialog(app), null);
});

test('conflicts of several lanes come one after another; Apply to all settles the rest of the job', async () => {
  const app = await withConflicts([task('job', true), task('single', false)]);
  app.bridge.emit('transfer-conflict', conflict('a', 'job'));
  app.bridge.emit('transfer-conflict', conflict('b', 'single'));
  app.bridge.emit('transfer-conflict', conflict('c', 'job'));
  await app.settle();
  assert.equal(shownPath(app), '/home/u/a.txt', 'the oldest first');
  assert.ok(app.$('[data-role="apply-to-all"]'), 'a folder job offers Apply to all');
  app.$('[data-role="apply-to-all"]').checked = true;
  app.click('[data-choice="skip"]');
  await app.settle();
  assert.deepEqual(app.sent('resolve_conflict'), [{ conflictId: 'a', choice: 'skip', applyToAll: true }]);
  // The job's other question is decided by the host now; the other task's is next.
  assert.equal(shownPath(app), '/home/u/b.txt');
  assert.deepEqual(plain(app.state.transferConflicts).map((c) => c.conflictId), ['b']);
  app.click('[data-choice="rename"]');
  await app.settle();
  assert.equal(dialog(app), null);
});

test('a conflict that went away closes: its task stopped or was removed, or the host ended it', async () => {
  const app = await withConflicts([task('t1', false), task('t2', false), task('t3', false)]);
  app.bridge.emit('transfer-conflict', conflict('a', 't1'));
  app.bridge.emit('transfer-conflict', conflict('b', 't2'));
  app.bridge.emit('transfer-conflict', conflict('c', 't3'));
  await app.settle();
  assert.equal(shownPath(app), '/home/u/a.txt');
  app.bridge.emit('transfer-state-changed', { id: 't1', state: 'paused' });
  await app.settle();
  assert.equal(shownPath(app), '/home/u/b.txt');
  app.bridge.emit('transfer-removed', { id: 't2' });
  await app.settle();
  assert.equal(shownPath(app), '/home/u/c.txt');
  app.bridge.emit('transfer-state-changed', { id: 't3', state: 'running' });
  await app.settle();
  assert.equal(shownPath(app), '/home/u/c.txt', 'still running: still asked');
  app.bridge.emit('transfer-conflict-closed', { conflictId: 'c' });
  await app.settle();
  assert.equal(dialog(app), null);
  assert.deepEqual(app.sent('resolve_conflict'), [], 'nothing answered for questions that ended');
});

test('a single file left alone shows as skipped in the queue, not as complete', async () => {
  const app = await withConflicts([task('t1', false)]);
  app.bridge.emit('transfer-progress', { id: 't1', transferred_bytes: 0, speed: 0, eta_secs: null, files_skipped: 1 });
  app.bridge.emit('transfer-state-changed', { id: 't1', state: 'completed' });
  await app.settle();
  const got = plain(app.state.queueTasks[0]);
  assert.deepEqual([got.state, got.filesSkipped, got.isFolder], ['completed', 1, false]);

  const w = await workspace();
  w.state.showQueue = true;
  w.state.queueTasks = [{ ...got, kind: 'upload', totalBytes: 100 }, { ...got, id: 't2', filesSkipped: 0 }];
  w.mount();
  await settle();
  assert.deepEqual(w.$$('.queue-task-state', w.queue).map((el) => el.textContent), ['Skipped', 'Complete']);
  assert.equal(w.$$('.queue-task-files', w.queue).length, 0, 'still file rows');
});

test('Settings shows and stores the default choice', async () => {
  const app = await bootApp({ handlers: { get_pref: ({ key }) => (key === 'transfer_conflict' ? 'newer' : null), set_pref: () => null } });
  assert.equal(app.state.settings.transferConflict, 'newer');
  app.state.showSettingsDialog = true;
  app.store.notify();
  await app.settle();
  app.click('[data-section="transfers"]');
  await app.settle();
  const items = app.$$('.settings-seg-conflict .segmented-item');
  assert.deepEqual(items.map((b) => b.dataset.value), ['ask', 'overwrite', 'newer', 'resume', 'skip', 'rename']);
  assert.equal(app.$('.settings-seg-conflict .active').dataset.value, 'newer');
  app.click('.settings-seg-conflict [data-value="rename"]');
  await app.settle();
  assert.deepEqual(app.sent('set_pref').filter((a) => a.key === 'transfer_conflict'), [{ key: 'transfer_conflict', value: 'rename' }]);
  assert.equal(app.$('.settings-seg-conflict .active').dataset.value, 'rename');
});

test('rename and move onto an existing name ask first and repeat the request with the replace flag', async () => {
  let refuse = true;
  const exists = (args) => {
    if (!args.overwrite && refuse) throw { alreadyExists: 'taken already exists' };
    return null;
  };
  const app = await bootApp({ handlers: { local_rename: exists, local_move_into: exists, local_list: () => [] } });
  const fs = await app.page.load('fsActions.js');
  const drops = await app.page.load('dropActions.js');
  app.state.opTarget = 'local';
  app.state.local.path = '/home/u';
  app.state.local.entries = [{ name: 'a.txt', path: '/home/u/a.txt', kind: 'file', size: 1, modified: 1 }];
  const question = () => app.$('[data-role="replace-dialog"]');

  const kept = fs.doRename('a.txt', 'taken');
  await app.settle();
  assert.ok(question(), 'asked before anything is replaced');
  assert.match(question().textContent, /taken/);
  app.click('[data-answer="no"]');
  await kept;
  await app.settle();
  assert.equal(question(), null);
  assert.deepEqual(app.sent('local_rename'), [{ from: '/home/u/a.txt', to: '/home/u/taken' }], 'No keeps the entry');

  const replaced = fs.doRename('a.txt', 'taken');
  await app.settle();
  app.click('[data-answer="yes"]');
  await replaced;
  assert.deepEqual(app.sent('local_rename').slice(1), [
    { from: '/home/u/a.txt', to: '/home/u/taken' },
    { from: '/home/u/a.txt', to: '/home/u/taken', overwrite: true },
  ]);

  const moving = drops.handleDropOnLocal({ source: 'local', items: [{ path: '/home/u/a.txt', name: 'a.txt' }] }, '/home/u/d');
  await app.settle();
  app.key(question(), 'Escape');
  await moving;
  assert.deepEqual(app.sent('local_move_into'), [{ srcPath: '/home/u/a.txt', destDir: '/home/u/d' }], 'Escape keeps the entry');
  refuse = false;
  await drops.handleDropOnLocal({ source: 'local', items: [{ path: '/home/u/a.txt', name: 'a.txt' }] }, '/home/u/d');
  assert.equal(question(), null, 'a free name asks nothing');
});

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { workspace, plain, settle } from './workspace.js';

const MB = 1024 * 1024;
let nextId = 0;
function task(state, more = {}) {
  nextId += 1;
  return { id: `t${nextId}`, kind: 'upload', connectionId: 'c1', localPath: `/l/f${nextId}`, remotePath: `/f${nextId}`,
    fileName: `f${nextId}.bin`, totalBytes: 100, transferredBytes: 0, state, speed: null, etaSecs: null, ...more };
}

test('header counts: pending or all in the title, then total speed or done and failed', async () => {
  const w = await workspace();
  const { queueCounts } = w.mods.queuePanel;
  const cases = [
    [[task('running', { speed: 1.5 * MB }), task('running', { speed: 0.5 * MB }), task('completed')], { n: 2, speed: 2 * MB }],
    [[task('queued'), ...Array.from({ length: 4 }, () => task('completed'))], { n: 1, done: 4 }],
    [Array.from({ length: 4 }, () => task('completed')), { n: 4, done: 4 }],
    [[task('completed'), task('completed'), task('completed'), task({ failed: 'boom' }), task('cancelled')], { n: 5, done: 3, failed: 1 }],
    [[task('paused', { speed: 9 }), task({ retrying: 2 })], { n: 2, speed: 0 }],
  ];
  for (const [tasks, expected] of cases) {
    const got = plain(queueCounts(tasks));
    for (const [key, value] of Object.entries(expected)) assert.equal(got[key], value, `${key} of ${JSON.stringify(tasks.map((t) => t.state))}`);
  }

  w.state.queueTasks = cases[0][0];
  w.mount();
  assert.equal(w.$('.queue-header-title', w.queue).textContent, '2 transfers');
  assert.deepEqual(w.$$('.queue-header-right span', w.queue).map((s) => [s.className, s.textContent]),
    [['text-green mono', '2.0 MB/s'], ['text-dim queue-eta', '0:00 left']], 'the last 200 bytes go in no time');
  w.state.queueTasks = cases[3][0];
  w.notify();
  assert.deepEqual(w.$$('.queue-header-right span', w.queue).map((s) => [s.className, s.textContent]),
    [['text-dim', '3/5 done'], ['text-red queue-failed', '1 failed']]);
});

test('rows: icon, name, progress, percentage, badge and the buttons of each state', async () => {
  const w = await workspace();
  w.state.showQueue = true;
  w.state.queueTasks = [
    task('running', { transferredBytes: 50 }),
    task('running', { kind: 'download', speed: 2048, transferredBytes: 999 }),
    task('queued', { totalBytes: 0 }),
    task('paused', { transferredBytes: 33 }),
    task('completed', { totalBytes: 0, transferredBytes: 500 }),
    task({ failed: 'disk <full> "x"' }),
    task('cancelled'),
    task({ retrying: 1 }),
  ];
  w.mount();
  assert.ok(w.queue.classList.contains('expanded'));
  const rows = w.$$('.queue-task', w.queue).map((row) => ({
    icon: row.querySelector('.icon--important svg use, .icon--important svg') ? row.querySelector('.icon--important svg').getAttribute('width') : null,
    pct: row.querySelector('.queue-task-pct').textContent,
    width: row.querySelector('.progress-fill').style.width,
    fill: row.querySelector('.progress-fill').className,
    badge: [row.querySelector('.queue-task-state').className.replace('queue-task-state ', ''), row.querySelector('.queue-task-state').textContent],
    buttons: [...row.querySelectorAll('button')].map((b) => b.dataset.action),
    title: row.querySelector('.queue-task-name').getAttribute('title'),
  }));
  const expected = [
    ['50%', 'progress-fill running', ['text-accent', 'Uploading'], ['pause', 'cancel']],
    ['100%', 'progress-fill running', ['text-green', '2.0 KB/s'], ['pause', 'cancel']],
    ['0%', 'progress-fill queued', ['text-hint', 'Queued'], ['resume', 'cancel']],
    ['33%', 'progress-fill paused', ['text-yellow', 'Paused'], ['resume', 'cancel']],
    ['0%', 'progress-fill completed', ['text-green', 'Complete'], ['remove']],
    ['0%', 'progress-fill failed', ['text-red', 'Failed'], ['remove']],
    ['0%', 'progress-fill cancelled', ['text-hint', 'Cancelled'], ['remove']],
    ['0%', 'progress-fill retrying', ['text-hint', 'Retrying'], ['pause', 'cancel']],
  ];
  assert.deepEqual(rows.map((r) => [r.pct, r.fill, r.badge, r.buttons]), expected);
  assert.equal(rows[0].width, '50%');
  assert.equal(rows[5].title, 'disk <full> "x"', 'the failure message is the tooltip, as text');
  assert.equal(rows[0].title, null);
  assert.deepEqual(rows.map((r) => r.icon), Array(8).fill('15'));
});

test('a progress event updates the figures in place; a state change rebuilds; other fields do nothing', async () => {
  const w = await workspace();
  w.state.showQueue = true;
  w.state.queueTasks = Array.from({ length: 12 }, () => task('running'));
  w.mount();
  const list = () => w.$('.queue-list', w.queue);
  const first = list();
  const firstRow = w.$('.queue-task', w.queue);
  const t0 = w.state.queueTasks[0];

  t0.totalBytes = 200;
  w.notify();
  assert.equal(w.$('.queue-task-pct', w.queue).textContent, '0%', 'a total alone changes nothing shown');
  t0.etaSecs = 12;
  w.notify();
  assert.equal(w.$('.queue-task', w.queue), firstRow, 'a time left is written in place');
  assert.equal(w.$('.queue-task-eta', w.queue).textContent, '0:12 left');

  first.scrollTop = 120;
  t0.transferredBytes = 120;
  t0.speed = 5000;
  w.notify();
  assert.equal(list(), first, 'progress keeps the list');
  assert.equal(w.$('.queue-task', w.queue), firstRow);
  assert.equal(list().scrollTop, 120);
  assert.deepEqual([w.$('.queue-task-pct', w.queue).textContent, w.$('.progress-fill', w.queue).style.width,
    w.$('.queue-task-state', w.queue).textContent, w.$('.queue-task-state', w.queue).className],
  ['60%', '60%', '4.9 KB/s', 'queue-task-state text-green']);
  assert.equal(w.$('.queue-header-right', w.queue).textContent, '4.9 KB/s0:12 left', 'the longest time left of the running tasks');

  t0.state = 'completed';
  t0.speed = null;
  w.notify();
  assert.notEqual(w.$('.queue-task', w.queue), firstRow, 'a new state rebuilds the rows');
  assert.equal(list().scrollTop, 120, 'and the list keeps its place');
  assert.deepEqual(w.$$('button', w.$('.queue-task', w.queue)).map((b) => b.dataset.action), ['remove']);
  assert.equal(w.$('.queue-header-title', w.queue).textContent, '11 transfers');
});

test('buttons send their command; remove drops the row once the host agrees', async () => {
  const removed = [];
  const w = await workspace({ handlers: {
    pause_task: () => null,
    resume_task: () => null,
    cancel_task: () => { throw { notFound: 'task not found' }; },
    remove_task: ({ id }) => { removed.push(id); if (id === 'keep') throw { internal: 'busy' }; if (id === 'gone') throw { notFound: 'task not found' }; return null; },
  } });
  w.state.showQueue = true;
  w.state.queueTasks = [task('running'), task('paused'), { ...task('completed'), id: 'done' }, { ...task('failed'), id: 'keep' }, { ...task('cancelled'), id: 'gone' }, task('completed')];
  w.mount();
  const button = (i, action) => w.$$('.queue-task', w.queue)[i].querySelector(`[data-action="${action}"]`);
  w.click(button(0, 'pause'));
  w.click(button(1, 'resume'));
  w.click(button(0, 'cancel'));
  await settle();
  assert.deepEqual([w.sent('pause_task'), w.sent('resume_task'), w.sent('cancel_task')].map((calls) => calls.map((a) => a.id)),
    [['t' + (nextId - 5)], ['t' + (nextId - 4)], ['t' + (nextId - 5)]]);
  assert.equal(w.state.queueTasks.length, 6, 'pause, resume and cancel wait for the host events');

  w.click(button(2, 'remove'));
  await settle();
  w.click(w.$$('.queue-task', w.queue)[2].querySelector('[data-action="remove"]'));
  await settle();
  w.click(w.$$('.queue-task', w.queue)[3].querySelector('[data-action="remove"]'));
  await settle();
  assert.deepEqual(removed, ['done', 'keep', 'gone']);
  assert.deepEqual(plain(w.state.queueTasks.map((t) => t.id)).slice(2), ['keep', `t${nextId}`]);
  assert.equal(w.$$('.queue-task', w.queue).length, 4);
  assert.equal(w.state.showQueue, true, 'button clicks do not toggle the panel');
});

test('the header toggles the list; with no tasks the panel stays collapsed', async () => {
  const w = await workspace();
  w.mount();
  assert.equal(w.$('.queue-header-title', w.queue).textContent, '0 transfers');
  assert.equal(w.$('.queue-header-right', w.queue).textContent, '');
  w.click(w.$('.queue-header', w.queue));
  assert.equal(w.state.showQueue, true);
  assert.ok(!w.queue.classList.contains('expanded'));
  assert.equal(w.$('.queue-list', w.queue).textContent, 'No transfers yet');
  w.state.queueTasks.push(task('queued'));
  w.notify();
  assert.ok(w.queue.classList.contains('expanded'));
  w.click(w.$('.queue-header-title', w.queue));
  assert.equal(w.state.showQueue, false);
  assert.ok(!w.queue.classList.contains('expanded'));
});

test('the queue\'s time left: the longest of the running tasks, or the bytes left over the total speed', async () => {
  const w = await workspace();
  const { queueTimeLeft, taskTimeLeft } = w.mods.queuePanel;
  const cases = [
    [[], null],
    [[task('running', { speed: null, etaSecs: null })], null],
    [[task('running', { etaSecs: 30, speed: 10 }), task('running', { etaSecs: 90, speed: 10 })], 90],
    // 1000 bytes left of two running tasks at 10 B/s together, more than either's own time left.
    [[task('running', { totalBytes: 600, etaSecs: 20, speed: 5 }), task('running', { totalBytes: 600, transferredBytes: 200, etaSecs: 40, speed: 5 })], 100],
    // A queued task's bytes count as well; a paused one's do not.
    [[task('running', { totalBytes: 100, etaSecs: 10, speed: 10 }), task('queued', { totalBytes: 1000 }), task('paused', { totalBytes: 5000 })], 110],
    [[task('completed', { etaSecs: 5, speed: 9 })], null],
  ];
  for (const [tasks, want] of cases) assert.equal(queueTimeLeft(tasks), want, JSON.stringify(tasks.map((t) => [t.state, t.etaSecs])));
  assert.deepEqual([taskTimeLeft(task('running', { etaSecs: 75 })), taskTimeLeft(task('paused', { etaSecs: 75 })),
    taskTimeLeft(task('running', { etaSecs: null }))], ['1:15 left', '', '']);
});

test('a folder job is one row: files done of total, bytes, and the list of what did not go on demand', async () => {
  let problems = [{ path: 'a/link', reason: 'symbolic link (not followed)', skipped: true }];
  const w = await workspace({ handlers: { list_job_problems: () => problems } });
  w.mods.transferActions.followTransferEvents();
  w.state.showQueue = true;
  const job = task('running', { fileName: 'photos', isFolder: true, totalBytes: 0, filesTotal: 0, filesDone: 0, filesFailed: 0, filesSkipped: 0 });
  w.state.queueTasks = [job, task('running')];
  w.mount();
  const row = () => w.$('.queue-task', w.queue);
  assert.equal(w.$('.queue-task-files', row()).textContent, '0/0 files');
  assert.equal(w.$$('.queue-task-files', w.queue).length, 1, 'a file\'s row has no file counts');
  assert.equal(w.$('[data-action="problems"]', row()), null, 'nothing to list yet');

  // The job's report says its grown total and its files.
  w.bridge.emit('transfer-progress', { id: job.id, transferred_bytes: 1536, speed: 512, eta_secs: 1, total_bytes: 2048,
    files_total: 4, files_done: 2, files_failed: 0, files_skipped: 1 });
  await settle();
  assert.deepEqual([w.$('.queue-task-files', row()).textContent, w.$('.queue-task-bytes', row()).textContent,
    w.$('.queue-task-pct', row()).textContent], ['2/4 files · 1 skipped', '1.5 KB of 2.0 KB', '75%']);

  w.click(w.$('[data-action="problems"]', row()));
  await settle();
  assert.deepEqual(w.sent('list_job_problems'), [{ id: job.id }]);
  assert.deepEqual(w.$$('.queue-problem', w.queue).map((li) => [...li.children].map((c) => c.textContent)),
    [['Skipped', 'a/link', 'symbolic link (not followed)']]);
  assert.equal(w.$('[data-action="problems"]', row()).getAttribute('aria-expanded'), 'true');

  // A new failure while the list is open is asked for again.
  problems = [...problems, { path: 'b.bin', reason: 'permission denied', skipped: false }];
  w.bridge.emit('transfer-progress', { id: job.id, transferred_bytes: 2048, speed: 0, eta_secs: null, total_bytes: 2048,
    files_total: 4, files_done: 3, files_failed: 1, files_skipped: 1 });
  await settle();
  assert.equal(w.sent('list_job_problems').length, 2);
  assert.deepEqual(w.$$('.queue-problem-kind', w.queue).map((el) => [el.textContent, el.className.includes('text-red')]),
    [['Skipped', false], ['Failed', true]]);
  assert.equal(w.$('.queue-task-files', row()).textContent, '3/4 files · 1 failed · 1 skipped');

  w.click(w.$('[data-action="problems"]', row()));
  await settle();
  assert.equal(w.$('.queue-problems', w.queue), null);
});

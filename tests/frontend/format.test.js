import { test } from 'node:test';
import assert from 'node:assert/strict';

process.env.TZ = 'UTC';
const { formatSize, formatTime, formatDuration, taskStateKind, taskStateDetail, progressPct } =
  await import('../../frontend/js/format.js');

test('formatSize picks the unit by powers of 1024', () => {
  const cases = [
    [null, ''],
    [undefined, ''],
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [1048575, '1024.0 KB'],
    [1048576, '1.0 MB'],
    [1073741823, '1024.0 MB'],
    [1073741824, '1.00 GB'],
    [5 * 1024 ** 4, '5120.00 GB'],
  ];
  for (const [bytes, want] of cases) assert.equal(formatSize(bytes), want, `formatSize(${bytes})`);
});

test('formatTime writes DD.MM.YYYY HH:MM in local time, empty for no valid date', () => {
  const cases = [
    [0, '01.01.1970 00:00'],
    [1699020300, '03.11.2023 14:05'],
    [1709164799, '28.02.2024 23:59'],
    [null, ''],
    [undefined, ''],
    [NaN, ''],
    ['not a time', ''],
    [1e20, ''],
  ];
  for (const [secs, want] of cases) assert.equal(formatTime(secs), want, `formatTime(${secs})`);
});

test('task states read in both their text and object forms', () => {
  const cases = [
    // state, kind, detail
    ['running', 'running', null],
    ['completed', 'completed', null],
    [{ failed: 'x' }, 'failed', 'x'],
    [{ retrying: 2 }, 'retrying', 2],
    [undefined, 'queued', null],
    [null, 'queued', null],
    [{}, 'queued', null],
    [42, 'queued', null],
  ];
  for (const [state, kind, detail] of cases) {
    assert.equal(taskStateKind(state), kind, `kind of ${JSON.stringify(state)}`);
    assert.equal(taskStateDetail(state), detail, `detail of ${JSON.stringify(state)}`);
  }
});

test('progressPct is a capped fraction of the total', () => {
  const cases = [
    [{ totalBytes: 0, transferredBytes: 10 }, 0],
    [{ totalBytes: null, transferredBytes: 10 }, 0],
    [{ transferredBytes: 10 }, 0],
    [{ totalBytes: 200, transferredBytes: 50 }, 25],
    [{ totalBytes: 4, transferredBytes: 1 }, 25],
    [{ totalBytes: 100, transferredBytes: 250 }, 100],
    [{ totalBytes: 100 }, 0],
  ];
  for (const [task, want] of cases) assert.equal(progressPct(task), want, JSON.stringify(task));
});

test('formatDuration writes a time left as a clock, the same in every language', () => {
  const cases = [[null, ''], [undefined, ''], [-1, ''], [Number.NaN, ''], [Infinity, ''], [0, '0:00'], [42, '0:42'],
    [59.6, '1:00'], [725, '12:05'], [3600, '1:00:00'], [3723, '1:02:03'], [360000, '100:00:00']];
  for (const [secs, want] of cases) assert.equal(formatDuration(secs), want, `formatDuration(${secs})`);
});

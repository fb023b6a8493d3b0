// The file table's keyboard model and column arithmetic, as plain functions.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  movedFocus, keyAction, findByTyping, shownColumns, OPTIONAL_COLUMNS, NAME_SHARE,
} from '../../frontend/js/tableKeys.js';

const NAMES = ['..', 'docs', 'src', 'a.txt', 'b.txt', 'c.txt', 'd.txt'];

test('movement keys move the focus row within the table', () => {
  const cases = [
    // count, focus, key, page, expected
    [7, -1, 'ArrowDown', 3, 0],
    [7, -1, 'ArrowUp', 3, 0],
    [7, 0, 'ArrowUp', 3, 0],
    [7, 6, 'ArrowDown', 3, 6],
    [7, 2, 'ArrowDown', 3, 3],
    [7, 4, 'Home', 3, 0],
    [7, 1, 'End', 3, 6],
    [7, 1, 'PageDown', 3, 4],
    [7, 5, 'PageDown', 3, 6],
    [7, 5, 'PageUp', 3, 2],
    [7, 1, 'PageUp', 3, 0],
    [7, 2, 'PageDown', 0, 3],
    [0, -1, 'ArrowDown', 3, -1],
    [7, 9, 'ArrowUp', 3, 5],
    [7, 2, 'x', 3, null],
  ];
  for (const [count, focus, key, page, want] of cases) {
    assert.equal(movedFocus(count, focus, key, page), want, `${key} from ${focus} of ${count}`);
  }
});

test('plain movement selects the focus row alone; ".." selects nothing', () => {
  const table = { names: NAMES, focus: 3, selected: ['a.txt', 'c.txt'], anchor: 'a.txt' };
  assert.deepEqual(keyAction(table, { key: 'ArrowDown' }, 3), { focus: 4, selected: ['b.txt'], anchor: 'b.txt' });
  assert.deepEqual(keyAction(table, { key: 'Home' }, 3), { focus: 0, selected: [], anchor: null });
});

test('Shift extends from the anchor, or from the old focus row when there is none', () => {
  const cases = [
    [{ focus: 3, selected: ['a.txt'], anchor: 'a.txt' }, 'ArrowDown', { focus: 4, selected: ['a.txt', 'b.txt'], anchor: 'a.txt' }],
    [{ focus: 4, selected: ['a.txt', 'b.txt'], anchor: 'a.txt' }, 'End', { focus: 6, selected: ['a.txt', 'b.txt', 'c.txt', 'd.txt'], anchor: 'a.txt' }],
    [{ focus: 4, selected: ['a.txt', 'b.txt'], anchor: 'a.txt' }, 'ArrowUp', { focus: 3, selected: ['a.txt'], anchor: 'a.txt' }],
    [{ focus: 3, selected: ['a.txt'], anchor: 'a.txt' }, 'Home', { focus: 0, selected: ['docs', 'src', 'a.txt'], anchor: 'a.txt' }],
    [{ focus: 5, selected: [], anchor: null }, 'ArrowUp', { focus: 4, selected: ['b.txt', 'c.txt'], anchor: 'c.txt' }],
    [{ focus: 1, selected: [], anchor: 'gone' }, 'ArrowDown', { focus: 2, selected: ['docs', 'src'], anchor: 'docs' }],
    [{ focus: 0, selected: [], anchor: null }, 'ArrowDown', { focus: 1, selected: ['docs'], anchor: null }],
  ];
  for (const [table, key, want] of cases) {
    assert.deepEqual(keyAction({ names: NAMES, ...table }, { key, shift: true }, 3), want, `${key} ${JSON.stringify(table)}`);
  }
});

test('Ctrl moves the focus only, Ctrl+Space toggles it into or out of the selection, Enter opens', () => {
  const table = { names: NAMES, focus: 3, selected: ['a.txt'], anchor: 'a.txt' };
  const moved = keyAction(table, { key: 'ArrowDown', ctrl: true }, 3);
  assert.deepEqual(moved, { focus: 4 });
  const added = keyAction({ ...table, focus: 5 }, { key: ' ', ctrl: true }, 3);
  assert.deepEqual(added, { focus: 5, selected: ['a.txt', 'c.txt'], anchor: 'c.txt' });
  const removed = keyAction({ ...table, selected: added.selected }, { key: ' ', ctrl: true }, 3);
  assert.deepEqual(removed, { focus: 3, selected: ['c.txt'], anchor: 'a.txt' });
  assert.deepEqual(keyAction({ ...table, focus: 0 }, { key: ' ', ctrl: true }, 3), { focus: 0 }, '".." is never selected');
  assert.deepEqual(keyAction({ ...table, focus: 6 }, { key: ' ' }, 3), { focus: 6, selected: ['d.txt'], anchor: 'd.txt' });
  assert.deepEqual(keyAction({ ...table, focus: 0 }, { key: 'Enter' }, 3), { focus: 0, open: '..' });
  assert.equal(keyAction({ ...table, focus: -1 }, { key: 'Enter' }, 3), null);
  assert.equal(keyAction(table, { key: 'F2' }, 3), null, 'other keys are not the table\'s');
});

test('typing finds the next name with that beginning; one letter again steps on; ".." is skipped', () => {
  const names = ['..', 'Alpha', 'beta', 'Bravo', 'charlie', 'b.txt'];
  const cases = [
    // focus, typed, expected
    [-1, 'b', 2],
    [2, 'b', 3],
    [3, 'b', 5],
    [5, 'b', 2],
    [2, 'bb', 3],
    [2, 'br', 3],
    [3, 'bra', 3],
    [0, 'BRAVO', 3],
    [4, 'a', 1],
    [1, '.', -1],
    [1, 'z', -1],
    [1, '', -1],
  ];
  for (const [focus, typed, want] of cases) assert.equal(findByTyping(names, focus, typed), want, `${typed} from ${focus}`);
});

test('columns give way so that Name keeps its share: Type first, then Modified, Size stays', () => {
  const all = Object.values(OPTIONAL_COLUMNS).reduce((a, b) => a + b, 0);
  const noKind = all - OPTIONAL_COLUMNS.kind;
  const cases = [
    [1200, ['modified', 'kind', 'size']],
    [Math.ceil(all / (1 - NAME_SHARE)), ['modified', 'kind', 'size']],
    [Math.ceil(all / (1 - NAME_SHARE)) - 1, ['modified', 'size']],
    [Math.ceil(noKind / (1 - NAME_SHARE)), ['modified', 'size']],
    [Math.ceil(noKind / (1 - NAME_SHARE)) - 1, ['size']],
    [100, ['size']],
  ];
  for (const [width, want] of cases) {
    const shown = shownColumns(width);
    assert.deepEqual(shown, want, `at ${width}px`);
    const rest = width - shown.reduce((sum, col) => sum + OPTIONAL_COLUMNS[col], 0);
    if (shown.length > 1) assert.ok(rest >= NAME_SHARE * width, `Name keeps ${rest} of ${width}`);
  }
});

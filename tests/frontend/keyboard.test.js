// The panes from the keyboard in a jsdom page: the file table as an ARIA grid with a focus row,
// selection by Shift and Ctrl+Space, Enter, type-to-find, and the path bar as a text field.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { workspace, entry, plain, settle } from './workspace.js';

const HOME = '/home/u';
const LISTING = [entry('docs', 'dir'), entry('src', 'dir'), entry('alpha.txt'), entry('beta.txt'), entry('bravo.txt'), entry('charlie.txt')];

async function localWorkspace(handlers = {}) {
  const w = await workspace({ handlers: { local_list: ({ path }) => (path === HOME ? LISTING : []), ...handlers } });
  w.state.local.path = HOME;
  w.state.local.entries = [{ name: '..', path: '/home', kind: 'dir', size: null, modified: null, permissions: null }, ...LISTING];
  w.mount();
  const grid = w.$('[data-pane="local"] [role="grid"]');
  grid.focus();
  return { ...w, grid };
}

const press = (w, key, init = {}) => w.key(key, init, w.grid);
const focusRow = (w) => w.document.getElementById(w.grid.getAttribute('aria-activedescendant'));
const focusName = (w) => focusRow(w)?.querySelector('.file-row-name-text').textContent;

test('the table is an ARIA grid whose virtual rows say where they stand', async () => {
  const w = await localWorkspace();
  assert.deepEqual([w.grid.getAttribute('aria-rowcount'), w.grid.getAttribute('aria-multiselectable'), w.grid.tabIndex, w.grid.getAttribute('aria-label')],
    ['8', 'true', 0, 'Local files']);
  const rows = w.$$('[role="row"]', w.grid);
  assert.deepEqual(plain(rows.slice(0, 3).map((r) => [r.getAttribute('aria-rowindex'), r.querySelectorAll('[role="gridcell"], [role="columnheader"]').length])),
    [['1', 4], ['2', 4], ['3', 4]]);
  assert.equal(w.$('[role="columnheader"][aria-sort="ascending"] .sort-header', w.grid).dataset.col, 'name');
  assert.equal(focusName(w), '..', 'focusing the table puts its focus row on the first row');
  assert.equal(w.state.activePane, 'local');
});

test('arrows, Home, End and Shift move and extend; Ctrl moves only and Ctrl+Space toggles', async () => {
  const w = await localWorkspace();
  const selected = () => plain(w.state.local.selected);
  press(w, 'ArrowDown');
  press(w, 'ArrowDown');
  assert.deepEqual([focusName(w), selected()], ['src', ['src']]);
  assert.equal(focusRow(w).getAttribute('aria-selected'), 'true');
  assert.ok(focusRow(w).classList.contains('focused'));
  press(w, 'ArrowDown', { shiftKey: true });
  press(w, 'ArrowDown', { shiftKey: true });
  assert.deepEqual([focusName(w), selected()], ['beta.txt', ['src', 'alpha.txt', 'beta.txt']]);
  press(w, 'ArrowDown', { ctrlKey: true });
  press(w, 'ArrowDown', { ctrlKey: true });
  assert.deepEqual([focusName(w), selected()], ['charlie.txt', ['src', 'alpha.txt', 'beta.txt']], 'Ctrl moves the focus only');
  press(w, ' ', { ctrlKey: true });
  assert.deepEqual(selected(), ['src', 'alpha.txt', 'beta.txt', 'charlie.txt']);
  press(w, 'ArrowUp', { ctrlKey: true });
  press(w, 'ArrowUp', { ctrlKey: true });
  press(w, ' ', { ctrlKey: true });
  assert.deepEqual(selected(), ['src', 'alpha.txt', 'charlie.txt']);
  press(w, 'End');
  assert.deepEqual([focusName(w), selected()], ['charlie.txt', ['charlie.txt']]);
  press(w, 'Home', { shiftKey: true });
  assert.deepEqual(selected(), ['docs', 'src', 'alpha.txt', 'beta.txt', 'bravo.txt', 'charlie.txt'], '".." is never selected');
});

test('typing jumps to the next matching name; keys the table does not take reach the shortcuts', async () => {
  const w = await localWorkspace();
  const event = press(w, 'b');
  assert.equal(event.defaultPrevented, true);
  assert.equal(focusName(w), 'beta.txt');
  press(w, 'b');
  assert.equal(focusName(w), 'bravo.txt', 'the same letter again steps on');
  assert.deepEqual(plain(w.state.local.selected), ['bravo.txt']);
  await new Promise((r) => setTimeout(r, 1050));
  press(w, 'c');
  press(w, 'h');
  assert.equal(focusName(w), 'charlie.txt');
  assert.equal(press(w, 'F2').defaultPrevented, false, 'F2 is left to the workspace shortcuts');
  assert.equal(press(w, 'Delete').defaultPrevented, false);
});

test('Enter opens the focus row; coming back up puts the focus row on the folder left', async () => {
  const w = await localWorkspace({ local_list: ({ path }) => (path === HOME ? LISTING : [entry('inner.md', 'file', { dir: `${HOME}/src` })]) });
  press(w, 'ArrowDown');
  press(w, 'ArrowDown');
  press(w, 'Enter');
  await settle();
  assert.equal(w.state.local.path, `${HOME}/src`);
  assert.equal(focusName(w), '..', 'a new folder starts on its first row');
  press(w, 'Enter');
  await settle();
  assert.equal(w.state.local.path, HOME);
  assert.equal(focusName(w), 'src', 'back up, the focus row is on the folder just left');
  assert.deepEqual(w.sent('local_list').map((a) => a.path), [`${HOME}/src`, HOME]);
});

test('the path bar edits on a click beside the segments: a wrong path says why and stays, Escape restores', async () => {
  const w = await localWorkspace({
    local_list: ({ path }) => {
      if (path === '/etc') return [entry('hosts', 'file', { dir: '/etc' })];
      if (path === HOME) return LISTING;
      throw { io: 'No such file or directory (os error 2)' };
    },
  });
  const pane = w.$('[data-pane="local"]');
  const input = w.$('[data-role="path-input"]', pane);
  const error = w.$('[data-role="path-error"]', pane);
  w.click(w.$('.breadcrumbs', pane));
  assert.deepEqual([input.classList.contains('is-hidden'), input.value, w.document.activeElement === input], [false, HOME, true]);

  input.value = '/nowhere';
  w.key('Enter', {}, input);
  await settle();
  assert.equal(error.textContent, 'Cannot open this folder: No such file or directory (os error 2)');
  assert.equal(error.getAttribute('role'), 'alert');
  assert.deepEqual([input.value, input.getAttribute('aria-invalid'), w.state.local.path], ['/nowhere', 'true', HOME]);

  w.key('Escape', {}, input);
  assert.deepEqual([input.classList.contains('is-hidden'), error.classList.contains('is-hidden'), w.document.activeElement === w.grid],
    [true, true, true]);

  w.click(w.$('.breadcrumbs', pane));
  input.value = '../../etc';
  w.key('Enter', {}, input);
  await settle();
  assert.equal(w.state.local.path, '/etc', 'relative to the folder shown');
  assert.deepEqual(w.rowNames(pane), ['..', 'hosts']);
  assert.equal(input.classList.contains('is-hidden'), true);
  assert.equal(w.$('.breadcrumb-seg.current', pane).textContent, 'etc');
});

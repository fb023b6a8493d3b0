import { test } from 'node:test';
import assert from 'node:assert/strict';
import { workspace, entry, plain, settle } from './workspace.js';

const names = (list) => plain(list.map((e) => e.name));

test('sorting: ".." first, folders on top in both directions, equal entries keep the host order', async () => {
  const { mods } = await workspace();
  const { sortEntries } = mods.fileTable;
  const up = entry('..', 'dir', { size: null, modified: null });
  const listing = [
    entry('b.txt', 'file', { size: 300, modified: 30 }),
    entry('A.txt', 'file', { size: null, modified: null }),
    entry('docs', 'dir', { modified: 10 }),
    up,
    entry('same-1', 'file', { size: 50, modified: 20 }),
    entry('link', 'symlink', { size: 60, modified: 5 }),
    entry('same-2', 'file', { size: 50, modified: 20 }),
    entry('Apps', 'dir', { modified: 40 }),
  ];
  const cases = [
    [{ col: 'name', dir: 'asc' }, ['..', 'Apps', 'docs', 'A.txt', 'b.txt', 'link', 'same-1', 'same-2']],
    [{ col: 'name', dir: 'desc' }, ['..', 'docs', 'Apps', 'same-2', 'same-1', 'link', 'b.txt', 'A.txt']],
    // null size counts as 0; same-1 and same-2 tie and keep their order in both directions.
    [{ col: 'size', dir: 'asc' }, ['..', 'docs', 'Apps', 'A.txt', 'same-1', 'same-2', 'link', 'b.txt']],
    [{ col: 'size', dir: 'desc' }, ['..', 'docs', 'Apps', 'b.txt', 'link', 'same-1', 'same-2', 'A.txt']],
    [{ col: 'modified', dir: 'asc' }, ['..', 'docs', 'Apps', 'A.txt', 'link', 'same-1', 'same-2', 'b.txt']],
    [{ col: 'kind', dir: 'asc' }, ['..', 'docs', 'Apps', 'b.txt', 'A.txt', 'same-1', 'same-2', 'link']],
    [{ col: 'kind', dir: 'desc' }, ['..', 'docs', 'Apps', 'link', 'b.txt', 'A.txt', 'same-1', 'same-2']],
  ];
  for (const [sort, expected] of cases) {
    assert.deepEqual(names(sortEntries(listing, sort)), expected, JSON.stringify(sort));
  }
  assert.deepEqual(names(listing).slice(0, 3), ['b.txt', 'A.txt', 'docs'], 'the listing itself is not reordered');
});

test('selection: plain, Shift and Ctrl/Cmd clicks follow the table order', async () => {
  const { mods } = await workspace();
  const { selectionAfterClick } = mods.fileTable;
  const selectable = ['A', 'B', 'C', 'D', 'E'];
  let sel = { selected: [], anchor: null };
  const click = (name, mods_ = {}) => { sel = plain(selectionAfterClick(selectable, sel.selected, sel.anchor, name, mods_)); return sel; };

  assert.deepEqual(click('B'), { selected: ['B'], anchor: 'B' });
  assert.deepEqual(click('E', { shift: true }), { selected: ['B', 'C', 'D', 'E'], anchor: 'B' });
  assert.deepEqual(click('C', { ctrl: true }), { selected: ['B', 'D', 'E'], anchor: 'C' });
  assert.deepEqual(click('A', { shift: true }), { selected: ['A', 'B', 'C'], anchor: 'C' });
  assert.deepEqual(click('E', { ctrl: true }), { selected: ['A', 'B', 'C', 'E'], anchor: 'E' }, 'Ctrl adds in table order');
  assert.deepEqual(click('D', { shift: true, ctrl: true }), { selected: ['D', 'E'], anchor: 'E' }, 'Shift wins over Ctrl');
  assert.deepEqual(click('..'), { selected: [], anchor: null });
  assert.deepEqual(click('C', { shift: true }), { selected: ['C'], anchor: 'C' }, 'Shift without an anchor');
  sel = { selected: ['gone'], anchor: 'gone' };
  assert.deepEqual(click('B', { shift: true }), { selected: ['B'], anchor: 'B' }, 'an anchor that is not listed');
});

async function tableIn(w, options) {
  const container = w.document.createElement('div');
  w.document.body.append(container);
  const calls = { sort: [], select: [], open: [], menu: [] };
  const opts = {
    entries: [],
    selected: [],
    anchor: null,
    sort: { col: 'name', dir: 'asc' },
    onSort: (next) => calls.sort.push(plain(next)),
    onSelect: (sel, anchor) => calls.select.push([plain(sel), anchor]),
    onOpen: (name) => calls.open.push(name),
    contextMenuItems: (clicked, selected) => { calls.menu.push([clicked.name, names(selected)]); return [{ label: 'X', action() {} }]; },
    ...options,
  };
  w.mods.fileTable.renderFileTable(container, opts);
  const body = container.querySelector('.file-table-body');
  return { container, body, calls, opts, render: (more) => w.mods.fileTable.renderFileTable(container, Object.assign(opts, more)) };
}

test('header: the active column shows its direction; clicks toggle or start ascending', async () => {
  const w = await workspace();
  const t = await tableIn(w, { sort: { col: 'size', dir: 'asc' } });
  const headers = () => w.$$('.sort-header', t.container).map((b) => [b.dataset.col, b.textContent, b.classList.contains('active')]);
  assert.deepEqual(headers(), [['name', 'Name', false], ['modified', 'Modified', false], ['kind', 'Type', false], ['size', 'Size ↑', true]]);
  w.click(w.$('[data-col="size"]', t.container));
  t.render({ sort: { col: 'size', dir: 'desc' } });
  assert.equal(w.$('[data-col="size"]', t.container).textContent, 'Size ↓');
  w.click(w.$('[data-col="size"]', t.container));
  w.click(w.$('[data-col="name"]', t.container));
  assert.deepEqual(t.calls.sort, [{ col: 'size', dir: 'desc' }, { col: 'size', dir: 'asc' }, { col: 'name', dir: 'asc' }]);
});

test('rows: only the visible ones plus ten each side exist, and scrolling shows the right names', async () => {
  const w = await workspace();
  const many = Array.from({ length: 10000 }, (_, i) => entry(`f${String(i).padStart(5, '0')}.txt`));
  const container = w.document.createElement('div');
  w.document.body.append(container);
  const { renderFileTable } = w.mods.fileTable;
  renderFileTable(container, { entries: many, selected: [], anchor: null, sort: { col: 'name', dir: 'asc' } });
  const body = container.querySelector('.file-table-body');
  Object.defineProperty(body, 'clientHeight', { value: 640 });
  // 640 px show 20 rows; the first draw happened before the height was known.
  const scrollTo = async (top) => {
    body.scrollTop = top;
    body.dispatchEvent(new w.window.Event('scroll'));
    await new Promise((r) => w.window.requestAnimationFrame(r));
  };
  await scrollTo(0);
  assert.equal(w.$$('.file-row', container).length, 30);
  assert.equal(container.querySelector('.file-table-spacer').style.height, `${10000 * 32}px`);

  await scrollTo(5000 * 32);
  const rows = w.$$('.file-row', container).sort((a, b) => a.dataset.index - b.dataset.index);
  assert.equal(rows.length, 40);
  assert.equal(rows[0].dataset.index, '4990');
  assert.equal(rows[0].style.top, `${4990 * 32}px`);
  assert.equal(w.rowNames(container)[10], 'f05000.txt');

  await scrollTo(10000 * 32 - 640);
  assert.deepEqual(w.rowNames(container).slice(-2), ['f09998.txt', 'f09999.txt']);
  assert.equal(w.$$('.file-row', container).length, 30);
});

test('a new listing redraws the rows even when count and the sampled names are unchanged', async () => {
  const w = await workspace();
  const first = ['a', 'b', 'c', 'd', 'e'].map((n) => entry(n));
  const t = await tableIn(w, { entries: first, path: '/home/u' });
  const second = first.map((e) => (e.name === 'b' ? { ...e, size: 4096 } : e));
  second[3] = entry('d2');
  t.render({ entries: second });
  assert.deepEqual(w.rowNames(t.container), ['a', 'b', 'c', 'd2', 'e']);
  assert.equal(w.row('b', t.container).querySelector('.file-row-size').textContent, '4.0 KB');
});

test('a refresh of the same folder keeps the scroll place; another folder or sort goes to the top', async () => {
  const w = await workspace();
  const listing = (tag) => Array.from({ length: 500 }, (_, i) => entry(`${tag}${String(i).padStart(3, '0')}`));
  const t = await tableIn(w, { entries: listing('a'), path: '/x' });
  t.body.scrollTop = 3200;
  t.render({ entries: listing('a') });
  assert.equal(t.body.scrollTop, 3200, 'same folder, new listing');
  t.render({ sort: { col: 'name', dir: 'desc' } });
  assert.equal(t.body.scrollTop, 0, 'sort changed');
  t.body.scrollTop = 3200;
  t.render({ entries: listing('b'), path: '/y' });
  assert.equal(t.body.scrollTop, 0, 'another folder');
});

test('clicks select through the pane, double-click opens, ".." clears', async () => {
  const w = await workspace();
  const listing = [entry('..', 'dir'), entry('one'), entry('two'), entry('three')];
  const t = await tableIn(w, { entries: listing });
  w.click(w.row('two', t.container));
  w.click(w.row('..', t.container));
  w.click(w.row('one', t.container), { metaKey: true });
  w.dblclick(w.row('..', t.container));
  w.dblclick(w.row('three', t.container));
  assert.deepEqual(t.calls.select, [[['two'], 'two'], [[], null], [['one'], 'one']]);
  assert.deepEqual(t.calls.open, ['..', 'three']);

  t.render({ selected: ['one', 'three'] });
  const selectedRows = () => w.$$('.file-row.selected', t.container).map((r) => r.querySelector('.file-row-name-text').textContent);
  assert.deepEqual(selectedRows(), ['one', 'three']);
  const before = w.row('two', t.container);
  t.render({ selected: ['two'] });
  assert.deepEqual(selectedRows(), ['two']);
  assert.equal(w.row('two', t.container), before, 'a selection change keeps the row elements');
});

test('right-click: an unselected row becomes the selection, a selected one keeps all of it', async () => {
  const w = await workspace();
  const listing = ['a', 'b', 'c', 'd'].map((n) => entry(n));
  const t = await tableIn(w, { entries: listing, selected: ['c', 'a', 'b'] });
  const prevented = w.contextmenu(w.row('d', t.container)).defaultPrevented;
  assert.equal(prevented, true);
  assert.deepEqual(t.calls.select, [[['d'], 'd']]);
  assert.deepEqual(t.calls.menu, [['d', ['d']]]);
  assert.ok(w.$('.context-menu'), 'the menu opened');

  w.contextmenu(w.row('b', t.container));
  assert.deepEqual(t.calls.menu[1], ['b', ['a', 'b', 'c']], 'selected entries in table order');
  assert.equal(t.calls.select.length, 1);

  const up = await tableIn(w, { entries: [entry('..', 'dir'), entry('x')] });
  assert.equal(w.contextmenu(w.row('..', up.container)).defaultPrevented, false, '".." has no menu');
  assert.equal(up.calls.menu.length, 0);
});

test('names and times from the disk are shown as text, never as markup', async () => {
  const w = await workspace();
  const hostile = entry('<img src=x onerror="alert(1)">"q.txt');
  const t = await tableIn(w, { entries: [hostile] });
  assert.equal(w.$('img', t.container), null);
  assert.equal(w.rowNames(t.container)[0], hostile.name);
});

test('breadcrumbs: root button, clickable folders with separators, the last one current', async () => {
  const w = await workspace();
  const { renderBreadcrumbs } = w.mods.breadcrumbs;
  const container = w.document.createElement('div');
  const visited = [];
  const describe = () => [...container.children].map((el) =>
    `${el.tagName === 'BUTTON' ? 'btn' : 'span'}:${el.textContent}${el.classList.contains('current') ? '*' : ''}`);

  renderBreadcrumbs(container, '/home/user/docs', (p) => visited.push(p));
  assert.deepEqual(describe(), ['btn:/', 'btn:home', 'span:/', 'btn:user', 'span:/', 'span:docs*']);
  for (const button of container.querySelectorAll('button')) w.click(button);
  assert.deepEqual(visited, ['/', '/home', '/home/user']);

  renderBreadcrumbs(container, '/', () => {});
  assert.deepEqual(describe(), ['btn:/']);
  renderBreadcrumbs(container, '//srv///www/', () => {});
  assert.deepEqual(describe(), ['btn:/', 'btn:srv', 'span:/', 'span:www*']);
  renderBreadcrumbs(container, '/a/<b>', () => {});
  assert.equal(container.querySelector('b'), null);
  await settle();
});

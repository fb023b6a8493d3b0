import { test } from 'node:test';
import assert from 'node:assert/strict';
import { workspace, tab, entry, plain, settle } from './workspace.js';

const ANSWERS = { disconnect: () => null, local_list: () => [], remote_list: () => [] };

// The layout as "L" (Local) and tab ids, for short assertions.
const shape = (state) => plain(state.layout.panes.map((pane) => pane.tabId ?? 'L'));

async function withTabs(ids, layout) {
  const w = await workspace({ handlers: ANSWERS });
  for (const id of ids) w.state.tabs.push(tab(id));
  w.state.layout.panes = layout.map((t, i) => ({ id: `pane-${i}`, tabId: t === 'L' ? null : t, flex: 1 }));
  return w;
}

test('tab drops by zone insert, move or replace panes', async () => {
  const cases = [
    // [layout before, dropped tab, target index, zone, layout after]
    [['L'], 'A', 0, 'right', ['L', 'A']],
    [['L'], 'A', 0, 'left', ['A', 'L']],
    [['L'], 'A', 0, 'top', ['L', 'A']],
    [['L'], 'A', 0, 'bottom', ['L', 'A']],
    [['L', 'B'], 'A', 1, 'center', ['L', 'A']],
    [['A', 'B', 'C'], 'A', 2, 'left', ['B', 'A', 'C']],
    [['A', 'B', 'C'], 'A', 2, 'right', ['B', 'C', 'A']],
    [['A', 'B', 'C'], 'C', 0, 'left', ['C', 'A', 'B']],
    [['L', 'A'], 'L', 1, 'center', ['L', 'A']],
    [['A', 'B'], 'L', 1, 'center', ['A', 'L']],
  ];
  for (const [before, dropped, index, zone, after] of cases) {
    const w = await withTabs(['A', 'B', 'C'], before);
    w.mods.layoutActions.dropTabOnPane(dropped === 'L' ? null : dropped, index, zone);
    assert.deepEqual(shape(w.state), after, `${before} + ${dropped} on ${index}/${zone}`);
    const ids = w.state.layout.panes.map((p) => p.id);
    assert.equal(new Set(ids).size, ids.length, 'pane ids stay unique');
  }
});

test('a moved pane starts again with flex 1; closing the last pane leaves one Local pane', async () => {
  const w = await withTabs(['A', 'B'], ['A', 'B']);
  w.state.layout.panes[0].flex = 0.3;
  w.state.layout.panes[1].flex = 0.7;
  w.mods.layoutActions.dropTabOnPane('A', 1, 'right');
  assert.deepEqual(plain(w.state.layout.panes.map((p) => [p.tabId, p.flex])), [['B', 0.7], ['A', 1]]);
  assert.match(w.state.layout.panes[1].id, /^pane-\d+$/);

  for (const pane of [...w.state.layout.panes]) w.mods.layoutActions.closePane(pane.id);
  assert.deepEqual(shape(w.state), ['L']);
  assert.equal(w.state.layout.panes[0].flex, 1);
});

test('resizing moves the share between the two neighbours, clamped to 0.1 and 0.9', async () => {
  const w = await workspace();
  const { resizedFlex } = w.mods.paneLayout;
  const round = (list) => list && list.map((v) => Math.round(v * 1000) / 1000);
  const cases = [
    [[0.5, 0.5], 0, 0.6, [0.9, 0.1]],
    [[0.5, 0.5], 0, 0.1, [0.6, 0.4]],
    [[0.5, 0.5], 0, -0.45, [0.1, 0.9]],
    [[0.25, 0.25, 0.5], 1, 0.15, [0.25, 0.4, 0.35]],
    // Both sides clamped: 0.9 + 0.1 + 0.6 is scaled back to a sum of 1.
    [[0.2, 0.2, 0.6], 0, 0.8, [0.563, 0.063, 0.375]],
  ];
  for (const [fractions, i, d, expected] of cases) {
    assert.deepEqual(round(resizedFlex(fractions, i, d)), expected, `${fractions} handle ${i} by ${d}`);
  }
});

test('closing a tab: its panes show Local, one Local pane at most, and the targets move on', async () => {
  const cases = [
    [['A'], ['L', 'A'], 'A', ['L']],
    [['A', 'B'], ['B', 'A'], 'A', ['B', 'L']],
    [['A', 'B'], ['B', 'A'], 'B', ['L', 'A']],
    [['A', 'B'], ['A', 'L', 'B'], 'A', ['L', 'B']],
  ];
  for (const [tabs, layout, closed, after] of cases) {
    const w = await withTabs(tabs, layout);
    w.state.activeTabId = closed;
    w.state.lastRemoteTabId = closed;
    w.state.activePane = 'remote';
    w.mods.layoutActions.closeTab(closed);
    assert.deepEqual(shape(w.state), after, `${layout} close ${closed}`);
    assert.deepEqual(w.sent('disconnect'), [{ connectionId: closed }]);
    assert.equal(w.state.activeTabId, null);
    assert.equal(w.state.activePane, 'local');
    const rest = tabs.filter((id) => id !== closed);
    assert.equal(w.state.lastRemoteTabId, rest.length ? rest[rest.length - 1] : null);
  }

  const failing = await withTabs(['A'], ['L', 'A']);
  failing.bridge.invoke = () => Promise.reject({ notFound: 'connection not found' });
  failing.mods.layoutActions.closeTab('A');
  await settle();
  assert.deepEqual(plain(failing.state.tabs), [], 'the tab closes whatever disconnect answers');
});

test('tab bar: Local and the connections, active when shown, clicks show and target, close does not click', async () => {
  const w = await withTabs(['A', 'B'], ['L', 'A']);
  w.state.tabs[1].status = 'error';
  w.state.tabs[0].label = '<b>"x"</b>';
  w.mount();
  const tabs = () => w.$$('.tab', w.tabbar).map((el) => [el.dataset.tabId, el.classList.contains('active'), el.textContent]);
  assert.deepEqual(tabs(), [['local', true, 'Local'], ['A', true, '●<b>"x"</b>'], ['B', false, '×u@example.org']]);
  assert.equal(w.$('.tab[data-tab-id="A"] > span', w.tabbar).className, 'text-green');
  assert.equal(w.$('.tab[data-tab-id="B"] > span', w.tabbar).className, 'text-red');

  w.click(w.$('.tab[data-tab-id="B"]', w.tabbar));
  assert.deepEqual(shape(w.state), ['B', 'A'], 'an unshown tab replaces the leftmost pane');
  assert.deepEqual([w.state.activeTabId, w.state.lastRemoteTabId, w.state.activePane], ['B', 'B', 'remote']);

  w.click(w.$('.tab[data-tab-id="A"]', w.tabbar));
  assert.deepEqual(shape(w.state), ['B', 'A'], 'a shown tab changes no layout');
  assert.deepEqual([w.state.activeTabId, w.state.lastRemoteTabId], ['A', 'A']);

  w.click(w.$('.tab[data-tab-id="local"]', w.tabbar));
  assert.deepEqual(shape(w.state), ['L', 'A']);
  assert.deepEqual([w.state.activeTabId, w.state.lastRemoteTabId, w.state.activePane], [null, 'A', 'local']);

  w.click(w.$('.tab[data-tab-id="A"] .tab-close', w.tabbar));
  assert.deepEqual(plain(w.state.tabs.map((t) => t.id)), ['B']);
  assert.deepEqual(shape(w.state), ['L'], 'the close click did not also open the tab');
});

test('panes update in place on a render and rebuild only when the panes change', async () => {
  const w = await withTabs(['A'], ['L', 'A']);
  w.state.local.path = '/home/u';
  w.state.local.entries = [entry('..', 'dir'), entry('a.txt')];
  w.state.tabs[0].remoteEntries = [entry('r.txt', 'file', { dir: '/' })];
  w.mount();
  const cell = () => w.$('.pane-cell[data-pane-id="pane-1"]', w.panes);
  const before = cell();
  const rowBefore = w.row('r.txt', before);
  assert.deepEqual(w.$$('.pane-label', w.panes).map((el) => el.textContent), ['Local', 'u@example.org']);
  assert.equal(w.$('.pane-grid', w.panes).style.gridTemplateColumns, 'minmax(0, 0.5fr) 1px minmax(0, 0.5fr)');

  w.state.queueTasks.push({ id: 't', kind: 'upload', state: 'running', transferredBytes: 1, totalBytes: 2, fileName: 'f' });
  w.state.tabs[0].label = 'renamed';
  w.notify();
  assert.equal(cell(), before, 'same cell');
  assert.equal(w.row('r.txt', before), rowBefore, 'same rows');
  assert.equal(w.$('.pane-label', before).textContent, 'renamed');

  w.state.layout.panes[1].tabId = null;
  w.state.layout.panes[0].tabId = 'A';
  w.notify();
  assert.notEqual(cell(), before, 'a pane whose content kind changed is rebuilt');
  assert.deepEqual(w.$$('.pane-label', w.panes).map((el) => el.textContent), ['renamed', 'Local']);

  w.state.tabs.length = 0;
  w.state.layout.panes = [{ id: 'pane-9', tabId: 'gone', flex: 1 }];
  w.notify();
  assert.equal(w.$('.pane-label', w.panes).textContent, '?');
  assert.equal(w.$('.pane-body', w.panes).childElementCount, 0);
});

test('dragging a tab onto a pane: pending outline, zones after the delay, drop by zone', async () => {
  const w = await withTabs(['A'], ['L']);
  w.mount();
  const cell = w.$('.pane-cell', w.panes);
  cell.getBoundingClientRect = () => ({ left: 0, top: 0, width: 1000, height: 600, right: 1000, bottom: 600 });
  const dt = w.dataTransfer({ 'tab-id': 'A' });
  w.mods.dnd.setDraggedTabId('A');

  const over = (x, y) => w.drag(cell, 'dragover', dt, { clientX: x, clientY: y });
  assert.equal(over(900, 300).defaultPrevented, true);
  assert.ok(cell.classList.contains('drop-pending'));
  assert.ok(!cell.classList.contains('drop-active'));

  // A drop before the delay changes nothing.
  w.drag(cell, 'drop', dt, { clientX: 900, clientY: 300 });
  assert.deepEqual(shape(w.state), ['L']);
  assert.ok(!cell.classList.contains('drop-pending'));

  over(900, 300);
  await new Promise((r) => setTimeout(r, w.mods.dnd.HOVER_OPEN_DELAY + 50));
  assert.ok(cell.classList.contains('drop-active'));
  assert.equal(cell.dataset.dropZone, 'right');
  over(500, 50);
  assert.equal(cell.dataset.dropZone, 'top');
  over(100, 300);
  assert.equal(cell.dataset.dropZone, 'left');
  over(500, 300);
  assert.equal(cell.dataset.dropZone, 'center');
  over(950, 300);
  w.drag(cell, 'drop', dt, { clientX: 950, clientY: 300 });
  assert.deepEqual(shape(w.state), ['L', 'A']);
  assert.deepEqual(w.state.layout.panes.map((p) => p.flex), [1, 1], 'half the width each');
  assert.equal(w.$$('.pane-cell', w.panes).length, 2, 'the grid was rebuilt with two cells');
  w.mods.dnd.setDraggedTabId(w.mods.dnd.NO_TAB_DRAG);
});

test('a tab over the pane that shows it is no target; a drag without a tab id is left to the panes', async () => {
  const w = await withTabs(['A'], ['L', 'A']);
  w.mount();
  const [localCell, remoteCell] = w.$$('.pane-cell', w.panes);
  w.mods.dnd.setDraggedTabId(null);
  assert.equal(w.drag(localCell, 'dragover', w.dataTransfer({ 'tab-id': 'local' })).defaultPrevented, false);
  assert.ok(!localCell.classList.contains('drop-pending'));
  w.mods.dnd.setDraggedTabId(w.mods.dnd.NO_TAB_DRAG);
  assert.equal(w.drag(remoteCell, 'dragover', w.dataTransfer({ 'text/plain': 'x' })).defaultPrevented, false);
  assert.ok(!remoteCell.classList.contains('drop-pending'));
});

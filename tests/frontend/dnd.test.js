import { test } from 'node:test';
import assert from 'node:assert/strict';
import { workspace, tab, entry, plain, settle } from './workspace.js';

test('the dragged items: all selected ones in listing order when the row is one of them, else the row', async () => {
  const w = await workspace();
  const { dragItems } = await w.page.load('components/paneView.js');
  const listing = [entry('..', 'dir'), entry('c'), entry('a', 'file', { size: 7 }), entry('b', 'dir')];
  const cases = [
    [['a', 'b', 'c'], 'a', ['c', 'a', 'b']],
    [['a', 'b', 'c'], 'b', ['c', 'a', 'b']],
    [['a', 'b'], 'c', ['c']],
    [['a'], 'a', ['a']],
    [[], 'b', ['b']],
  ];
  for (const [selected, from, expected] of cases) {
    const start = listing.find((e) => e.name === from);
    assert.deepEqual(plain(dragItems(listing, selected, start)).map((i) => i.name), expected, `${selected} from ${from}`);
  }
  assert.deepEqual(plain(dragItems(listing, [], listing[2])), [{ path: '/home/u/a', name: 'a', kind: 'file', size: 7 }]);
});

test('a drag starting on a row carries the payload of that moment; no drag from ".." or a disconnected pane', async () => {
  const w = await workspace({ handlers: { local_list: () => [] } });
  const server = tab('c1', { path: '/srv', entries: [entry('x', 'file', { dir: '/srv', size: 3 }), entry('y', 'file', { dir: '/srv' })] });
  w.state.tabs.push(server);
  w.state.layout.panes = [{ id: 'pane-0', tabId: null, flex: 1 }, { id: 'pane-1', tabId: 'c1', flex: 1 }];
  w.state.local.path = '/home/u';
  w.state.local.entries = [entry('..', 'dir', { dir: '/home' }), entry('one'), entry('two')];
  w.mount();
  const localCell = w.$('.pane-cell[data-pane-id="pane-0"]');
  const remoteCell = w.$('.pane-cell[data-pane-id="pane-1"]');
  const start = (row) => {
    const dt = w.dataTransfer();
    const event = w.drag(row.querySelector('.file-row-name'), 'dragstart', dt);
    return { started: !event.defaultPrevented, payload: dt.getData('application/x-tamsel-payload') };
  };

  // Selected after the rows were drawn: the payload follows the selection.
  w.click(w.row('one', localCell));
  w.click(w.row('two', localCell), { shiftKey: true });
  const both = start(w.row('two', localCell));
  assert.deepEqual(JSON.parse(both.payload), { source: 'local', items: [
    { path: '/home/u/one', name: 'one', kind: 'file', size: 100 }, { path: '/home/u/two', name: 'two', kind: 'file', size: 100 }] });
  assert.equal(w.row('..', localCell).querySelector('.file-row-name').draggable, false);

  const remote = start(w.row('x', remoteCell));
  assert.deepEqual(JSON.parse(remote.payload), { source: 'remote', connectionId: 'c1', items: [{ path: '/srv/x', name: 'x', kind: 'file', size: 3 }] });
  server.status = 'disconnected';
  assert.deepEqual(start(w.row('x', remoteCell)), { started: false, payload: '' });
});

test('drop targets take only workspace payloads, ignore unreadable ones, and open a held folder', async () => {
  const w = await workspace();
  const { makeDropTarget, PAYLOAD_TYPE, HOVER_OPEN_DELAY } = w.mods.dnd;
  const el = w.document.createElement('div');
  const child = w.document.createElement('span');
  el.append(child);
  w.document.body.append(el);
  const seen = { drops: [], hover: [], holds: 0 };
  makeDropTarget(el, {
    onDrop: (p) => seen.drops.push(plain(p)),
    onHoverChange: (on) => seen.hover.push(on),
    onHoverHold: () => { seen.holds += 1; },
  });

  const desktop = w.dataTransfer({ Files: '', 'text/uri-list': 'file:///etc/passwd' });
  assert.equal(w.drag(el, 'dragover', desktop).defaultPrevented, false, 'a desktop file drag passes');
  assert.equal(w.drag(el, 'drop', desktop).defaultPrevented, false);

  const ours = (text) => w.dataTransfer({ [PAYLOAD_TYPE]: text });
  for (const text of ['', '{not json', '"just text"']) {
    assert.ok(w.drag(el, 'drop', ours(text)).defaultPrevented, `taken: ${text}`);
  }
  assert.deepEqual(seen.drops, []);

  w.drag(el, 'dragover', ours('{}'));
  await new Promise((r) => setTimeout(r, HOVER_OPEN_DELAY + 60));
  assert.equal(seen.holds, 1);
  w.drag(el, 'dragover', ours('{}'));
  await new Promise((r) => setTimeout(r, HOVER_OPEN_DELAY + 60));
  assert.equal(seen.holds, 2, 'staying on the element opens again after another delay');

  w.drag(el, 'dragover', ours('{}'));
  w.drag(el, 'dragleave', ours('{}'), { relatedTarget: child });
  assert.equal(seen.hover.at(-1), true, 'moving onto a child is no leave');
  w.drag(el, 'dragleave', ours('{}'), { relatedTarget: w.document.body });
  assert.equal(seen.hover.at(-1), false);
  await new Promise((r) => setTimeout(r, HOVER_OPEN_DELAY + 60));
  assert.equal(seen.holds, 2, 'leaving stops the hold timer');

  const outer = w.document.createElement('div');
  outer.append(el);
  w.document.body.append(outer);
  let outerDrops = 0;
  outer.addEventListener('drop', () => { outerDrops += 1; });
  w.drag(child, 'drop', ours('{"source":"local","items":[]}'));
  assert.deepEqual(seen.drops, [{ source: 'local', items: [] }]);
  assert.equal(outerDrops, 0, 'an inner target keeps the drop from the pane around it');
  await settle();
});

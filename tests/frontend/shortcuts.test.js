import { test } from 'node:test';
import assert from 'node:assert/strict';
import { workspace, tab, entry, plain, settle } from './workspace.js';
import { UA } from './harness.js';

async function keyboard({ userAgent } = {}) {
  const w = await workspace({ userAgent, handlers: { local_list: () => [], remote_list: () => [], disconnect: () => null } });
  w.state.tabs.push(tab('A', { path: '/srv/www', entries: [entry('site', 'dir', { dir: '/srv/www' })] }), tab('B'));
  w.state.layout.panes = [{ id: 'pane-0', tabId: null, flex: 1 }, { id: 'pane-1', tabId: 'A', flex: 1 }];
  w.state.local.path = '/home/u';
  w.state.local.entries = [entry('a.txt'), entry('b.txt')];
  w.mount();
  w.mods.shortcuts.initShortcuts();
  return w;
}

const layout = (w) => plain(w.state.layout.panes.map((p) => p.tabId ?? 'L'));

test('workspace keys act on the active side', async () => {
  const w = await keyboard();
  const ctrl = { ctrlKey: true };

  assert.ok(w.key('2', ctrl).defaultPrevented);
  assert.deepEqual([w.state.activeTabId, w.state.activePane], ['A', 'remote']);
  assert.ok(w.key('3', ctrl).defaultPrevented);
  assert.deepEqual(layout(w), ['B', 'A'], 'Mod+3 shows the second tab in the leftmost pane');
  assert.ok(w.key('4', ctrl).defaultPrevented, 'a place without a tab still takes the key');
  assert.equal(w.state.activeTabId, 'B');
  w.key('1', ctrl);
  assert.deepEqual(layout(w), ['L', 'A']);
  assert.deepEqual([w.state.activeTabId, w.state.activePane, w.state.lastRemoteTabId], [null, 'local', 'B']);

  // Local side: F5 and Mod+R list again, Backspace and Alt+Up go to the parent.
  w.key('F5');
  w.key('r', ctrl);
  assert.deepEqual(w.sent('local_list').map((a) => a.path), ['/home/u', '/home/u']);
  w.key('Backspace');
  assert.equal(w.state.local.path, '/home');
  w.key('ArrowUp', { altKey: true });
  w.key('Backspace');
  assert.equal(w.state.local.path, '/', 'the root stays the root');

  // F2 needs exactly one selected entry, Delete at least one.
  w.state.local.selected = ['a.txt', 'b.txt'];
  assert.equal(w.key('F2').defaultPrevented, false);
  assert.equal(w.state.dialog, null);
  assert.ok(w.key('Delete').defaultPrevented);
  assert.deepEqual(plain(w.state.dialog), { kind: 'delete', names: ['a.txt', 'b.txt'] });
  assert.equal(w.state.opTarget, 'local');
  w.mods.fsActions.closeDialog();
  w.state.local.selected = ['a.txt'];
  w.key('F2');
  assert.deepEqual(plain(w.state.dialog), { kind: 'rename', oldName: 'a.txt', value: 'a.txt' });
  w.mods.fsActions.closeDialog();

  // Remote side.
  w.key('2', ctrl);
  w.key('N', { ctrlKey: true, shiftKey: true });
  assert.deepEqual([plain(w.state.dialog), w.state.opTarget], [{ kind: 'mkdir', value: '' }, 'remote']);
  w.mods.fsActions.closeDialog();
  w.key('Backspace');
  assert.equal(w.state.tabs[0].remotePath, '/srv');
  await settle();
  w.key('F5');
  assert.deepEqual(w.sent('remote_list').map((a) => a.path), ['/srv', '/srv']);
  assert.equal(w.key('Delete').defaultPrevented, false, 'nothing selected: Delete is left alone');

  w.key('w', ctrl);
  assert.deepEqual(plain(w.state.tabs.map((t) => t.id)), ['B']);
  assert.equal(w.key('w', ctrl).defaultPrevented, false, 'no active tab: Mod+W is left alone');
});

test('nothing happens while typing, with an overlay open, or on the welcome screen', async () => {
  const w = await keyboard();
  const input = w.document.createElement('input');
  w.document.body.append(input);
  input.focus();
  w.state.local.selected = ['a.txt'];
  w.key('Delete', {}, input);
  w.key('Backspace', {}, input);
  assert.equal(w.state.dialog, null);
  assert.equal(w.state.local.path, '/home/u');
  input.blur();

  for (const flag of ['showConnectDialog', 'showSettingsDialog']) {
    w.state[flag] = true;
    assert.equal(w.key('F2').defaultPrevented, false, flag);
    w.state[flag] = false;
  }
  w.state.showSiteManager = true;
  w.state.showHistoryPopup = true;
  w.key('F5');
  assert.equal(w.sent('local_list').length, 1, 'the site manager and the history popover are no overlays here');
  w.state.showSiteManager = false;
  w.state.showHistoryPopup = false;

  w.state.tabs.length = 0;
  assert.equal(w.key('F5').defaultPrevented, false, 'welcome screen');
  assert.equal(w.key('Escape').defaultPrevented, false);
});

test('Mod+N and Mod+, open their dialogs, also while typing and on the welcome screen', async () => {
  const w = await keyboard();
  w.state.tabs.length = 0;
  const input = w.document.createElement('input');
  w.document.body.append(input);
  input.focus();
  assert.equal(w.key('n', { ctrlKey: true, altKey: true }, input).defaultPrevented, false);
  assert.equal(w.state.showConnectDialog, false);
  const byCtrl = w.key('n', { ctrlKey: true }, input);
  assert.ok(byCtrl.defaultPrevented);
  assert.equal(w.state.showConnectDialog, true);
  w.state.showConnectDialog = false;
  assert.ok(w.key(',', { ctrlKey: true }, input).defaultPrevented);
  assert.equal(w.state.showSettingsDialog, true);
  w.state.showSettingsDialog = false;
  w.state.dialog = { kind: 'mkdir', value: '' };
  assert.equal(w.key(',', { ctrlKey: true }).defaultPrevented, false, 'not over an open dialog');
  assert.equal(w.state.showSettingsDialog, false);
});

test('on mac Mod is Cmd, and Enter, Cmd+Up and Cmd+Backspace join in', async () => {
  const w = await keyboard({ userAgent: UA.mac });
  assert.equal(w.key('2', { ctrlKey: true }).defaultPrevented, false, 'Ctrl is no Mod on mac');
  w.key('2', { metaKey: true });
  assert.equal(w.state.activeTabId, 'A');
  w.key('ArrowUp', { metaKey: true });
  assert.equal(w.state.tabs[0].remotePath, '/srv');
  await settle();
  w.state.tabs[0].remoteSelected = ['site'];
  w.key('Enter');
  assert.equal(w.state.dialog?.kind, 'rename');
  w.mods.fsActions.closeDialog();
  w.key('Backspace', { metaKey: true });
  assert.deepEqual(plain(w.state.dialog), { kind: 'delete', names: ['site'] });
});

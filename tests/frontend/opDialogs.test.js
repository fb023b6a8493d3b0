import { test } from 'node:test';
import assert from 'node:assert/strict';
import { workspace, tab, entry, plain, settle } from './workspace.js';

async function dialogs(extra = {}) {
  const w = await workspace({ handlers: {
    local_list: () => [], remote_list: () => [], local_mkdir: () => null, remote_mkdir: () => null,
    local_rename: () => null, remote_rename: () => null, local_delete: () => null, remote_delete: () => null, ...extra,
  } });
  w.state.local.path = '/home/u';
  w.state.local.entries = [entry('report.final.pdf'), entry('.bashrc'), entry('notes')];
  w.mount();
  const field = () => w.$('.overlay [data-field="value"]');
  const type = (value) => { field().value = value; field().dispatchEvent(new w.window.Event('input', { bubbles: true })); };
  return { w, field, type, submit: () => w.click(w.$('.overlay [data-role="submit"]')) };
}

test('new folder: a blank name keeps the dialog open, a name is created in the current folder', async () => {
  const { w, field, type, submit } = await dialogs();
  w.mods.fsActions.openMkdir();
  assert.equal(w.$('.overlay .dialog-title').textContent, 'New Folder');
  assert.equal(field().placeholder, 'Folder name');
  type('   ');
  submit();
  await settle();
  assert.ok(w.$('.overlay'), 'still open');
  assert.deepEqual(w.sent('local_mkdir'), []);
  type('  build  ');
  w.key('Enter', {}, field());
  await settle();
  assert.equal(w.$('.overlay'), null);
  assert.deepEqual(w.sent('local_mkdir'), [{ path: '/home/u/build' }]);
});

test('rename: the base name is selected first; same or blank names send nothing', async () => {
  const { w, field, type, submit } = await dialogs();
  for (const [name, selected] of [['report.final.pdf', 'report.final'], ['.bashrc', '.bashrc'], ['notes', 'notes']]) {
    w.mods.fsActions.openRename(name);
    await settle();
    const f = field();
    assert.equal(w.document.activeElement, f);
    assert.equal(f.value.slice(f.selectionStart, f.selectionEnd), selected, name);
    w.mods.fsActions.closeDialog();
  }
  for (const value of ['report.final.pdf', '   ']) {
    w.mods.fsActions.openRename('report.final.pdf');
    type(value);
    submit();
    await settle();
    assert.equal(w.$('.overlay'), null);
  }
  assert.deepEqual(w.sent('local_rename'), []);
  w.mods.fsActions.openRename('report.final.pdf');
  type('report.pdf');
  submit();
  await settle();
  assert.deepEqual(w.sent('local_rename'), [{ from: '/home/u/report.final.pdf', to: '/home/u/report.pdf' }]);
});

test('typing does not rebuild the dialog; an outside mouse-down closes it, an inside one does not', async () => {
  const { w, field, type } = await dialogs();
  w.mods.fsActions.openRename('notes');
  const before = field();
  type('notes-2');
  w.notify();
  assert.equal(field(), before);
  assert.equal(w.state.dialog.value, 'notes-2');
  w.mousedown(w.$('.overlay .dialog-body'));
  assert.ok(w.$('.overlay'));
  w.mousedown(w.$('.overlay'));
  assert.equal(w.$('.overlay'), null);
  assert.equal(w.state.dialog, null);
});

test('delete: one or several names, Enter does not confirm, the Delete button does', async () => {
  const { w, submit } = await dialogs();
  w.state.opTarget = 'local';
  w.mods.fsActions.openDelete(['<b>x</b>']);
  assert.equal(w.$('.overlay .dialog-title').textContent, 'Delete <b>x</b>?');
  assert.equal(w.$('.overlay b'), null);
  w.mods.fsActions.closeDialog();

  w.mods.fsActions.openDelete(['notes', '.bashrc']);
  assert.equal(w.$('.overlay .dialog-title').textContent, 'Delete 2 items?');
  assert.equal(w.$('.overlay .dialog-text').textContent, "This can't be undone.");
  assert.equal(w.$('.overlay [data-role="submit"]').className, 'btn btn-danger');
  await settle();
  w.key('Enter', {}, w.document.activeElement ?? w.$('.overlay .dialog'));
  await settle();
  assert.ok(w.$('.overlay'), 'Enter leaves the question open');
  submit();
  await settle();
  assert.deepEqual(w.sent('local_delete').map((a) => a.path), ['/home/u/notes', '/home/u/.bashrc']);
  assert.equal(w.state.statusMessage, 'Deleted 2 items');
});

test('with confirmation off Delete acts at once; the remote side uses the target tab', async () => {
  const { w } = await dialogs();
  const server = tab('c1', { path: '/srv', entries: [entry('old.log', 'file', { dir: '/srv' })] });
  w.state.tabs.push(server);
  w.state.lastRemoteTabId = 'c1';
  w.state.opTarget = 'remote';
  w.state.settings.confirmBeforeDelete = false;
  w.mods.fsActions.openDelete(['old.log']);
  await settle();
  assert.equal(w.$('.overlay'), null);
  assert.deepEqual(w.sent('remote_delete'), [{ connectionId: 'c1', path: '/srv/old.log' }]);
  assert.equal(plain(w.state.dialog), null);
});

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { workspace, tab, entry, plain, settle } from './workspace.js';
import { deferred } from './appPage.js';

test('a listing never fills a tab whose folder changed meanwhile; the new folder is listed', async () => {
  const answers = [];
  const w = await workspace({ handlers: { remote_list: ({ path }) => { const d = deferred(); answers.push([path, d]); return d.promise; } } });
  const server = tab('c1', { path: '/' });
  w.state.tabs.push(server);
  const { navigateRemote } = w.mods.navActions;

  const done = navigateRemote(server, '/a');
  assert.equal(server.loading, true);
  navigateRemote(server, '/b');
  assert.equal(answers.length, 1, 'no second listing while one is in flight');
  assert.equal(server.remotePath, '/b');
  answers[0][1].resolve([entry('from-a', 'file', { dir: '/a' })]);
  await settle();
  assert.deepEqual(answers.map(([p]) => p), ['/a', '/b']);
  assert.equal(server.loading, true);
  assert.deepEqual(plain(server.remoteEntries), [], 'the answer for /a was dropped');
  answers[1][1].resolve([entry('from-b', 'file', { dir: '/b' })]);
  await done;
  assert.deepEqual(plain(server.remoteEntries.map((e) => e.name)), ['..', 'from-b']);
  assert.equal(server.loading, false);

  server.remoteSelected = ['from-b', 'gone'];
  server.remoteSelectAnchor = 'gone';
  const refresh = w.mods.navActions.refreshRemote(server);
  answers[2][1].reject({ io: 'connection reset' });
  await refresh;
  assert.equal(w.state.statusMessage, 'Remote list error: connection reset');
  assert.deepEqual(plain(server.remoteEntries.map((e) => e.name)), ['..', 'from-b'], 'a failure keeps the entries');
});

test('refreshes keep the selection of names that still exist', async () => {
  const w = await workspace({ handlers: { local_list: () => [entry('a'), entry('c')] } });
  w.state.local.path = '/home/u';
  w.state.local.selected = ['a', 'b'];
  w.state.local.selectAnchor = 'b';
  await w.mods.navActions.refreshLocal();
  assert.deepEqual(plain(w.state.local.selected), ['a']);
  assert.equal(w.state.local.selectAnchor, null);
});

test('boot: the stored startup folder when it can be listed, home otherwise; quick access and bookmarks', async () => {
  for (const [stored, listable, expected] of [['', true, '/home/u'], ['/data/work', true, '/data/work'], ['/gone', false, '/home/u']]) {
    const w = await workspace({ handlers: {
      local_home_dir: () => '/home/u',
      local_list: ({ path }) => { if (path !== '/home/u' && !listable) throw { internal: 'No such file or directory (os error 2)' }; return [entry('f', 'file', { dir: path })]; },
      list_bookmarks: () => [[3, 'proj', '/p']],
    } });
    w.state.settings.defaultLocalFolder = stored;
    await w.mods.navActions.initLocal();
    assert.equal(w.state.local.path, expected, stored);
    assert.deepEqual(plain(w.state.local.entries.map((e) => e.name)), ['..', 'f']);
    assert.deepEqual(plain(w.state.sidebar.quickAccess.map((q) => q.path)),
      ['/home/u', '/home/u/Desktop', '/home/u/Documents', '/home/u/Downloads', '/home/u/Pictures', '/home/u/Music', '/home/u/Videos']);
    assert.deepEqual(plain(w.state.sidebar.bookmarks), [{ id: 3, name: 'proj', path: '/p' }]);
  }
});

test('opening local entries: folders navigate, files go to the system, failures are reported', async () => {
  const w = await workspace({ handlers: {
    local_list: () => [],
    local_open: ({ path }) => { if (path.endsWith('broken.txt')) throw { internal: 'xdg-open failed' }; return null; },
  } });
  w.state.local.path = '/home/u';
  w.state.local.entries = [entry('..', 'dir', { dir: '/home' }), entry('docs', 'dir'), entry('a.txt'), entry('broken.txt')];
  w.state.layout.panes[0].tabId = 'c1';
  await w.mods.navActions.openLocalEntry('a.txt');
  assert.equal(w.state.statusMessage, 'Opening a.txt…');
  await w.mods.navActions.openLocalEntry('broken.txt');
  assert.equal(w.state.statusMessage, 'Open failed: xdg-open failed');
  await w.mods.navActions.openLocalEntry('docs');
  assert.equal(w.state.local.path, '/home/u/docs');
  assert.equal(w.state.layout.panes[0].tabId, null, 'the Local pane came into view');
  await w.mods.navActions.openLocalEntry('..');
  assert.equal(w.state.local.path, '/home/u');
});

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createPage, fakeBridge, plain } from './harness.js';

async function client(handlers) {
  const bridge = fakeBridge(handlers);
  const page = createPage({ bridge });
  return { bridge, ipc: await page.load('ipc.js'), page };
}

test('each function calls its command with exactly the listed argument keys', async () => {
  const { bridge, ipc } = await client(new Proxy({}, { get: () => () => null }));
  const params = { id: 'c1', protocol: 'sftp', host: 'h', port: 22, username: 'u' };
  const site = { id: 's1', name: 'n' };
  const cases = [
    [() => ipc.connect(params), 'connect', { params }],
    [() => ipc.disconnect('c1'), 'disconnect', { connectionId: 'c1' }],
    [() => ipc.remoteList('c1', '/a'), 'remote_list', { connectionId: 'c1', path: '/a' }],
    [() => ipc.remoteStat('c1', '/a'), 'remote_stat', { connectionId: 'c1', path: '/a' }],
    [() => ipc.remoteMkdir('c1', '/a'), 'remote_mkdir', { connectionId: 'c1', path: '/a' }],
    [() => ipc.remoteRename('c1', '/a', '/b'), 'remote_rename', { connectionId: 'c1', from: '/a', to: '/b' }],
    [() => ipc.remoteDelete('c1', '/a'), 'remote_delete', { connectionId: 'c1', path: '/a' }],
    [() => ipc.localList('/x'), 'local_list', { path: '/x' }],
    [() => ipc.localHomeDir(), 'local_home_dir', {}],
    [() => ipc.localMkdir('/x'), 'local_mkdir', { path: '/x' }],
    [() => ipc.localRename('/x', '/y'), 'local_rename', { from: '/x', to: '/y' }],
    [() => ipc.localDelete('/x'), 'local_delete', { path: '/x' }],
    [() => ipc.localOpen('/x'), 'local_open', { path: '/x' }],
    [() => ipc.localMoveInto('/x', '/d'), 'local_move_into', { srcPath: '/x', destDir: '/d' }],
    [() => ipc.enqueueTransfer('upload', 'c1', '/l/f', '/r/f', 'f', 10), 'enqueue_transfer',
      { kind: 'upload', connectionId: 'c1', localPath: '/l/f', remotePath: '/r/f', fileName: 'f', totalBytes: 10 }],
    [() => ipc.listTasks(), 'list_tasks', {}],
    [() => ipc.pauseTask('t'), 'pause_task', { id: 't' }],
    [() => ipc.resumeTask('t'), 'resume_task', { id: 't' }],
    [() => ipc.cancelTask('t'), 'cancel_task', { id: 't' }],
    [() => ipc.removeTask('t'), 'remove_task', { id: 't' }],
    [() => ipc.setMaxConcurrent(4), 'set_max_concurrent', { n: 4 }],
    [() => ipc.listSites(), 'list_sites', {}],
    [() => ipc.saveSite(site), 'save_site', { site }],
    [() => ipc.deleteSite('s1'), 'delete_site', { id: 's1' }],
    [() => ipc.deletePassword('s1'), 'delete_password', { siteId: 's1' }],
    [() => ipc.addBookmark('n', '/p'), 'add_bookmark', { name: 'n', path: '/p' }],
    [() => ipc.removeBookmark(3), 'remove_bookmark', { id: 3 }],
    [() => ipc.clearHistory(), 'clear_history', {}],
    [() => ipc.findHistoryConnId('h', 22, 'u'), 'find_history_conn_id', { host: 'h', port: 22, username: 'u' }],
    [() => ipc.getPref('language'), 'get_pref', { key: 'language' }],
    [() => ipc.setPref('language', 'de'), 'set_pref', { key: 'language', value: 'de' }],
    [() => ipc.appDataDir(), 'app_data_dir', {}],
    [() => ipc.platformInfo(), 'platform_info', {}],
    [() => ipc.newWindow(), 'new_window', {}],
  ];
  for (const [call, cmd, args] of cases) {
    bridge.calls.length = 0;
    await call();
    assert.deepEqual(plain(bridge.calls), [[cmd, args]], cmd);
  }
});

test('positional rows become bookmark and HistoryEntry records', async () => {
  const { ipc } = await client({
    list_bookmarks: () => [[1, 'Home', '/home/u'], [7, 'Logs', '/var/log']],
    list_history: () => [['example.org', 2222, 'alice', '14:05 03.11', 'c-1', 'sftp', null],
      ['ftp.example.org', 21, 'bob', '09:00 01.01', 'c-2', 'ftps', '/k']],
  });
  assert.deepEqual(plain(await ipc.listBookmarks()), [
    { id: 1, name: 'Home', path: '/home/u' }, { id: 7, name: 'Logs', path: '/var/log' }]);
  assert.deepEqual(plain(await ipc.listHistory()), [
    { host: 'example.org', port: 2222, username: 'alice', connectedAt: '14:05 03.11', connId: 'c-1', protocol: 'sftp', keyPath: null },
    { host: 'ftp.example.org', port: 21, username: 'bob', connectedAt: '09:00 01.01', connId: 'c-2', protocol: 'ftps', keyPath: '/k' },
  ]);
});

test('errors reach the caller as the host sent them', async () => {
  const appError = { notFound: 'connection not found' };
  const { ipc } = await client({ remote_list: () => { throw appError; } });
  await assert.rejects(ipc.remoteList('x', '/'), (err) => err === appError);
  await assert.rejects(ipc.listHistory(), (err) => err === 'Command list_history not found');
});

test('transfer events arrive in camel case', async () => {
  const { bridge, ipc } = await client({});
  const seen = [];
  ipc.onTransferProgress((e) => seen.push(['progress', e]));
  ipc.onTransferStateChanged((e) => seen.push(['state', e]));
  ipc.onTransferRemoved((e) => seen.push(['removed', e]));
  bridge.emit('transfer-progress', { id: 't1', transferred_bytes: 512, speed: 1024.5, eta_secs: 3 });
  bridge.emit('transfer-state-changed', { id: 't1', state: { failed: 'disk full' } });
  bridge.emit('transfer-removed', { id: 't1' });
  assert.deepEqual(plain(seen), [
    ['progress', { id: 't1', transferredBytes: 512, speed: 1024.5, etaSecs: 3 }],
    ['state', { id: 't1', state: { failed: 'disk full' } }],
    ['removed', { id: 't1' }],
  ]);
});

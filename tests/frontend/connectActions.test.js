import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createPage, plain, settle } from './harness.js';
import { bootApp, deferred } from './appPage.js';

const UUID_V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

async function actions() {
  const page = createPage();
  return page.load('connectActions.js');
}

const FORM = { protocol: 'sftp', host: 'files.example.org', port: '', username: 'ann', password: '', keyPath: '', label: '' };

test('the form check: required fields first, then the port by protocol', async () => {
  const { buildParamsFromForm } = await actions();
  const cases = [
    // changes to FORM, expected port or error key
    [{ host: '' }, 'connect.errorHost'],
    [{ host: '   ', username: '' }, 'connect.errorHost'],
    [{ username: '  ' }, 'connect.errorUser'],
    [{ username: '', port: 'abc' }, 'connect.errorUser'],
    [{ port: '0' }, 'connect.errorPort'],
    [{ port: '65536' }, 'connect.errorPort'],
    [{ port: 'abc' }, 'connect.errorPort'],
    [{ port: '22.5' }, 'connect.errorPort'],
    [{ port: '-22' }, 'connect.errorPort'],
    [{ port: '22.0' }, 22],
    [{ port: ' 2222 ' }, 2222],
    [{ port: '65535' }, 65535],
    [{ port: '1' }, 1],
    [{ port: '' }, 22],
    [{ port: '   ' }, 22],
    [{ protocol: 'ftp' }, 21],
    [{ protocol: 'ftps' }, 21],
  ];
  for (const [change, want] of cases) {
    const result = plain(buildParamsFromForm({ ...FORM, ...change }));
    if (typeof want === 'string') assert.deepEqual(result, { ok: false, error: want }, JSON.stringify(change));
    else assert.equal(result.params?.port, want, JSON.stringify(change));
  }
});

test('the form builds trimmed parameters, null secrets when empty, a default label and a fresh id', async () => {
  const { buildParamsFromForm } = await actions();
  const first = plain(buildParamsFromForm({ ...FORM, host: ' files.example.org ', username: ' ann ', label: '   ' }));
  assert.match(first.params.id, UUID_V4);
  assert.deepEqual({ ...first.params, id: 'x' }, {
    id: 'x', label: 'files.example.org (SFTP)', protocol: 'sftp', host: 'files.example.org', port: 22,
    username: 'ann', password: null, keyPath: null,
  });
  const second = plain(buildParamsFromForm({ ...FORM, protocol: 'ftps', password: ' p w ', keyPath: '/k', label: ' Work ' }));
  assert.notEqual(second.params.id, first.params.id);
  assert.equal(second.params.label, 'Work');
  // Secrets and paths are taken exactly as typed.
  assert.equal(second.params.password, ' p w ');
  assert.equal(second.params.keyPath, '/k');
  assert.equal(plain(buildParamsFromForm({ ...FORM, protocol: 'ftp' })).params.label, 'files.example.org (FTP)');
});

test('labels and default ports', async () => {
  const { PROTOCOL_LABELS, DEFAULT_PORTS, protocolLabel } = await actions();
  assert.deepEqual(plain(PROTOCOL_LABELS), { sftp: 'SFTP', ftp: 'FTP', ftps: 'FTPS' });
  assert.deepEqual(plain(DEFAULT_PORTS), { sftp: 22, ftp: 21, ftps: 21 });
  assert.equal(protocolLabel('scp'), 'scp');
});

const LISTING = [{ name: 'a.txt', path: '/a.txt', kind: 'file', size: 3, modified: 0, permissions: null }];

function connectingApp(extra = {}) {
  return bootApp({
    handlers: {
      connect: ({ params }) => params.id,
      remote_list: ({ path }) => (path === '/' ? LISTING : [{ name: 'x', path: `${path}/x`, kind: 'file', size: 1, modified: 0, permissions: null }]),
      list_history: () => [['h', 22, 'u', '01.01.2025 10:00', 'c-h', 'sftp', null]],
      ...extra,
    },
  });
}

const params = (id, host = 'h') => ({ id, label: `${host} (SFTP)`, protocol: 'sftp', host, port: 22, username: 'u', password: 'pw', keyPath: null });

test('the first connection splits Local and the server; a later one shows in the first pane', async () => {
  const app = await connectingApp();
  const { spawnConnect } = await app.page.load('connectActions.js');
  assert.deepEqual(plain(await spawnConnect(params('c1'))), { ok: true, id: 'c1' });
  const { state } = app;
  assert.equal(state.tabs.length, 1);
  assert.deepEqual(plain(state.tabs[0]), {
    id: 'c1', label: 'h (SFTP)', params: params('c1'), status: 'connected', remotePath: '/', remoteEntries: LISTING,
    remoteSelected: [], remoteSelectAnchor: null, loading: false, sort: { col: 'name', dir: 'asc' },
  });
  assert.deepEqual(plain(state.layout.panes.map((p) => [p.tabId, p.flex])), [[null, 1], ['c1', 1]]);
  assert.match(state.layout.panes[1].id, /^pane-\d+$/);
  assert.deepEqual([state.activeTabId, state.lastRemoteTabId, state.activePane], ['c1', 'c1', 'remote']);
  assert.equal(state.statusMessage, 'Connected to h');
  assert.equal(state.history.length, 1, 'the history is reloaded');
  assert.ok(app.$('.app-shell'), 'the workspace replaced the welcome screen');

  await spawnConnect(params('c2', 'other'));
  assert.deepEqual(plain(state.layout.panes.map((p) => p.tabId)), ['c2', 'c1']);
  assert.equal(state.statusMessage, 'Connected to other');
});

test('connecting again to an open tab keeps one tab, resets it to the root and keeps its sort and pane', async () => {
  const app = await connectingApp();
  const { spawnConnect } = await app.page.load('connectActions.js');
  await spawnConnect(params('c1'));
  const tab = app.state.tabs[0];
  Object.assign(tab, { remotePath: '/var', remoteSelected: ['a.txt'], remoteSelectAnchor: 'a.txt', sort: { col: 'size', dir: 'desc' } });
  await spawnConnect({ ...params('c1'), label: 'renamed' });
  assert.equal(app.state.tabs.length, 1);
  assert.deepEqual(plain([tab.label, tab.remotePath, tab.remoteSelected, tab.remoteSelectAnchor, tab.sort]),
    ['renamed', '/', [], null, { col: 'size', dir: 'desc' }]);
  assert.deepEqual(plain(app.state.layout.panes.map((p) => p.tabId)), [null, 'c1'], 'a tab is never shown twice');
});

test('Cancel while connecting closes the dialog at once and ends the host\'s attempt; what it opens later is closed again', async () => {
  for (const outcome of ['opens', 'fails']) {
    const pending = deferred();
    const app = await connectingApp({ connect: () => pending.promise, disconnect: () => null, cancel_connect: () => null });
    const { spawnConnect, cancelConnect } = await app.page.load('connectActions.js');
    app.state.showConnectDialog = true;
    const run = spawnConnect(params('c1'));
    cancelConnect();
    assert.deepEqual([app.state.connectLoading, app.state.showConnectDialog, app.state.statusMessage],
      [false, false, 'Connection attempt cancelled'], outcome);
    assert.deepEqual(plain(app.sent('cancel_connect')), [{ connectionId: 'c1' }], 'the host is told at once');
    if (outcome === 'opens') pending.resolve('c1');
    else pending.reject({ internal: 'TCP connect failed: Connection to h port 22 timed out' });
    assert.equal(plain(await run).cancelled, true);
    await app.settle();
    assert.deepEqual([app.state.tabs.length, app.state.connectError, app.state.statusMessage],
      [0, '', 'Connection attempt cancelled'], 'the late answer changes nothing on screen');
    assert.deepEqual(plain(app.sent('disconnect')), outcome === 'opens' ? [{ connectionId: 'c1' }] : []);
    assert.equal(app.sent('remote_list').length, 0, 'nothing is listed for a cancelled attempt');
  }

  // A newer attempt with the same id keeps its session.
  const first = deferred();
  const app = await connectingApp({ connect: ({ params: p }) => (p.label === 'old' ? first.promise : p.id), disconnect: () => null, cancel_connect: () => null });
  const { spawnConnect, cancelConnect } = await app.page.load('connectActions.js');
  const stale = spawnConnect({ ...params('c1'), label: 'old' });
  cancelConnect();
  assert.equal((await spawnConnect(params('c1'))).ok, true);
  first.resolve('c1');
  await stale;
  assert.deepEqual([app.state.tabs.length, app.sent('disconnect').length], [1, 0]);
});

test('a failed connect or first listing leaves no tab and reports the host text', async () => {
  for (const [failing, value] of [['connect', { authFailed: 'Authentication failed' }], ['remote_list', 'permission denied']]) {
    const app = await connectingApp({ [failing]: () => { throw value; } });
    const { spawnConnect } = await app.page.load('connectActions.js');
    const result = plain(await spawnConnect(params('c1')));
    const text = typeof value === 'string' ? value : value.authFailed;
    assert.deepEqual(result, { ok: false, error: text, authFailed: failing === 'connect' });
    assert.deepEqual([app.state.tabs.length, app.state.connectLoading, app.state.connectError, app.state.statusMessage],
      [0, false, text, `Connection failed: ${text}`]);
    assert.equal(app.$('.welcome-status .text-red').textContent, text, 'the welcome screen shows it');
  }
});

test('the connect flow shows its spinner while the host is busy', async () => {
  const pending = deferred();
  const app = await connectingApp({ connect: () => pending.promise });
  const { spawnConnect } = await app.page.load('connectActions.js');
  app.state.connectError = 'old';
  const run = spawnConnect(params('c1'));
  assert.deepEqual([app.state.connectLoading, app.state.connectError], [true, '']);
  assert.ok(app.$('.welcome-status .spinner'));
  pending.resolve('c1');
  await run;
  assert.equal(app.state.connectLoading, false);
});

test('history and sites give their own parameters; a site opens its remote folder', async () => {
  const app = await connectingApp();
  const { reconnectFromHistory, connectFromSite } = await app.page.load('connectActions.js');
  await reconnectFromHistory({ host: 'h', port: 2222, username: 'u', connectedAt: 'x', connId: 'c-h', protocol: 'sftp', keyPath: null });
  const site = { id: 's1', name: 'Prod', protocol: 'sftp', host: 'p', port: 22, username: 'deploy', password: 'pw', keyPath: '/k', folder: ' /srv/www/ ', note: null };
  await connectFromSite(site);
  assert.deepEqual(app.sent('connect').map((a) => a.params), [
    { id: 'c-h', label: 'u@h', protocol: 'sftp', host: 'h', port: 2222, username: 'u', password: null, keyPath: null },
    { id: 's1', label: 'Prod', protocol: 'sftp', host: 'p', port: 22, username: 'deploy', password: 'pw', keyPath: '/k' },
  ]);
  const tab = app.state.tabs.find((t) => t.id === 's1');
  assert.equal(tab.remotePath, '/srv/www/');
  assert.deepEqual(plain(tab.remoteEntries.map((e) => [e.name, e.path])), [['..', '/srv'], ['x', '/srv/www//x']]);
  assert.deepEqual(app.sent('remote_list').map((a) => a.path), ['/', '/srv/www/']);
});

test('a site whose folder cannot be listed opens at the root and says why', async () => {
  const app = await connectingApp({
    remote_list: ({ path }) => {
      if (path !== '/') throw { internal: 'No such file' };
      return LISTING;
    },
  });
  const { connectFromSite } = await app.page.load('connectActions.js');
  const result = await connectFromSite({ id: 's1', name: 'Prod', protocol: 'sftp', host: 'p', port: 22, username: 'u', password: null, keyPath: null, folder: '/gone', note: null });
  assert.equal(result.ok, true);
  assert.deepEqual(plain([app.state.tabs[0].remotePath, app.state.tabs[0].remoteEntries]), ['/', LISTING]);
  assert.equal(app.state.statusMessage, 'Remote list error: No such file');
});

test('without a folder a connection opens the server\'s home; a home it cannot list opens the root quietly', async () => {
  const cases = [
    // the home the server names (or its failure), the folder that can be listed, what the tab shows
    [() => '/home/u', '/home/u', '/home/u'],
    [() => '/home/u', '/', '/'],
    [() => { throw { internal: 'realpath failed' }; }, '/', '/'],
  ];
  for (const [home, listable, shown] of cases) {
    const app = await connectingApp({
      remote_home_dir: home,
      remote_list: ({ path }) => {
        if (path !== listable) throw { internal: 'readdir failed: permission denied' };
        return LISTING;
      },
    });
    const { spawnConnect, reconnectFromHistory } = await app.page.load('connectActions.js');
    assert.equal((await spawnConnect(params('c1'))).ok, true);
    await reconnectFromHistory({ host: 'h', port: 22, username: 'u', connectedAt: 'x', connId: 'c-h', protocol: 'sftp', keyPath: null });
    assert.deepEqual(plain(app.state.tabs.map((tab) => tab.remotePath)), [shown, shown], String(listable));
    assert.deepEqual(plain(app.sent('remote_home_dir')), [{ connectionId: 'c1' }, { connectionId: 'c-h' }]);
    assert.equal(app.state.statusMessage, 'Connected to h');
  }
});

test('saving a history entry as a site stores it without secrets and lists it at once', async () => {
  let stored = [];
  const app = await bootApp({
    handlers: {
      save_site: ({ site }) => { stored.push(site); return null; },
      list_sites: () => stored,
    },
  });
  const { saveHistoryAsSite } = await app.page.load('connectActions.js');
  const entry = { host: 'h<b>', port: 21, username: 'u', connectedAt: 'x', connId: 'c-h', protocol: 'ftp', keyPath: null };
  await saveHistoryAsSite(entry);
  assert.deepEqual(app.sent('save_site'), [{ site: {
    id: 'c-h', name: 'u@h<b>', protocol: 'ftp', host: 'h<b>', port: 21, username: 'u', password: null, keyPath: null, folder: null, note: null,
  } }]);
  assert.equal(app.state.sites.length, 1);
  assert.equal(app.state.statusMessage, 'Saved u@h<b> as a site');
  assert.equal(app.$('[data-role="sites-list"] .recent-label').textContent, 'u@h<b>');

  // An entry recorded under a saved site's id is that site: it is not overwritten.
  stored = [{ id: 'c-h', name: 'Prod', protocol: 'ftp', host: 'h<b>', port: 21, username: 'u', password: 'kept', keyPath: null, folder: '/srv', note: null }];
  app.state.sites = stored;
  await saveHistoryAsSite(entry);
  assert.equal(app.sent('save_site').length, 1);
  assert.equal(app.state.statusMessage, 'Prod is already a saved site');
});

test('a failing save changes nothing and says nothing', async () => {
  const app = await bootApp({ handlers: { save_site: () => { throw { internal: 'disk full' }; } } });
  const { saveHistoryAsSite } = await app.page.load('connectActions.js');
  await saveHistoryAsSite({ host: 'h', port: 22, username: 'u', connectedAt: 'x', connId: 'c', protocol: 'sftp', keyPath: null });
  await settle();
  assert.deepEqual([app.state.sites.length, app.state.statusMessage, app.sent('list_sites').length], [0, '', 1]);
});

test('a refused login is told apart from other failures, whatever kind the host gives it', async () => {
  const { isAuthFailure } = await actions();
  const cases = [
    [{ authFailed: 'Authentication failed' }, true],
    [{ internal: 'SSH password auth failed' }, true],
    [{ internal: 'SSH auth failed: no password given, and none of [agent, ~/.ssh/id_ed25519] were accepted.' }, true],
    [{ internal: 'SSH key auth failed (/k)' }, true],
    [{ internal: 'TCP connect failed' }, false],
    [{ invalidInput: 'Password is required for FTP connections.' }, false],
    ['connection refused', false],
  ];
  for (const [error, want] of cases) assert.equal(isAuthFailure(error), want, JSON.stringify(error));
});

test('a dropped connection shows on its tab and pane with Reconnect, which opens it again and lists the folder', async () => {
  let reconnectAnswer = () => Promise.reject({ internal: 'The connection was lost and reconnecting failed: refused' });
  const app = await connectingApp({ reconnect: () => reconnectAnswer() });
  const { spawnConnect } = await app.page.load('connectActions.js');
  await spawnConnect(params('c1'));
  const tab = app.state.tabs[0];
  const notice = () => app.$('[data-pane="remote"] [data-role="notice"]');
  assert.ok(notice().classList.contains('is-hidden'));

  // The host's word: the tab dot, the pane's dot and a line above the table.
  app.bridge.emit('connection-lost', { connectionId: 'c1', reason: 'The connection was lost and reconnecting failed: timed out' });
  app.bridge.emit('connection-lost', { connectionId: 'someone-else', reason: 'x' });
  await app.settle();
  assert.equal(tab.status, 'lost');
  assert.ok(!notice().classList.contains('is-hidden'));
  assert.equal(notice().querySelector('.pane-notice-text').textContent,
    'Connection lost: The connection was lost and reconnecting failed: timed out');
  assert.equal(app.$('[data-pane="remote"] .status-dot').getAttribute('aria-label'), 'Connection lost');
  assert.match(app.$('.tab[data-tab-id="c1"] .tab-select').getAttribute('aria-label'), / — Connection lost$/);
  assert.equal(app.state.statusMessage, 'Connection lost: The connection was lost and reconnecting failed: timed out',
    'the status line no longer says connected');

  // Reconnect while the server is still away: the drop stays, with the new reason.
  app.click(notice().querySelector('[data-action="reconnect"]'));
  await app.settle();
  assert.deepEqual(plain(app.sent('reconnect')), [{ connectionId: 'c1' }]);
  assert.equal(tab.status, 'lost');
  assert.equal(notice().querySelector('.pane-notice-text').textContent,
    'Connection lost: The connection was lost and reconnecting failed: refused');

  // Back: connected, the line goes and the folder is listed again.
  const listed = app.sent('remote_list').length;
  reconnectAnswer = () => null;
  app.click(notice().querySelector('[data-action="reconnect"]'));
  await app.settle();
  assert.equal(tab.status, 'connected');
  assert.ok(notice().classList.contains('is-hidden'));
  assert.equal(app.sent('remote_list').length, listed + 1);

  // A command that reopened the connection by itself clears the drop too.
  app.bridge.emit('connection-lost', { connectionId: 'c1', reason: 'gone' });
  app.bridge.emit('connection-restored', { connectionId: 'c1' });
  await app.settle();
  assert.equal(tab.status, 'connected');
  assert.match(app.state.statusMessage, /^Connected to /);
  assert.ok(notice().classList.contains('is-hidden'));
});

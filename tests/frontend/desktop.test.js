import { test } from 'node:test';
import assert from 'node:assert/strict';
import { bootApp, deferred, QUIET } from './appPage.js';
import { createPage, fakeBridge, plain, settle } from './harness.js';

const SITE = {
  id: 'site-1', name: 'Production', protocol: 'sftp', host: 'files.example.org', port: 2222, username: 'deploy',
  password: 'site-secret', keyPath: '/home/u/.ssh/deploy', folder: '/srv', note: null,
};
const HISTORY_ROW = ['build.example.org', 22, 'ci', '10:00 01.01', 'hist-1', 'sftp', '/home/u/.ssh/ci'];
const link = (fields) => ({ protocol: 'sftp', host: 'files.example.org', port: 2222, username: 'deploy', password: null, path: '/srv/www', ...fields });

/** Boots with these sites and history rows; the links arrive through take_open_urls. */
async function withLinks(links, { sites = [SITE], history = [HISTORY_ROW], connect = () => 'ok' } = {}) {
  const waiting = [...links];
  const app = await bootApp({ handlers: {
    list_sites: () => sites,
    list_history: () => history,
    take_open_urls: () => waiting.splice(0),
    connect: ({ params }) => connect(params),
    remote_list: () => [],
  } });
  await app.settle(10);
  return app;
}

const connected = (app) => app.sent('connect').map(({ params }) => { const { id, ...rest } = params; return rest; });

test('a link connects with what a matching site or history entry supplies, opening its folder', async () => {
  const cases = [
    { name: 'a site for the same server, port, user and protocol gives password and key', link: link(),
      params: { label: 'Production', protocol: 'sftp', host: 'files.example.org', port: 2222, username: 'deploy',
        password: 'site-secret', keyPath: '/home/u/.ssh/deploy' } },
    { name: 'a password in the link wins over the site\'s', link: link({ password: 'from-link' }),
      params: { label: 'Production', protocol: 'sftp', host: 'files.example.org', port: 2222, username: 'deploy',
        password: 'from-link', keyPath: '/home/u/.ssh/deploy' } },
    { name: 'host names match whatever their case', link: link({ host: 'FILES.example.org' }),
      params: { label: 'Production', protocol: 'sftp', host: 'FILES.example.org', port: 2222, username: 'deploy',
        password: 'site-secret', keyPath: '/home/u/.ssh/deploy' } },
    { name: 'a link without a user takes the one site for that server', link: link({ username: null }),
      params: { label: 'Production', protocol: 'sftp', host: 'files.example.org', port: 2222, username: 'deploy',
        password: 'site-secret', keyPath: '/home/u/.ssh/deploy' } },
    { name: 'a history entry gives its key; SFTP then tries keys and the agent',
      link: link({ host: 'build.example.org', port: 22, username: 'ci' }),
      params: { label: 'ci@build.example.org', protocol: 'sftp', host: 'build.example.org', port: 22, username: 'ci',
        password: null, keyPath: '/home/u/.ssh/ci' } },
    { name: 'another port is another server', link: link({ port: 22 }),
      params: { label: 'deploy@files.example.org', protocol: 'sftp', host: 'files.example.org', port: 22,
        username: 'deploy', password: null, keyPath: null } },
    { name: 'another protocol is another server', link: link({ protocol: 'ftps', password: 'pw' }),
      params: { label: 'deploy@files.example.org', protocol: 'ftps', host: 'files.example.org', port: 2222,
        username: 'deploy', password: 'pw', keyPath: null } },
  ];
  for (const c of cases) {
    const app = await withLinks([c.link]);
    assert.deepEqual(connected(app), [c.params], c.name);
    assert.deepEqual(app.sent('remote_list').map((a) => a.path), [c.link.path], `${c.name}: lists the link's folder`);
    const tab = app.state.tabs[0];
    assert.deepEqual(plain([tab.remotePath, tab.status, app.state.showConnectDialog]), [c.link.path, 'connected', false], c.name);
    assert.match(app.sent('connect')[0].params.id, /^[0-9a-f]{8}-[0-9a-f]{4}-4/, `${c.name}: a tab of its own`);
    assert.deepEqual([app.sent('save_site'), app.sent('set_pref').filter((a) => a.value.includes('secret') || a.value.includes('from-link'))],
      [[], []], `${c.name}: nothing is stored`);
  }
});

test('a link that lacks something opens the connect dialog filled in, focused on what is missing', async () => {
  const cases = [
    { name: 'no user, and no single site to take it from', link: link({ username: null, host: 'new.example.org' }),
      fields: { host: 'new.example.org', port: '2222', username: '', password: '' }, focus: 'username' },
    { name: 'no user, and two sites for that server', sites: [SITE, { ...SITE, id: 'site-2', username: 'other' }],
      link: link({ username: null }), fields: { host: 'files.example.org', port: '2222', username: '', password: '' },
      focus: 'username' },
    { name: 'FTP always needs a password', link: link({ protocol: 'ftp', host: 'ftp.example.org', port: 21, username: 'anne' }),
      fields: { host: 'ftp.example.org', port: '21', username: 'anne', password: '' }, focus: 'password' },
  ];
  for (const c of cases) {
    const app = await withLinks([c.link], { sites: c.sites ?? [SITE] });
    await new Promise((r) => setTimeout(r, 10));
    assert.deepEqual(app.sent('connect'), [], `${c.name}: no attempt`);
    assert.equal(app.state.showConnectDialog, true, c.name);
    const value = (field) => app.$(`.overlay [data-field="${field}"]`).value;
    assert.deepEqual(Object.fromEntries(Object.keys(c.fields).map((f) => [f, value(f)])), c.fields, c.name);
    assert.equal(app.document.activeElement?.dataset.field, c.focus, `${c.name}: focus`);
  }

  // What is typed then connects, and the link's folder opens.
  const app = await withLinks([link({ protocol: 'ftp', host: 'ftp.example.org', port: 21, username: 'anne', path: '/pub/x' })]);
  await new Promise((r) => setTimeout(r, 10));
  app.type('.overlay [data-field="password"]', 'typed');
  app.click('.overlay [data-action="submit"]');
  await app.settle(10);
  assert.deepEqual(connected(app).map((p) => [p.protocol, p.host, p.port, p.username, p.password]),
    [['ftp', 'ftp.example.org', 21, 'anne', 'typed']]);
  assert.deepEqual(plain([app.state.tabs[0].remotePath, app.state.showConnectDialog]), ['/pub/x', false]);
});

test('a failed login reopens the dialog with the link filled in and the error shown', async () => {
  const app = await withLinks([link({ host: 'other.example.org', password: 'wrong' })], {
    connect: () => { throw { internal: 'SSH password auth failed' }; },
  });
  await new Promise((r) => setTimeout(r, 10));
  assert.equal(app.state.showConnectDialog, true);
  assert.equal(app.$('.overlay [data-role="error"]').textContent, 'SSH password auth failed');
  assert.deepEqual(['host', 'username', 'password'].map((f) => app.$(`.overlay [data-field="${f}"]`).value),
    ['other.example.org', 'deploy', 'wrong']);
  assert.equal(app.document.activeElement?.dataset.field, 'password');
});

test('links handed over later are taken when the host says so, each once; a bad one is said in the status bar', async () => {
  const waiting = [];
  const app = await bootApp({ handlers: {
    list_sites: () => [SITE], take_open_urls: () => waiting.splice(0), connect: () => 'ok', remote_list: () => [],
  } });
  await app.settle(10);
  assert.deepEqual([app.sent('take_open_urls').length, app.state.tabs.length], [1, 0], 'boot asks once');
  waiting.push(link(), { error: 'the port must be a number from 1 to 65535' });
  app.bridge.emit('open-url', {});
  await app.settle(10);
  assert.equal(app.state.tabs.length, 1);
  assert.equal(app.state.statusMessage, 'Cannot open the link: the port must be a number from 1 to 65535');
  app.bridge.emit('open-url', {});
  await app.settle(10);
  assert.deepEqual([app.sent('take_open_urls').length, app.state.tabs.length], [3, 1], 'nothing is opened twice');
});

// ---- Drops ----

async function dropApp({ stat = {}, tasks = [] } = {}) {
  let nextTask = 1;
  const app = await bootApp({ handlers: {
    local_stat: ({ path }) => {
      if (!(path in stat)) throw { internal: 'No such file or directory (os error 2)' };
      return stat[path];
    },
    enqueue_transfer: () => `task-${nextTask++}`,
    list_tasks: () => tasks,
    local_list: () => [],
  } });
  const tab = {
    id: 'c1', label: 'u@h', params: { id: 'c1', host: 'h', port: 22, username: 'u', protocol: 'sftp' }, status: 'connected',
    remotePath: '/srv/in', remoteEntries: [], remoteSelected: [], remoteSelectAnchor: null, loading: false,
    sort: { col: 'name', dir: 'asc' },
  };
  app.state.tabs.push(tab);
  app.state.layout.panes = [{ id: 'pane-0', tabId: null, flex: 1 }, { id: 'pane-1', tabId: 'c1', flex: 1 }];
  app.store.notify();
  await app.settle();
  // jsdom lays nothing out: the point names the pane directly.
  const cells = { local: app.$('[data-pane-id="pane-0"] [data-pane]'), remote: app.$('[data-pane-id="pane-1"] [data-pane]') };
  let under = null;
  const asked = [];
  app.document.elementFromPoint = (x, y) => { asked.push([x, y]); return under; };
  const drop = async (where, paths) => {
    under = where === 'outside' ? app.document.body : cells[where];
    // The view is drawn at 1.5 times the page's pixels (the desktop's text scale).
    app.bridge.emit('files-dropped', { paths, x: 30, y: 60, viewWidth: app.window.innerWidth * 1.5, viewHeight: 900 });
    await app.settle(10);
  };
  return { app, tab, drop, asked };
}

const fileAt = (path, size) => ({ name: path.split('/').pop(), path, kind: 'file', size, modified: 1, permissions: null });
const dirAt = (path) => ({ name: path.split('/').pop(), path, kind: 'dir', size: null, modified: 1, permissions: null });

test('files dropped from the file manager onto a remote pane are queued for upload into its folder', async () => {
  const { app, drop, asked } = await dropApp({ stat: {
    '/home/u/a.txt': fileAt('/home/u/a.txt', 10), '/home/u/b.bin': fileAt('/home/u/b.bin', 2048), '/home/u/docs': dirAt('/home/u/docs'),
  } });
  await drop('remote', ['/home/u/a.txt', '/home/u/b.bin']);
  assert.deepEqual(asked, [[20, 40]], 'the view\'s point in the page\'s pixels');
  assert.deepEqual(app.sent('enqueue_transfer'), [
    { kind: 'upload', connectionId: 'c1', localPath: '/home/u/a.txt', remotePath: '/srv/in/a.txt', fileName: 'a.txt', totalBytes: 10 },
    { kind: 'upload', connectionId: 'c1', localPath: '/home/u/b.bin', remotePath: '/srv/in/b.bin', fileName: 'b.bin', totalBytes: 2048 },
  ]);
  assert.equal(app.state.statusMessage, 'Queued 2 uploads');
  assert.equal(app.state.queueTasks.length, 2);

  await drop('remote', ['/home/u/docs', '/home/u/a.txt']);
  assert.deepEqual(app.sent('enqueue_transfer').slice(2).map((a) => [a.localPath, a.remotePath, a.totalBytes]),
    [['/home/u/docs', '/srv/in/docs', 0], ['/home/u/a.txt', '/srv/in/a.txt', 10]], 'a folder goes as one job, its size unknown');
  assert.equal(app.state.statusMessage, 'Queued 2 uploads');

  await drop('remote', ['/home/u/gone.txt']);
  assert.equal(app.state.statusMessage, 'Cannot read /home/u/gone.txt: No such file or directory (os error 2)');
  await drop('outside', ['/home/u/a.txt']);
  assert.equal(app.sent('enqueue_transfer').length, 4, 'a drop outside the panes does nothing');
});

test('a drop onto the Local pane copies nothing and shows the dropped folder, or the dropped file\'s folder', async () => {
  const { app, drop } = await dropApp({ stat: { '/data/photos': dirAt('/data/photos'), '/data/notes/todo.txt': fileAt('/data/notes/todo.txt', 5) } });
  await drop('local', ['/data/photos']);
  assert.equal(app.state.local.path, '/data/photos');
  await drop('local', ['/data/notes/todo.txt']);
  assert.equal(app.state.local.path, '/data/notes');
  assert.deepEqual([app.sent('enqueue_transfer'), app.sent('local_move_into')], [[], []]);
});

test('a drop onto a pane whose connection is down queues nothing', async () => {
  const { app, tab, drop } = await dropApp({ stat: { '/home/u/a.txt': fileAt('/home/u/a.txt', 1) } });
  tab.status = 'disconnected';
  await drop('remote', ['/home/u/a.txt']);
  assert.deepEqual(app.sent('enqueue_transfer'), []);
  assert.equal(app.state.statusMessage, 'No active connection');
});

// ---- Notifications ----

test('long transfers that end are summed up for the desktop, failures first; short ones are not', async () => {
  const app = await bootApp({ handlers: { show_notification: () => true } });
  const desktop = await app.page.load('desktopActions.js');
  const i18n = await app.page.load('i18n.js');
  const set = (id, taskState, extra = {}) => {
    let task = app.state.queueTasks.find((t) => t.id === id);
    if (!task) app.state.queueTasks.push(task = { id, totalBytes: 0, transferredBytes: 0, ...extra });
    task.state = taskState;
    Object.assign(task, extra);
  };
  const run = (steps) => {
    for (const [at, id, taskState, extra] of steps) {
      set(id, taskState, extra);
      desktop.trackTransfer({ id, state: taskState }, at);
    }
  };

  run([[0, 'a', 'running', { totalBytes: 1048576 }], [0, 'b', 'queued', { totalBytes: 2097152 }], [0, 'c', 'queued'],
    [4000, 'a', 'completed'], [4000, 'b', 'running'], [9000, 'b', 'completed'], [9000, 'c', 'running']]);
  assert.deepEqual(app.sent('show_notification'), [], 'nothing while tasks remain');
  run([[12000, 'c', { failed: 'connection lost' }]]);
  assert.deepEqual(app.sent('show_notification'), [{ title: 'Some transfers failed', body: 'Failed: 1 · Done: 2 files, 3.0 MB' }]);

  app.state.queueTasks.length = 0;
  run([[20000, 'd', 'running', { totalBytes: 5 }], [29000, 'd', 'completed']]);
  assert.equal(app.sent('show_notification').length, 1, 'ten seconds or less: no notification');

  app.state.queueTasks.length = 0;
  run([[30000, 'e', 'running', { totalBytes: 5 }], [50000, 'e', 'cancelled']]);
  assert.equal(app.sent('show_notification').length, 1, 'only cancelled: nothing to tell');

  app.state.queueTasks.length = 0;
  i18n.setLocale('de');
  run([[60000, 'f', 'running', { totalBytes: 10 }], [60000, 'g', 'queued', { totalBytes: 10 }], [70001, 'f', 'completed']]);
  // The queued one is removed by the user rather than run.
  app.state.queueTasks.splice(app.state.queueTasks.findIndex((t) => t.id === 'g'), 1);
  desktop.endIfIdle(70002);
  assert.deepEqual(app.sent('show_notification')[1], { title: 'Übertragungen abgeschlossen', body: 'Fertig: 1 Dateien, 10 B' });
});

test('task changes from the host are followed from boot on', async () => {
  const answer = deferred();
  const app = await bootApp({ handlers: { show_notification: () => answer.promise, list_tasks: () => [{ id: 't', state: 'queued', totalBytes: 7, transferredBytes: 0 }] } });
  const realNow = Date.now;
  let now = 1000;
  app.window.Date.now = () => now;
  globalThis.Date.now = () => now;
  try {
    app.bridge.emit('transfer-state-changed', { id: 't', state: 'running' });
    now = 15000;
    app.bridge.emit('transfer-state-changed', { id: 't', state: 'completed' });
  } finally {
    globalThis.Date.now = realNow;
  }
  answer.resolve(false);
  await app.settle();
  assert.deepEqual(app.sent('show_notification'), [{ title: 'Transfers finished', body: 'Done: 1 files, 7 B' }]);
});

// ---- The desktop's colour scheme ----

test('until a theme is picked the window shell\'s colour scheme decides, and its changes apply at once', async () => {
  let stored = null;
  const app = await bootApp({ handlers: {
    system_color_scheme: () => 'light',
    get_pref: ({ key }) => (key === 'ui_theme' ? stored : null),
    set_pref: ({ key, value }) => { if (key === 'ui_theme') stored = value; return null; },
  } });
  const root = app.document.documentElement;
  assert.deepEqual([root.dataset.theme, app.state.settings.theme, app.state.settings.followSystemTheme], ['frost', 'frost', true]);
  app.bridge.emit('color-scheme-changed', { scheme: 'dark' });
  assert.deepEqual([root.dataset.theme, root.style.colorScheme], ['ember', 'dark']);
  app.bridge.emit('color-scheme-changed', { scheme: 'purple' });
  assert.equal(root.dataset.theme, 'ember', 'an unknown scheme changes nothing');

  const settings = await app.page.load('settingsActions.js');
  settings.setTheme('midnight');
  app.bridge.emit('color-scheme-changed', { scheme: 'light' });
  assert.deepEqual([root.dataset.theme, stored], ['midnight', 'midnight'], 'a picked theme stays');
  await settings.followSystemTheme();
  await app.settle();
  assert.deepEqual([root.dataset.theme, stored, app.state.settings.followSystemTheme], ['frost', '', true],
    'following again takes the scheme heard meanwhile, stored as no theme');
  assert.equal(app.bridge.listenerCount('color-scheme-changed'), 1, 'one subscription for the page\'s life');
});

test('the settings switch follows the system again, or keeps what is shown as the user\'s theme', async () => {
  const table = new Map([['ui_theme', 'dawn']]);
  const app = await bootApp({ handlers: {
    system_color_scheme: () => 'dark',
    get_pref: ({ key }) => table.get(key) ?? null,
    set_pref: ({ key, value }) => { table.set(key, value); return null; },
  } });
  const dialog = await app.page.load('components/settingsDialog.js');
  dialog.openSettings();
  await app.settle();
  app.click('.overlay [data-section="appearance"]');
  const follow = () => app.$('[data-action="toggle-follow-system"] .switch').classList.contains('on');
  assert.deepEqual([follow(), app.document.documentElement.dataset.theme], [false, 'dawn']);
  app.click('[data-action="toggle-follow-system"] .settings-label');
  await app.settle();
  assert.deepEqual([follow(), app.document.documentElement.dataset.theme, table.get('ui_theme')], [true, 'ember', '']);
  assert.equal(app.$('[data-action="toggle-follow-system"] .settings-label').textContent, 'Follow the system');
  app.click('[data-action="toggle-follow-system"] .switch');
  await app.settle();
  assert.deepEqual([follow(), app.document.documentElement.dataset.theme, table.get('ui_theme')], [false, 'ember', 'ember']);
  app.click('[data-action="toggle-follow-system"] .switch');
  await app.settle();
  app.click('[data-theme-id="forest"]');
  await app.settle();
  assert.deepEqual([follow(), table.get('ui_theme')], [false, 'forest'], 'picking a theme stops following');
});

test('without a window shell the browser\'s prefers-color-scheme stands in', async () => {
  const bridge = fakeBridge({ ...QUIET, system_color_scheme: () => null });
  const page = createPage({ bridge });
  const listeners = [];
  const query = { matches: false, addEventListener: (type, fn) => listeners.push([type, fn]) };
  page.window.matchMedia = (text) => (text === '(prefers-color-scheme: dark)' ? query : null);
  await page.load('main.js');
  await settle();
  const root = page.document.documentElement;
  assert.equal(root.dataset.theme, 'frost');
  assert.deepEqual(listeners.map(([type]) => type), ['change']);
  listeners[0][1]({ matches: true });
  assert.equal(root.dataset.theme, 'ember');
});

test('the quit question: Keep running and Escape keep the window, Quit closes it, texts follow the count and language', async () => {
  const app = await bootApp({ handlers: { 'plugin:window|close': () => null } });
  const dialog = () => app.$('[data-role="quit-dialog"]');
  const title = () => dialog()?.querySelector('.dialog-title')?.textContent ?? null;

  app.bridge.emit('quit-requested', { transfers: 3 });
  await app.settle();
  assert.equal(title(), 'Quit and stop 3 transfers?');
  assert.equal(app.document.activeElement?.dataset.role, 'keep', 'Enter must not end transfers');
  app.$('[data-role="quit-dialog"] [data-role="keep"]').click();
  await app.settle();
  assert.equal(dialog(), null);

  app.bridge.emit('quit-requested', { transfers: 1 });
  await app.settle();
  assert.equal(title(), 'Quit and stop 1 transfer?');
  app.key(app.document.body, 'Escape');
  await app.settle();
  assert.equal(dialog(), null);
  assert.equal(app.sent('plugin:window|close').length, 0, 'keeping running asks the host nothing');

  const settings = await app.page.load('settingsActions.js');
  settings.setLanguage('de');
  app.bridge.emit('quit-requested', { transfers: 2 });
  await app.settle();
  assert.equal(title(), 'Beenden und 2 Übertragungen abbrechen?');
  app.$('[data-role="quit-dialog"] [data-role="quit"]').click();
  await app.settle();
  assert.equal(dialog(), null);
  assert.equal(app.sent('plugin:window|close').length, 1);
});

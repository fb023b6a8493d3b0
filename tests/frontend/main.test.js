import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createPage, fakeBridge, settle, plain } from './harness.js';

const BOOT_OK = {
  list_history: () => [], list_tasks: () => [], list_sites: () => [], platform_info: () => ({ os: 'linux', desktop: null, session: null }),
  // What the real preference and local-folder steps of boot ask for.
  get_pref: () => null, local_home_dir: () => '/home/u', local_list: () => [], list_bookmarks: () => [],
};

// Stand-in components that record each call of the mount contract into globalThis.calls.
const RECORD = (names) => names.map((name) =>
  `export function ${name}(el) { (globalThis.calls ??= []).push(${JSON.stringify(name)}); if (el) el.dataset.drawn = (el.dataset.drawn ?? '') + ${JSON.stringify(name)} + ' '; }`).join('\n');
// Stand-ins for every mounted component, and for the keyboard module, which opens the real dialogs.
const COMPONENTS = {
  'shortcuts.js': RECORD(['initShortcuts']),
  'components/welcome.js': RECORD(['renderWelcome', 'updateWelcome']),
  'components/toolbar.js': RECORD(['renderToolbar', 'updateToolbarIfNeeded']),
  'components/sidebar.js': RECORD(['renderSidebar', 'updateSidebarIfNeeded']),
  'components/tabs.js': RECORD(['renderTabBar']),
  'components/paneLayout.js': RECORD(['renderPanes', 'updatePanes']),
  'components/queuePanel.js': RECORD(['renderQueuePanel', 'updateQueuePanelIfNeeded']),
  'components/statusBar.js': RECORD(['renderStatusBar', 'updateStatusBarIfNeeded']),
  'components/connectDialog.js': RECORD(['renderConnectDialog']),
  'components/historyPopup.js': RECORD(['renderHistoryPopup']),
  'components/opDialogs.js': `${RECORD(['renderOpDialogs'])}
    import { state, notify } from '../store.js';
    export function closeDialog() { (globalThis.calls ??= []).push('closeDialog'); state.dialog = null; notify(); }`,
  'components/settingsDialog.js': RECORD(['renderSettingsDialog']),
  'components/siteManager.js': RECORD(['renderSiteManager']),
};

async function boot({ handlers = BOOT_OK, modules = {} } = {}) {
  const bridge = fakeBridge(handlers);
  const page = createPage({ bridge, modules });
  await page.load('main.js');
  const store = await page.load('store.js');
  return { bridge, page, store, screen: () => page.document.querySelector('#screen-root > .screen') };
}

const calls = (page) => page.window.calls ?? [];
const TAB = { id: 'c1', label: 'u@h', params: {}, status: 'connected', remotePath: '/', remoteEntries: [],
  remoteSelected: [], remoteSelectAnchor: null, loading: false, sort: { col: 'name', dir: 'asc' } };

test('the welcome screen is painted before any command has answered', async () => {
  const never = () => new Promise(() => {});
  const { page, screen } = await boot({ handlers: { list_history: never, list_tasks: never, list_sites: never, platform_info: never } });
  assert.ok(screen(), 'a screen exists');
  assert.equal(page.document.querySelector('.app-shell'), null);
  assert.equal(page.document.documentElement.dataset.platform, 'linux');
  assert.deepEqual(page.errors, []);
});

test('boot takes each list that succeeds, whatever the others do', async () => {
  const lists = {
    list_history: [['h', 22, 'u', '10:00 01.01', 'c0', 'sftp', null]],
    list_tasks: [{ id: 't1', state: 'queued' }],
    list_sites: [{ id: 's1', name: 'site' }],
  };
  const field = { list_history: 'history', list_tasks: 'queueTasks', list_sites: 'sites' };
  for (const failing of [null, 'list_history', 'list_tasks', 'list_sites']) {
    const handlers = { platform_info: () => ({}) };
    for (const [cmd, value] of Object.entries(lists)) {
      handlers[cmd] = cmd === failing ? () => { throw { internal: 'disk I/O error' }; } : () => value;
    }
    const { page, store } = await boot({ handlers });
    await settle();
    for (const cmd of Object.keys(lists)) {
      const got = plain(store.state[field[cmd]]);
      if (cmd === failing) assert.deepEqual(got, [], `${cmd} failed and stays empty`);
      else assert.equal(got.length, 1, `${cmd} used while ${failing} failed`);
    }
    if (failing !== 'list_history') {
      assert.deepEqual(plain(store.state.history[0]),
        { host: 'h', port: 22, username: 'u', connectedAt: '10:00 01.01', connId: 'c0', protocol: 'sftp', keyPath: null });
    }
    assert.deepEqual(page.errors, []);
  }
});

test('transfer events update known tasks and drop unknown ids without a render', async () => {
  const { bridge, store } = await boot({
    handlers: { ...BOOT_OK, list_tasks: () => [{ id: 't1', state: 'queued', transferredBytes: 0, speed: null, etaSecs: null }] },
  });
  await settle();
  let renders = 0;
  store.subscribe(() => renders++);

  bridge.emit('transfer-progress', { id: 'ghost', transferred_bytes: 5, speed: 1, eta_secs: 1 });
  bridge.emit('transfer-state-changed', { id: 'ghost', state: 'running' });
  bridge.emit('transfer-removed', { id: 'ghost' });
  assert.equal(renders, 0);
  assert.deepEqual(plain(store.state.queueTasks), [{ id: 't1', state: 'queued', transferredBytes: 0, speed: null, etaSecs: null }]);

  bridge.emit('transfer-state-changed', { id: 't1', state: 'running' });
  bridge.emit('transfer-progress', { id: 't1', transferred_bytes: 4096, speed: 2048, eta_secs: 7 });
  assert.equal(renders, 2);
  assert.deepEqual(plain(store.state.queueTasks[0]), { id: 't1', state: 'running', transferredBytes: 4096, speed: 2048, etaSecs: 7 });
  bridge.emit('transfer-state-changed', { id: 't1', state: { failed: 'Permission denied' } });
  assert.deepEqual(plain(store.state.queueTasks[0].state), { failed: 'Permission denied' });
  bridge.emit('transfer-removed', { id: 't1' });
  assert.deepEqual(plain(store.state.queueTasks), []);
  assert.equal(renders, 4);
});

test('boot follows the transfer events before it reads the task list, and keeps them when a later step fails', async () => {
  const broken = () => { throw { internal: 'database is locked' }; };
  // The queue follows every transfer event, the panes follow state changes and folder jobs'
  // progress, and the conflict questions follow state changes and removals (a stopped task's
  // question goes) from the start; the desktop's notifications (state changes and removals) join
  // at the end of a complete boot.
  const early = { 'transfer-progress': 2, 'transfer-state-changed': 3, 'transfer-removed': 2 };
  const complete = { 'transfer-progress': 2, 'transfer-state-changed': 4, 'transfer-removed': 3 };
  const cases = [
    // the command that fails (the first of loadSettings or of initLocal), listeners at the end
    [null, complete],
    ['get_pref', early],
    ['local_home_dir', early],
  ];
  for (const [failing, listeners] of cases) {
    let atTaskList = null;
    const handlers = {
      ...BOOT_OK,
      list_tasks: () => {
        atTaskList = Object.fromEntries(Object.keys(early).map((event) => [event, bridge.listenerCount(event)]));
        return [{ id: 't1', state: 'running', transferredBytes: 0, speed: null, etaSecs: null }];
      },
      ...(failing ? { [failing]: broken } : {}),
    };
    const bridge = fakeBridge(handlers);
    const page = createPage({ bridge, modules: { 'shortcuts.js': COMPONENTS['shortcuts.js'] } });
    await (await page.load('main.js')).bootEnded;
    const store = await page.load('store.js');
    assert.deepEqual(atTaskList, early, `followed before list_tasks (fail at ${failing})`);
    assert.deepEqual(plain(calls(page)), ['initShortcuts'], `fail at ${failing}`);
    const sent = bridge.calls.map(([cmd]) => cmd);
    const firstPref = sent.indexOf('get_pref');
    const home = sent.indexOf('local_home_dir');
    assert.ok(firstPref !== -1, 'loadSettings ran');
    if (failing === 'get_pref') assert.equal(home, -1, 'initLocal did not run after loadSettings failed');
    else assert.ok(home > sent.lastIndexOf('get_pref'), 'initLocal ran after loadSettings');
    for (const [event, count] of Object.entries(listeners)) {
      assert.equal(bridge.listenerCount(event), count, `${event} with failure at ${failing}`);
    }
    bridge.emit('transfer-state-changed', { id: 't1', state: 'completed' });
    assert.equal(store.state.queueTasks[0].state, 'completed', `the queue follows (fail at ${failing})`);
  }
});

test('Escape closes the topmost overlay only, in the fixed order', async () => {
  const cases = [
    // open overlays, what is still open after one Escape
    [{ dialog: { kind: 'mkdir', value: '' }, showSiteManager: true }, { showSiteManager: true }],
    [{ showSiteManager: true, showConnectDialog: true, showSettingsDialog: true }, { showConnectDialog: true, showSettingsDialog: true }],
    [{ showConnectDialog: true, showSettingsDialog: true }, { showSettingsDialog: true }],
    // While connecting, Escape stops the attempt and closes its dialog.
    [{ showConnectDialog: true, connectLoading: true, showSettingsDialog: true, showHistoryPopup: true },
      { showSettingsDialog: true, showHistoryPopup: true }],
    [{ showConnectDialog: true, connectLoading: true, showHistoryPopup: true }, { showHistoryPopup: true }],
    [{ showConnectDialog: true, connectLoading: true }, {}],
    [{ showHistoryPopup: true }, {}],
  ];
  const FLAGS = ['showSiteManager', 'showConnectDialog', 'connectLoading', 'showSettingsDialog', 'showHistoryPopup'];
  const openOf = (state) => {
    const open = Object.fromEntries(FLAGS.filter((f) => state[f]).map((f) => [f, true]));
    if (state.dialog) open.dialog = plain(state.dialog);
    return open;
  };
  const { page, store } = await boot({ modules: COMPONENTS });
  await settle();
  for (const [open, after] of cases) {
    Object.assign(store.state, { dialog: null }, Object.fromEntries(FLAGS.map((f) => [f, false])), open);
    page.window.calls = [];
    const input = page.document.createElement('input');
    page.document.body.append(input);
    input.focus();
    input.dispatchEvent(new page.window.KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    input.remove();
    assert.deepEqual(openOf(store.state), after, JSON.stringify(open));
    const closedSomething = JSON.stringify(openOf(store.state)) !== JSON.stringify(open);
    assert.equal(calls(page).includes('renderConnectDialog'), closedSomething, `re-rendered only when something closed: ${JSON.stringify(open)}`);
    assert.equal(calls(page).includes('closeDialog'), Boolean(open.dialog));
  }
  // Other keys do nothing.
  store.state.showHistoryPopup = true;
  page.window.dispatchEvent(new page.window.KeyboardEvent('keydown', { key: 'Enter' }));
  assert.equal(store.state.showHistoryPopup, true);
});

test('with the real components Escape closes an operation dialog', async () => {
  const { page, store } = await boot();
  store.state.dialog = { kind: 'delete', names: ['a'] };
  page.window.dispatchEvent(new page.window.KeyboardEvent('keydown', { key: 'Escape' }));
  assert.equal(store.state.dialog, null);
});

test('screens switch with the tabs, rebuild on a language change, and keep overlays', async () => {
  const { page, store, screen } = await boot({ modules: COMPONENTS });
  await settle();
  const welcome = screen();
  assert.match(welcome.dataset.drawn, /^renderWelcome (updateWelcome )*$/);

  page.window.calls = [];
  store.notify();
  assert.equal(screen(), welcome, 'the same screen is only updated');
  assert.deepEqual(plain(calls(page)), ['updateWelcome', 'renderConnectDialog', 'renderHistoryPopup',
    'renderOpDialogs', 'renderSettingsDialog', 'renderSiteManager']);

  const overlay = page.document.createElement('div');
  overlay.className = 'overlay';
  page.document.body.append(overlay);

  page.window.calls = [];
  store.state.tabs.push({ ...TAB });
  store.notify();
  const shell = screen();
  assert.ok(shell.classList.contains('app-shell'));
  assert.equal(welcome.isConnected, false);
  assert.deepEqual([...shell.children].map((el) => el.className), ['toolbar', 'app-body']);
  assert.deepEqual([...shell.querySelector('.app-body').children].map((el) => el.className), ['sidebar', 'main-content']);
  assert.deepEqual([...shell.querySelector('.main-content').children].map((el) => el.dataset.role), ['tabbar', 'panes', 'queue', 'statusbar']);
  assert.deepEqual(plain(calls(page)), ['renderToolbar', 'renderSidebar', 'renderTabBar', 'renderPanes',
    'renderQueuePanel', 'renderStatusBar', 'renderConnectDialog', 'renderHistoryPopup', 'renderOpDialogs',
    'renderSettingsDialog', 'renderSiteManager']);
  assert.equal(shell.querySelector('[data-role="toolbar"]').dataset.drawn, 'renderToolbar ');

  page.window.calls = [];
  store.notify();
  assert.equal(screen(), shell);
  assert.deepEqual(plain(calls(page)).slice(0, 6), ['updateToolbarIfNeeded', 'updateSidebarIfNeeded',
    'renderTabBar', 'updatePanes', 'updateQueuePanelIfNeeded', 'updateStatusBarIfNeeded']);

  store.state.settings.language = 'fr';
  store.notify();
  assert.notEqual(screen(), shell, 'a language change rebuilds the screen');
  assert.ok(screen().classList.contains('app-shell'));
  assert.equal(page.document.querySelectorAll('#screen-root > .screen').length, 1);
  assert.ok(overlay.isConnected, 'overlays survive screen rebuilds');

  store.state.tabs.length = 0;
  store.notify();
  assert.ok(!screen().classList.contains('app-shell'), 'closing the last tab shows the welcome screen');
  assert.deepEqual(page.errors, []);
});

test('panel visibility follows the settings', async () => {
  const { page, store } = await boot();
  store.state.tabs.push({ ...TAB });
  const cases = [
    // toolbar, sidebar, status bar, queue panel -> hidden roles, main-content classes
    [[true, true, true, true], [], []],
    [[false, true, true, true], ['toolbar'], ['no-toolbar']],
    [[true, false, true, true], ['sidebar'], ['no-sidebar']],
    [[true, true, false, true], ['statusbar'], []],
    [[true, true, true, false], ['queue'], []],
    [[true, true, false, false], ['queue', 'statusbar'], ['no-status']],
    [[false, false, false, false], ['queue', 'sidebar', 'statusbar', 'toolbar'], ['no-sidebar', 'no-status', 'no-toolbar']],
  ];
  for (const [[showToolbar, showSidebar, showStatusBar, showQueuePanel], hidden, classes] of cases) {
    Object.assign(store.state.settings, { showToolbar, showSidebar, showStatusBar, showQueuePanel });
    store.notify();
    const doc = page.document;
    assert.deepEqual([...doc.querySelectorAll('[data-role].hidden')].map((el) => el.dataset.role).sort(), hidden);
    const content = doc.querySelector('.main-content');
    assert.deepEqual([...content.classList].filter((c) => c.startsWith('no-')).sort(), classes);
  }
  // A rebuilt screen starts with the same visibility.
  store.state.settings.language = 'de';
  store.notify();
  assert.equal(page.document.querySelectorAll('[data-role].hidden').length, 4);
});

test('a failing component is reported and does not stop the others', async () => {
  const modules = { ...COMPONENTS, 'components/toolbar.js': "export function renderToolbar() { throw new Error('boom'); }\nexport function updateToolbarIfNeeded() {}" };
  const { page, store } = await boot({ modules });
  page.window.calls = [];
  store.state.tabs.push({ ...TAB });
  store.notify();
  assert.ok(calls(page).includes('renderSidebar'));
  assert.ok(calls(page).includes('renderSiteManager'));
  assert.equal(page.errors.length, 1);
  assert.match(page.errors[0], /renderToolbar/);
});

test('a component module that fails to load, lacks a mounted function or is missing stops the page', async () => {
  const cases = [
    [{ 'components/statusBar.js': 'export const x = ;' }, /Unexpected token/],
    [{ 'components/statusBar.js': "export function renderStatusBar() {}" }, /updateStatusBarIfNeeded/],
    [{ 'components/statusBar.js': null }, /statusBar\.js/],
  ];
  for (const [modules, error] of cases) {
    const page = createPage({ bridge: fakeBridge(BOOT_OK), modules });
    await assert.rejects(page.load('main.js'), error);
    assert.equal(page.document.querySelector('#screen-root > .screen'), null, 'nothing is painted');
  }
});

test('a notify() during a render leads to one more pass, not a nested one', async () => {
  const modules = {
    ...COMPONENTS,
    'components/welcome.js': `import { state, notify } from '../store.js';
      let depth = 0;
      export function renderWelcome() {}
      export function updateWelcome() {
        depth++; (globalThis.depths ??= []).push(depth);
        if (!state.statusMessage) { state.statusMessage = 'x'; notify(); }
        depth--;
      }`,
  };
  const { page, store } = await boot({ modules });
  await settle();
  page.window.depths = [];
  store.state.statusMessage = '';
  store.notify();
  assert.deepEqual(plain(page.window.depths), [1, 1]);
});

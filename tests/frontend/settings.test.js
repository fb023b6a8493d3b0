import { test } from 'node:test';
import assert from 'node:assert/strict';
import { plain } from './harness.js';
import { bootApp, deferred } from './appPage.js';

/** A preference table as the host keeps it: text values, null for keys never written. */
function prefs(initial = {}) {
  const table = new Map(Object.entries(initial));
  return {
    table,
    handlers: {
      get_pref: ({ key }) => (table.has(key) ? table.get(key) : null),
      set_pref: ({ key, value }) => { table.set(key, value); return null; },
    },
  };
}

async function openSettings({ stored = {}, handlers = {}, modules = {} } = {}) {
  const table = prefs(stored);
  const app = await bootApp({ handlers: { ...table.handlers, ...handlers }, modules });
  const dialog = await app.page.load('components/settingsDialog.js');
  dialog.openSettings();
  await app.settle();
  const section = (id) => app.click(`.overlay [data-section="${id}"]`);
  const content = () => app.$('.overlay [data-role="content"]');
  return { ...app, table: table.table, dialog, section, content };
}

const activeIn = (app, selector) => app.$$(`${selector} .active`).map((el) => el.textContent.trim());

test('with nothing stored the dialog shows the defaults', async () => {
  const app = await openSettings();
  const { $, section } = app;
  assert.equal($('.overlay [data-role="title"]').textContent, 'Settings');
  assert.deepEqual(app.$$('.overlay .settings-nav-item').map((b) => b.textContent),
    ['General', 'Appearance', 'Connections', 'History', 'Security', 'Transfers', 'About']);
  assert.ok($('[data-action="toggle-confirm-delete"] .switch').classList.contains('on'));
  assert.equal($('[data-action="set-language"]').value, 'en');
  assert.equal($('[data-role="startup-folder"]').textContent, 'Home directory');
  section('appearance');
  assert.deepEqual(app.$$('.theme-card.active').map((c) => c.dataset.themeId), ['ember']);
  assert.equal(app.$$('[data-panel-toggle] .switch.on').length, 4);
  section('transfers');
  assert.deepEqual(activeIn(app, '[data-action="set-max-concurrent"]'), ['2']);
  assert.deepEqual(activeIn(app, '[data-action="set-auto-clear"]'), ['Never']);
  assert.equal(app.document.documentElement.dataset.theme, 'ember',
    'no stored theme: the desktop decides, and a page that cannot ask one is dark');
});

test('stored preferences are applied at boot, the concurrency also sent to the host', async () => {
  const app = await openSettings({ stored: {
    confirm_before_delete: 'false', default_local_folder: '/data/work', auto_clear_completed_secs: '30',
    max_concurrent_transfers: '4', ui_theme: 'frost', language: 'ja', show_hidden_files: 'false',
    trust_new_hosts: 'accept', preserve_modified_times: 'false', transfer_conflict: 'newer',
  } });
  assert.deepEqual(plain(app.state.settings), {
    language: 'ja', theme: 'frost', followSystemTheme: false, confirmBeforeDelete: false, showHiddenFiles: false, defaultLocalFolder: '/data/work',
    autoClearCompletedSecs: 30, maxConcurrent: 4, showToolbar: true, showSidebar: true, showStatusBar: true, showQueuePanel: true,
    trustNewHosts: true, preserveModifiedTimes: false, transferConflict: 'newer',
  });
  assert.deepEqual(app.sent('set_max_concurrent'), [{ n: 4 }]);
  const root = app.document.documentElement;
  assert.deepEqual([root.dataset.theme, root.style.colorScheme], ['frost', 'light']);
  assert.equal(app.$('.overlay [data-role="title"]').textContent, '設定');
  assert.equal(app.$('.welcome [data-action="open-settings"] span').textContent, '設定', 'the screen behind is in Japanese too');
  assert.equal(app.$('[data-role="startup-folder"]').textContent, '/data/work');
  app.section('transfers');
  assert.deepEqual(activeIn(app, '[data-action="set-max-concurrent"]'), ['4']);
  assert.deepEqual(activeIn(app, '[data-action="set-auto-clear"]'), ['30 秒']);
});

test('unusable stored values are ignored; one failing read applies nothing', async () => {
  const odd = await openSettings({ stored: { language: 'xx', max_concurrent_transfers: 'lots', auto_clear_completed_secs: '', ui_theme: '' } });
  assert.deepEqual(plain([odd.state.settings.language, odd.state.settings.maxConcurrent, odd.state.settings.autoClearCompletedSecs, odd.state.settings.theme]),
    ['en', 2, 0, 'ember']);
  assert.deepEqual(odd.sent('set_max_concurrent'), []);
  // A count outside the offered choices is used as it is; no item is then active.
  const many = await openSettings({ stored: { max_concurrent_transfers: '9' } });
  many.section('transfers');
  assert.deepEqual([many.state.settings.maxConcurrent, activeIn(many, '[data-action="set-max-concurrent"]')], [9, []]);

  const table = prefs({ ui_theme: 'dawn', language: 'de' });
  const app = await bootApp({ handlers: { get_pref: (args) => {
    if (args.key === 'auto_clear_completed_secs') throw { internal: 'database is locked' };
    return table.handlers.get_pref(args);
  } } });
  const { loadSettings } = await app.page.load('settingsActions.js');
  await assert.rejects(loadSettings(), { internal: 'database is locked' });
  assert.deepEqual([app.state.settings.theme, app.state.settings.language, app.document.documentElement.dataset.theme], ['ember', 'en', undefined]);
});

test('each control writes its preference as text and redraws what it shows', async () => {
  const app = await openSettings();
  const { $, table } = app;
  app.click('[data-action="toggle-confirm-delete"] .settings-label');
  await app.settle();
  assert.equal(table.get('confirm_before_delete'), 'false');
  assert.equal($('[data-action="toggle-confirm-delete"] .switch').classList.contains('on'), false);
  app.click('[data-action="toggle-confirm-delete"] .switch');
  await app.settle();
  assert.equal(table.get('confirm_before_delete'), 'true', 'a click on the switch itself flips once');

  app.state.local.path = '/home/u/projects';
  app.click('[data-action="use-current-folder"]');
  await app.settle();
  assert.deepEqual([table.get('default_local_folder'), $('[data-role="startup-folder"]').textContent], ['/home/u/projects', '/home/u/projects']);
  app.click('[data-action="reset-folder"]');
  await app.settle();
  assert.deepEqual([table.get('default_local_folder'), $('[data-role="startup-folder"]').textContent], ['', 'Home directory']);

  app.section('appearance');
  app.click('[data-theme-id="frost"] .theme-card-label');
  await app.settle();
  const root = app.document.documentElement;
  assert.deepEqual([table.get('ui_theme'), root.dataset.theme, root.style.colorScheme], ['frost', 'frost', 'light']);
  assert.ok(root.classList.contains('theme-transitioning'));
  assert.deepEqual(app.$$('.theme-card.active').map((c) => c.dataset.themeId), ['frost']);
  assert.ok(app.$('.theme-card[data-theme-id="dawn"] .theme-swatch.theme-swatch--dawn'));
  await new Promise((r) => setTimeout(r, 350));
  assert.equal(root.classList.contains('theme-transitioning'), false, 'the cross-fade class lasts 300 ms');
  app.click('[data-theme-id="ash"]');
  assert.equal(root.style.colorScheme, 'dark');

  app.section('security');
  assert.equal($('[data-action="toggle-trust-new-hosts"] .switch').classList.contains('on'), false, 'new hosts ask by default');
  app.click('[data-action="toggle-trust-new-hosts"] .settings-label');
  await app.settle();
  assert.deepEqual([table.get('trust_new_hosts'), app.state.settings.trustNewHosts], ['accept', true]);
  assert.ok($('[data-action="toggle-trust-new-hosts"] .switch').classList.contains('on'));
  app.click('[data-action="toggle-trust-new-hosts"] .switch');
  await app.settle();
  assert.equal(table.get('trust_new_hosts'), 'ask');

  app.section('transfers');
  app.click('[data-action="set-max-concurrent"] [data-value="5"]');
  app.click('[data-action="set-auto-clear"] [data-value="60"]');
  await app.settle();
  assert.deepEqual(app.sent('set_max_concurrent'), [{ n: 5 }]);
  assert.deepEqual([table.get('max_concurrent_transfers'), table.get('auto_clear_completed_secs')], ['5', '60']);
  assert.deepEqual(activeIn(app, '[data-action="set-auto-clear"]'), ['1 min']);
  assert.ok($('[data-action="toggle-preserve-times"] .switch').classList.contains('on'), 'times are kept by default');
  app.click('[data-action="toggle-preserve-times"] .settings-label');
  await app.settle();
  assert.deepEqual([table.get('preserve_modified_times'), app.state.settings.preserveModifiedTimes], ['false', false]);
  assert.equal($('[data-action="toggle-preserve-times"] .switch').classList.contains('on'), false);
});

test('the panel switches change the workspace for this session only', async () => {
  const app = await openSettings();
  app.state.tabs.push({ id: 'c1', label: 'h', params: { host: 'h' }, status: 'connected', remotePath: '/', remoteEntries: [],
    remoteSelected: [], remoteSelectAnchor: null, loading: false, sort: { col: 'name', dir: 'asc' } });
  app.store.notify();
  app.section('appearance');
  app.click('[data-panel-toggle="showStatusBar"]');
  app.click('[data-panel-toggle="showQueuePanel"]');
  const content = app.$('.main-content');
  assert.ok(content.classList.contains('no-status'));
  assert.ok(app.$('.status-bar').classList.contains('hidden'));
  assert.equal(app.$$('[data-panel-toggle] .switch.on').length, 2);
  app.click('[data-panel-toggle="showSidebar"]');
  assert.ok(content.classList.contains('no-sidebar'));
  assert.equal(app.sent('set_pref').length, 0, 'nothing is stored');
});

test('choosing a language switches the dialog and the screen behind it at once', async () => {
  const app = await openSettings();
  const select = app.$('[data-action="set-language"]');
  select.value = 'ru';
  select.dispatchEvent(new app.window.Event('change', { bubbles: true }));
  assert.equal(app.table.get('language'), 'ru');
  assert.equal(app.$('.overlay [data-role="title"]').textContent, 'Настройки');
  assert.equal(app.$('.overlay .settings-nav-item').textContent, 'Общие');
  assert.equal(app.$('[data-action="set-language"]').value, 'ru');
  assert.equal(app.$('.welcome [data-action="open-settings"] span').textContent, 'Настройки');
  assert.equal(app.state.showSettingsDialog, true);
});

test('clearing the history asks first; Cancel or leaving the section withdraws the question', async () => {
  const history = [['h<x>', 22, 'u', '01.01.2025 10:00', 'c0', 'sftp', null]];
  const app = await openSettings({ handlers: { list_history: () => history, clear_history: () => null } });
  app.section('history');
  assert.equal(app.$('.overlay .settings-list-row-title').textContent, 'u@h<x>:22');
  app.click('[data-action="clear-history"]');
  assert.equal(app.$('.settings-confirm').textContent, "Clear all connection history? This can't be undone.");
  app.click('[data-action="cancel-clear-history"]');
  assert.ok(app.$('[data-action="clear-history"]'));
  app.click('[data-action="clear-history"]');
  app.section('general');
  app.section('history');
  assert.equal(app.$('[data-action="confirm-clear-history"]'), null);
  assert.equal(app.sent('clear_history').length, 0);
  app.click('[data-action="clear-history"]');
  app.click('[data-action="confirm-clear-history"]');
  await app.settle();
  assert.deepEqual([app.state.history.length, app.state.statusMessage, app.$('.overlay .settings-empty').textContent],
    [0, 'History cleared', 'No connection history yet']);
});

const SITES = [
  { id: 's1', name: 'A <b>', protocol: 'sftp', host: 'a', port: 22, username: 'u', password: 'x', keyPath: null, folder: null, note: null },
  { id: 's2', name: 'B', protocol: 'ftp', host: 'b', port: 21, username: 'v', password: null, keyPath: null, folder: null, note: null },
];

test('the security section: which store holds passwords, forget one, forget all', async () => {
  for (const [secretStore, hint] of [['keyring', 'system keyring'], ['memory', 'in memory only']]) {
    const app = await openSettings({ handlers: {
      platform_info: () => ({ os: 'linux', desktop: null, session: null, secretStore }),
      list_sites: () => SITES,
      list_history: () => [['h', 22, 'u', 't', 'c0', 'sftp', null], ['h2', 22, 'u', 't', 'c1', 'ftp', null]],
      delete_password: () => null,
    } });
    app.section('security');
    assert.match(app.$('[data-role="security-hint"]').textContent, new RegExp(hint));
    assert.deepEqual(app.$$('.overlay .settings-list-row-title').map((el) => el.textContent), ['A <b>', 'B']);
    app.click('[data-action="forget-password"][data-id="s2"]');
    await app.settle();
    assert.deepEqual([app.sent('delete_password'), app.state.statusMessage], [[{ siteId: 's2' }], 'Password forgotten']);
    app.click('[data-action="forget-all"]');
    await app.settle();
    assert.deepEqual(app.sent('delete_password').slice(1).map((a) => a.siteId).sort(), ['c0', 'c1', 's1', 's2']);
    assert.equal(app.state.statusMessage, 'All saved passwords forgotten');
  }
});

test('a locked keyring is said in the security section, and what needs it says why it failed', async () => {
  let locked = true;
  const LOCKED = 'The keyring is locked';
  const app = await openSettings({ handlers: {
    platform_info: () => ({ os: 'linux', desktop: null, session: null, secretStore: 'keyring' }),
    list_sites: () => SITES.map((site) => (locked && site.id === 's1' ? { ...site, password: null, passwordLocked: true } : site)),
    delete_password: () => { if (locked) throw { internal: LOCKED }; return null; },
  } });
  app.section('security');
  assert.match(app.$('[data-role="keyring-locked"]').textContent, /^The keyring is locked: saved passwords cannot be read/);
  app.click('[data-action="forget-password"][data-id="s1"]');
  await app.settle();
  assert.equal(app.state.statusMessage, 'The keyring is locked: saved passwords cannot be read until it is unlocked.');
  app.click('[data-action="unlock-keyring"]');
  await app.settle();
  assert.equal(app.state.statusMessage, 'The keyring is locked: saved passwords cannot be read until it is unlocked.',
    'still refused: still said');
  locked = false;
  app.click('[data-action="unlock-keyring"]');
  await app.settle();
  assert.equal(app.state.statusMessage, 'The keyring is unlocked');
  assert.equal(app.state.sites[0].password, 'x');
  assert.equal(app.$('[data-role="keyring-locked"]'), null, 'the hint goes once the keyring opened');
});

test('the connections section edits and deletes sites and removes bookmarks by number', async () => {
  const app = await openSettings({ handlers: {
    list_sites: () => SITES, delete_site: () => null, delete_password: () => null,
    list_bookmarks: () => [[7, 'Docs <i>', '/home/u/Docs']], remove_bookmark: () => null,
  } });
  app.section('connections');
  assert.equal(app.$('.overlay .settings-section-title').textContent, 'Saved sites');
  assert.deepEqual(app.$$('.overlay .settings-list-row-sub').map((el) => el.textContent), ['u@a:22', 'v@b:21', '/home/u/Docs']);
  app.click('[data-action="delete-bookmark"]');
  await app.settle();
  assert.deepEqual(app.sent('remove_bookmark'), [{ id: 7 }]);
  assert.equal(app.$$('.overlay .settings-empty').at(-1).textContent, 'No bookmarks yet');
  app.click('[data-action="delete-site"][data-id="s1"]');
  await app.settle();
  assert.deepEqual([app.sent('delete_site'), app.sent('delete_password'), app.state.statusMessage], [[{ id: 's1' }], [{ siteId: 's1' }], 'Removed A <b>']);
  assert.equal(app.$$('.overlay .settings-list-row-title')[0].textContent, 'B');
  app.click('[data-action="edit-site"][data-id="s2"]');
  assert.deepEqual([app.state.showSettingsDialog, app.state.showSiteManager], [false, true]);
  assert.equal(app.$('.overlay [data-field="host"]').value, 'b');
});

test('About: the version, the icons licence, and the database path once the host has told it', async () => {
  const dir = deferred();
  const app = await openSettings({ handlers: { app_data_dir: () => dir.promise, local_open: () => null } });
  app.section('about');
  const value = (role) => app.$(`[data-role="${role}"]`).textContent;
  assert.equal(value('version'), '0.2.0');
  assert.match(value('license'), /Solar icon set .*480 Design.*CC BY 4\.0/);
  assert.equal(value('database'), '…');
  dir.resolve('/home/u/.local/share/tamsel');
  await app.settle();
  assert.equal(value('database'), '/home/u/.local/share/tamsel/tamsel.db');
  app.click('[data-action="reveal-database"]');
  await app.settle();
  assert.deepEqual(app.sent('local_open'), [{ path: '/home/u/.local/share/tamsel' }]);
});

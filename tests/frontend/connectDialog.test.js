import { test } from 'node:test';
import assert from 'node:assert/strict';
import { plain } from './harness.js';
import { bootApp, deferred } from './appPage.js';

async function openDialog(handlers = {}) {
  const app = await bootApp({ handlers: { connect: ({ params }) => params.id, remote_list: () => [], ...handlers } });
  const dialog = await app.page.load('components/connectDialog.js');
  dialog.openNew();
  await app.settle(1);
  const field = (name) => app.$(`.overlay [data-field="${name}"]`);
  return { ...app, dialog, field };
}

test('the form check shows its error in the dialog and sends nothing; a good form connects', async () => {
  const app = await openDialog();
  const { field, $ } = app;
  const errorText = () => $('.overlay [data-role="error"]').textContent;
  const submit = () => app.click('.overlay [data-action="submit"]');

  submit();
  assert.equal(errorText(), 'Host is required.');
  assert.ok($('.overlay .error-box svg.icon'), 'the error box carries its icon');
  app.type(field('host'), 'files.example.org');
  submit();
  assert.equal(errorText(), 'Username is required.');
  app.type(field('username'), 'ann');
  for (const port of ['0', '65536', 'abc', '22.5']) {
    app.type(field('port'), port);
    submit();
    assert.equal(errorText(), 'Port must be a number between 1 and 65535.', port);
  }
  assert.deepEqual(app.sent('connect'), []);
  assert.equal(app.state.showConnectDialog, true);

  app.type(field('port'), '');
  app.type(field('password'), 'secret');
  app.key(field('password'), 'Enter');
  await app.settle();
  const [{ params }] = app.sent('connect');
  assert.deepEqual({ ...params, id: 'x' }, {
    id: 'x', label: 'files.example.org (SFTP)', protocol: 'sftp', host: 'files.example.org', port: 22,
    username: 'ann', password: 'secret', keyPath: null,
  });
  assert.equal(app.state.showConnectDialog, false);
  assert.equal($('.overlay'), null);
});

test('the protocol control moves the placeholder, keeps a typed port and shows the key section for SFTP only', async () => {
  const app = await openDialog();
  const { field, $ } = app;
  const keySectionShown = () => !$('[data-role="key-section"]').classList.contains('is-hidden');
  const choose = (protocol) => app.click(`.overlay [data-protocol="${protocol}"]`);
  assert.deepEqual([field('port').placeholder, keySectionShown()], ['22', true]);
  app.type(field('keyPath'), '/home/u/.ssh/id_work');
  choose('ftp');
  assert.deepEqual([field('port').placeholder, keySectionShown()], ['21', false]);
  assert.deepEqual($$active(app), ['ftp']);
  choose('ftps');
  assert.equal(field('port').placeholder, '21');
  app.type(field('port'), '990');
  choose('sftp');
  assert.equal(field('port').value, '990', 'a typed port stays');
  choose('ftps');
  app.type(field('host'), 'h');
  app.type(field('username'), 'u');
  app.click('.overlay [data-action="submit"]');
  await app.settle();
  const [{ params }] = app.sent('connect');
  assert.deepEqual([params.protocol, params.port, params.keyPath, params.label], ['ftps', 990, '/home/u/.ssh/id_work', 'h (FTPS)']);
});

function $$active(app) {
  return app.$$('.overlay [data-protocol].active').map((b) => b.dataset.protocol);
}

/** A dialog whose form was submitted, its connect held until `pending` settles. */
async function submittedDialog() {
  const pending = deferred();
  const app = await openDialog({ connect: () => pending.promise });
  app.type(app.field('host'), 'h');
  app.type(app.field('username'), 'u');
  app.click('.overlay [data-action="submit"]');
  return { app, pending, submit: app.$('.overlay [data-action="submit"]') };
}

test('while connecting the dialog shows its progress, and only Cancel or Escape stops the attempt', async () => {
  for (const stop of ['cancel', 'escape']) {
    const { app, pending, submit } = await submittedDialog();
    const { field, $ } = app;
    assert.deepEqual([submit.disabled, submit.textContent, $('.overlay .dialog-close').disabled], [true, 'Connecting…', true]);
    assert.ok($('.overlay [data-role="spinner"] .spinner'));
    // A stray press beside the dialog or a second submit changes nothing.
    $('.overlay').dispatchEvent(new app.window.MouseEvent('mousedown', { bubbles: true }));
    app.click(submit);
    assert.deepEqual([app.state.showConnectDialog, app.sent('connect').length], [true, 1]);

    if (stop === 'cancel') app.click('.overlay [data-action="close"]');
    else app.key(field('host'), 'Escape');
    await app.settle();
    assert.deepEqual([app.state.showConnectDialog, app.state.connectLoading, $('.overlay')], [false, false, null], stop);
    pending.reject({ internal: 'TCP connect failed: Connection to h port 22 timed out' });
    await app.settle();
    assert.deepEqual([app.state.showConnectDialog, app.state.connectError], [false, ''], 'the late failure shows nothing');
  }

  const { app, pending, submit } = await submittedDialog();
  const { $ } = app;
  pending.reject({ authFailed: 'Authentication failed' });
  await app.settle();
  assert.deepEqual([submit.disabled, submit.textContent, $('.overlay .error-box').textContent], [false, 'Connect', 'Authentication failed']);
  assert.equal($('.overlay [data-role="spinner"]').children.length, 0);
  $('.overlay').dispatchEvent(new app.window.MouseEvent('mousedown', { bubbles: true }));
  assert.equal(app.state.showConnectDialog, false, 'once idle, a press on the overlay closes it');
});

test('typed text, caret and focus survive renders; a new opening starts empty', async () => {
  const app = await openDialog();
  const { field } = app;
  await app.settle();
  const host = field('host');
  assert.equal(app.document.activeElement, host, 'the host field has the focus');
  app.type(host, 'half.typed');
  host.setSelectionRange(4, 4);
  for (let i = 0; i < 5; i++) app.store.notify();
  assert.equal(field('host'), host);
  assert.deepEqual([host.value, host.selectionStart, app.document.activeElement === host], ['half.typed', 4, true]);

  app.click('.overlay [data-action="close"]');
  app.dialog.openNew();
  assert.equal(field('host').value, '');
});

test('edit from history fills the form but neither password nor label; the eye and Browse', async () => {
  const app = await openDialog({ 'plugin:dialog|open': () => { throw 'no dialog'; } });
  app.dialog.openForEdit({ host: 'h', port: 2222, username: 'u', connectedAt: 'x', connId: 'c', protocol: 'sftp', keyPath: '/k' });
  const { field, $ } = app;
  assert.deepEqual(['host', 'port', 'username', 'keyPath', 'password', 'label'].map((f) => field(f).value), ['h', '2222', 'u', '/k', '', '']);

  const eye = $('.overlay [data-action="toggle-pass"]');
  const iconOf = () => eye.innerHTML;
  const hidden = iconOf();
  app.click(eye);
  assert.equal(field('password').type, 'text');
  assert.notEqual(iconOf(), hidden);
  app.click(eye);
  assert.deepEqual([field('password').type, iconOf()], ['password', hidden]);

  app.click('.overlay [data-action="browse"]');
  await app.settle();
  assert.deepEqual(app.sent('plugin:dialog|open'), [{ options: { title: 'Choose SSH key', multiple: false, directory: false } }]);
  assert.equal(field('keyPath').value, '/k', 'no dialog: nothing changes');
  assert.equal($('.overlay .error-box'), null);
});

test('a path chosen in the file dialog becomes the key path', async () => {
  const app = await openDialog({ 'plugin:dialog|open': () => '/home/u/.ssh/id_ed25519' });
  app.click('.overlay [data-action="browse"]');
  await app.settle();
  app.type(app.field('host'), 'h');
  app.type(app.field('username'), 'u');
  app.click('.overlay [data-action="submit"]');
  await app.settle();
  assert.equal(app.sent('connect')[0].params.keyPath, '/home/u/.ssh/id_ed25519');
});

const HISTORY = Array.from({ length: 8 }, (_, i) => [`h${i}<b>`, 22, `u"${i}`, `01.01.2025 10:0${i}`, `c${i}`, 'sftp', null]);
const SITES = Array.from({ length: 7 }, (_, i) => ({ id: `s${i}`, name: `site <i>${i}</i>`, protocol: i === 0 ? 'ftp' : 'sftp', host: 'h', port: 22, username: 'u', password: null, keyPath: null, folder: null, note: null }));

test('the welcome screen shows at most six sites and six recent connections, literally', async () => {
  const app = await bootApp({ handlers: { list_history: () => HISTORY, list_sites: () => SITES, connect: ({ params }) => params.id, remote_list: () => [] } });
  const { $, $$ } = app;
  assert.deepEqual($$('[data-role="sites-list"] .recent-label').map((el) => el.textContent), SITES.slice(0, 6).map((s) => s.name));
  assert.equal($('[data-role="sites-list"] .proto-badge').textContent, 'FTP');
  assert.deepEqual($$('[data-role="recent-list"] .recent-label').map((el) => el.textContent),
    HISTORY.slice(0, 6).map(([host, port, user]) => `${user}@${host}:${port}`));
  assert.equal($('[data-role="recent-list"] .recent-time').textContent, '01.01.2025 10:00');
  assert.equal($$('.welcome b, .welcome i').length, 0, 'no markup came through');
  assert.deepEqual($$('.welcome kbd').map((k) => k.textContent), ['Ctrl+N', 'Ctrl+,']);

  app.click($$('[data-role="sites-list"] .recent-row')[2]);
  await app.settle();
  assert.equal(app.sent('connect')[0].params.id, 's2');
});

test('empty cards are hidden, and Manage Sites with them', async () => {
  const app = await bootApp({ handlers: { list_history: () => HISTORY.slice(0, 1) } });
  const hidden = (role) => app.$(`[data-role="${role}"]`).classList.contains('is-hidden');
  assert.deepEqual([hidden('sites'), hidden('recent')], [true, false]);
  assert.equal(app.$('[data-action="manage-sites"]').closest('.is-hidden'), app.$('[data-role="sites"]'));
  app.state.history = [];
  app.state.sites = SITES.slice(0, 1);
  app.store.notify();
  assert.deepEqual([hidden('sites'), hidden('recent')], [false, true]);
  app.click('[data-action="manage-sites"]');
  assert.equal(app.state.showSiteManager, true);
});

test('the history popover opens under its button, lists everything and closes as it should', async () => {
  const app = await bootApp({ handlers: { list_history: () => HISTORY, connect: ({ params }) => params.id, remote_list: () => [], save_site: () => null } });
  const popup = await app.page.load('components/historyPopup.js');
  const { $, $$, window, document } = app;
  const anchor = document.createElement('button');
  anchor.dataset.historyToggle = '';
  anchor.getBoundingClientRect = () => ({ top: 20, bottom: 52, left: 1180, right: 1212, width: 32, height: 32 });
  document.body.append(anchor);
  Object.defineProperty(window, 'innerWidth', { value: 1280, configurable: true });

  popup.toggle(anchor);
  const popover = $('.popover');
  assert.deepEqual([popover.style.top, popover.style.right], ['58px', '68px']);
  assert.equal($$('.popover-row').length, 8, 'every entry, not only six');
  assert.equal($('.popover-row .recent-label').textContent, 'u"0@h0<b>:22');

  await app.settle();
  // A press on the History button itself is left to its own toggle.
  anchor.dispatchEvent(new window.MouseEvent('mousedown', { bubbles: true }));
  assert.equal(app.state.showHistoryPopup, true);
  popup.toggle(anchor);
  assert.equal($('.popover'), null, 'pressing the button again closes it');

  popup.toggle(anchor);
  await app.settle();
  document.body.dispatchEvent(new window.MouseEvent('mousedown', { bubbles: true }));
  assert.equal($('.popover'), null, 'a press outside closes it');

  popup.toggle(anchor);
  await app.settle();
  app.rightClick($$('.popover-row')[1]);
  app.click($$('.context-menu-item')[1]);
  await app.settle();
  assert.equal(app.sent('save_site')[0].site.id, 'c1');
  assert.equal(app.state.showHistoryPopup, false, 'saving closes it');

  popup.toggle(anchor);
  await app.settle();
  app.rightClick($$('.popover-row')[3]);
  assert.deepEqual($$('.context-menu-item').map((b) => b.textContent), ['Edit', 'Save']);
  app.click($$('.context-menu-item')[0]);
  assert.deepEqual([app.state.showHistoryPopup, app.state.showConnectDialog], [false, true]);
  assert.equal($('.overlay [data-field="host"]').value, 'h3<b>');
  app.click('.overlay [data-action="close"]');

  popup.toggle(anchor);
  app.click($$('.popover-row')[5]);
  await app.settle();
  assert.equal(app.state.showHistoryPopup, false, 'a row click closes it');
  assert.deepEqual(plain(app.sent('connect').map((a) => [a.params.id, a.params.label, a.params.password])), [['c5', 'u"5@h5<b>', null]]);
});

test('an empty history shows its empty text', async () => {
  const app = await bootApp();
  const popup = await app.page.load('components/historyPopup.js');
  const anchor = app.document.createElement('button');
  popup.toggle(anchor);
  assert.equal(app.$('.popover-empty').textContent, 'No connection history yet');
  assert.equal(app.$('.popover-list'), null);
});

const HISTORY_FTP = { host: 'ftp.example.org', port: 21, username: 'ann', connectedAt: 'x', connId: 'c-ftp', protocol: 'ftp', keyPath: null };
const SITE_SFTP = { id: 's1', name: 'Prod', protocol: 'sftp', host: 'p.example.org', port: 2222, username: 'deploy', password: null, keyPath: null, folder: '/srv', note: null };

test('a saved target without a password asks for it in the dialog, focus in the password field', async () => {
  const cases = [
    // what is chosen, what the host answers to connect, whether it tried, the error shown
    ['history FTP', (a) => a.reconnectFromHistory(HISTORY_FTP), () => 'c-ftp', false, ''],
    ['site SFTP refused', (a) => a.connectFromSite(SITE_SFTP), () => { throw { internal: 'SSH auth failed: no password given' }; }, true, 'SSH auth failed: no password given'],
  ];
  for (const [name, choose, onConnect, tried, error] of cases) {
    const app = await bootApp({ handlers: { connect: onConnect, remote_list: () => [] } });
    const actions = await app.page.load('connectActions.js');
    const dialog = await app.page.load('components/connectDialog.js');
    await dialog.connectOrAsk(choose(actions));
    await app.settle();
    assert.equal(app.sent('connect').length, tried ? 1 : 0, name);
    const field = (f) => app.$(`.overlay [data-field="${f}"]`).value;
    assert.equal(app.document.activeElement?.dataset.field, 'password', `${name}: focus`);
    assert.equal(app.$('.overlay [data-role="error"]').textContent, error, name);
    assert.match(app.$('.overlay .connect-prompt').textContent, /^Enter the password for \S+@\S+\.$/, name);
    const target = name.startsWith('history') ? HISTORY_FTP : SITE_SFTP;
    assert.deepEqual([field('host'), field('port'), field('username'), field('password')],
      [target.host, String(target.port), target.username, ''], name);
  }
});

test('the password typed for a saved target reuses its connection id and opens its folder', async () => {
  const app = await bootApp({ handlers: { connect: ({ params }) => params.id, remote_list: () => [] } });
  const actions = await app.page.load('connectActions.js');
  const dialog = await app.page.load('components/connectDialog.js');
  await dialog.connectOrAsk(actions.connectFromSite({ ...SITE_SFTP, protocol: 'ftps', port: 21 }));
  await app.settle();
  assert.deepEqual(app.sent('connect'), [], 'FTPS is not tried without a password');
  app.type(app.$('.overlay [data-field="password"]'), 'pw');
  app.key(app.$('.overlay [data-field="password"]'), 'Enter');
  await app.settle();
  assert.deepEqual(app.sent('connect').map((a) => [a.params.id, a.params.label, a.params.password]), [['s1', 'Prod', 'pw']]);
  assert.deepEqual(app.sent('remote_list').map((a) => a.path), ['/srv']);
  assert.equal(app.state.showConnectDialog, false);
});

test('a saved site that logs in without a password opens no dialog; a history entry of a site uses its password', async () => {
  const app = await bootApp({ handlers: { connect: ({ params }) => params.id, remote_list: () => [] } });
  const actions = await app.page.load('connectActions.js');
  const dialog = await app.page.load('components/connectDialog.js');
  await dialog.connectOrAsk(actions.connectFromSite(SITE_SFTP));
  assert.equal(app.state.showConnectDialog, false);
  app.state.sites = [{ ...SITE_SFTP, id: 'c-ftp', password: 'from-site' }];
  await dialog.connectOrAsk(actions.reconnectFromHistory(HISTORY_FTP));
  assert.equal(app.state.showConnectDialog, false);
  assert.deepEqual(app.sent('connect').map((a) => a.params.password), [null, 'from-site']);
});

test('Save as site stores the connection under its id once it is open, named after the host unless named', async () => {
  const stored = [];
  const cases = [['', 'files.example.org'], ['  Backup box ', 'Backup box']];
  for (const [typedName, name] of cases) {
    const app = await openDialog({
      connect: () => 'conn-1',
      save_site: ({ site }) => { stored.push(site); return null; },
      list_sites: () => stored.slice(-1),
    });
    const { field } = app;
    app.type(field('host'), 'files.example.org');
    app.type(field('username'), 'ann');
    app.type(field('password'), 'secret');
    const box = app.$('.overlay [data-role="save-site"]');
    assert.ok(app.$('.overlay [data-role="site-name"]').classList.contains('is-hidden'), 'the name shows once asked for');
    box.checked = true;
    box.dispatchEvent(new app.window.Event('change', { bubbles: true }));
    assert.equal(field('siteName').placeholder, 'files.example.org');
    app.type(field('siteName'), typedName);
    app.click('.overlay [data-action="submit"]');
    await app.settle(10);
    assert.deepEqual(plain(stored.at(-1)), {
      id: 'conn-1', name, protocol: 'sftp', host: 'files.example.org', port: 22, username: 'ann', password: 'secret',
      keyPath: null, folder: null, note: null,
    });
    assert.deepEqual(plain(app.state.sites.map((s) => s.name)), [name]);
    assert.equal(app.state.statusMessage, 'Site saved');
  }
});

test('Save as site stores nothing when the connection fails', async () => {
  const app = await openDialog({ connect: () => { throw { internal: 'TCP connect failed' }; }, save_site: () => null });
  app.type(app.field('host'), 'h');
  app.type(app.field('username'), 'u');
  const box = app.$('.overlay [data-role="save-site"]');
  box.checked = true;
  box.dispatchEvent(new app.window.Event('change', { bubbles: true }));
  app.click('.overlay [data-action="submit"]');
  await app.settle(10);
  assert.deepEqual(app.sent('save_site'), []);
  assert.equal(app.state.showConnectDialog, true);
});

test('a saved password locked in the keyring is asked for through the unlock once more, then in the dialog', async () => {
  const locked = { ...SITE_SFTP, id: 's-ftp', protocol: 'ftp', port: 21, passwordLocked: true };
  const cases = [
    // the sites the host lists again (after its unlock prompt), what connect is sent, the prompt shown
    ['unlock refused', { ...locked }, [], /^The keyring is locked, so the saved password for deploy@p\.example\.org cannot be read\./],
    ['unlocked', { ...locked, password: 'from-keyring', passwordLocked: false }, ['from-keyring'], null],
  ];
  for (const [name, relisted, passwords, prompt] of cases) {
    const app = await bootApp({ handlers: { list_sites: () => [relisted], connect: ({ params }) => params.id, remote_list: () => [] } });
    const actions = await app.page.load('connectActions.js');
    const dialog = await app.page.load('components/connectDialog.js');
    const before = app.sent('list_sites').length;
    await dialog.connectOrAsk(actions.connectFromSite(locked));
    await app.settle();
    assert.equal(app.sent('list_sites').length, before + 1, `${name}: the sites are read again`);
    assert.deepEqual(app.sent('connect').map((a) => a.params.password), passwords, name);
    assert.equal(app.state.showConnectDialog, prompt !== null, name);
    if (prompt) assert.match(app.$('.overlay .connect-prompt').textContent, prompt, name);
  }
});

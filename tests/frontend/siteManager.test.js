import { test } from 'node:test';
import assert from 'node:assert/strict';
import { plain } from './harness.js';
import { bootApp, deferred } from './appPage.js';

const UUID_V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

/** A host that keeps sites in memory, listed by name as the real one does. */
function siteStore(initial = []) {
  const sites = new Map(initial.map((s) => [s.id, s]));
  return {
    sites,
    handlers: {
      list_sites: () => [...sites.values()].sort((a, b) => a.name.localeCompare(b.name)),
      save_site: ({ site }) => { sites.set(site.id, site); return null; },
      delete_site: ({ id }) => { sites.delete(id); return null; },
      delete_password: () => null,
      connect: ({ params }) => params.id,
      remote_list: () => [],
    },
  };
}

const SITE = { id: 's1', name: 'Prod <web>', protocol: 'sftp', host: 'prod.example.org', port: 2222, username: 'deploy', password: 'pw', keyPath: null, folder: '/srv', note: 'n' };

async function openManager(initial, extra = {}) {
  const host = siteStore(initial);
  const app = await bootApp({ handlers: { ...host.handlers, ...extra } });
  const manager = await app.page.load('components/siteManager.js');
  const field = (name) => app.$(`.overlay [data-field="${name}"]`);
  return { ...app, host, manager, field };
}

test('an empty list offers Add Site; a new site gets a fresh id, the default port and nulls', async () => {
  const app = await openManager([]);
  app.manager.openSiteManagerNew();
  assert.equal(app.$('.overlay [data-role="title"]').textContent, 'Site Manager');
  assert.equal(app.$('.overlay .settings-empty').textContent, 'No saved sites yet.');
  app.click('.overlay [data-action="sm-add"]');
  assert.equal(app.$('.overlay [data-role="title"]').textContent, 'Add Site');

  const cases = [['sftp', 22], ['ftp', 21], ['ftps', 21]];
  for (const [protocol, port] of cases) {
    if (protocol !== 'sftp') app.click('.overlay [data-action="sm-add"]');
    app.type(app.field('name'), ` ${protocol} box `);
    app.click(`.overlay [data-protocol="${protocol}"]`);
    app.type(app.field('host'), ' h.example.org ');
    app.type(app.field('username'), ' u ');
    app.click('.overlay [data-action="save"]');
    await app.settle();
    const saved = app.sent('save_site').at(-1).site;
    assert.match(saved.id, UUID_V4);
    assert.deepEqual({ ...saved, id: 'x' }, {
      id: 'x', name: `${protocol} box`, protocol, host: 'h.example.org', port, username: 'u',
      password: null, keyPath: null, folder: null, note: null,
    });
    assert.equal(app.state.statusMessage, 'Site saved');
    assert.equal(app.$('.overlay [data-role="title"]').textContent, 'Site Manager', 'back to the list');
  }
  assert.deepEqual(app.$$('.overlay .settings-list-row-title').map((el) => el.textContent), ['FTPftp box', 'FTPSftps box', 'SFTPsftp box']);
  assert.equal(new Set(app.sent('save_site').map((a) => a.site.id)).size, 3);
});

test('missing fields or a bad port make Save do nothing, silently', async () => {
  const app = await openManager([]);
  app.manager.openSiteManagerNew();
  app.click('.overlay [data-action="sm-add"]');
  const fill = { name: 'n', host: 'h', username: 'u', port: '' };
  const cases = [{ name: ' ' }, { host: '' }, { username: '  ' }, { port: '0' }, { port: '65536' }, { port: 'x' }, { port: '1.5' }];
  for (const change of cases) {
    for (const [f, v] of Object.entries({ ...fill, ...change })) app.type(app.field(f), v);
    app.click('.overlay [data-action="save"]');
    await app.settle();
    assert.equal(app.sent('save_site').length, 0, JSON.stringify(change));
    assert.equal(app.$('.overlay [data-role="title"]').textContent, 'Add Site');
    assert.equal(app.$('.overlay .error-box'), null);
  }
});

test('editing keeps the id and replaces the site; Enter in the note saves; Shift+Enter does not', async () => {
  const app = await openManager([SITE]);
  app.manager.openSiteManager('s1');
  assert.equal(app.$('.overlay [data-role="title"]').textContent, 'Edit Site');
  assert.deepEqual(['name', 'host', 'port', 'username', 'password', 'keyPath', 'folder', 'note'].map((f) => app.field(f).value),
    ['Prod <web>', 'prod.example.org', '2222', 'deploy', 'pw', '', '/srv', 'n']);
  assert.ok(app.$('.overlay [data-protocol="sftp"]').classList.contains('active'));
  app.type(app.field('note'), 'first line');
  app.key(app.field('note'), 'Enter', { shiftKey: true });
  assert.equal(app.sent('save_site').length, 0);
  app.type(app.field('folder'), '');
  app.key(app.field('note'), 'Enter');
  await app.settle();
  assert.deepEqual(app.sent('save_site'), [{ site: { ...SITE, note: 'first line', folder: null } }]);
  assert.equal(app.host.sites.size, 1);
});

test('while saving Save is disabled; typing and focus survive progress renders', async () => {
  const pending = deferred();
  const app = await openManager([], { save_site: () => pending.promise });
  app.manager.openSiteManagerNew();
  app.click('.overlay [data-action="sm-add"]');
  await app.settle();
  const name = app.field('name');
  assert.equal(app.document.activeElement, name);
  app.type(name, 'half');
  name.setSelectionRange(2, 2);
  for (let i = 0; i < 5; i++) app.store.notify();
  assert.deepEqual([app.field('name') === name, name.value, name.selectionStart, app.document.activeElement === name], [true, 'half', 2, true]);

  app.type(app.field('host'), 'h');
  app.type(app.field('username'), 'u');
  app.click('.overlay [data-action="save"]');
  const save = app.$('.overlay [data-action="save"]');
  assert.deepEqual([save.disabled, save.textContent], [true, 'Saving…']);
  assert.ok(app.$('.overlay [data-role="spinner"] .spinner'));
  app.click(save);
  assert.equal(app.sent('save_site').length, 1, 'one save at a time');
  pending.reject({ internal: 'disk full' });
  await app.settle();
  assert.deepEqual([save.disabled, save.textContent, app.field('name').value, app.state.statusMessage], [false, 'Save', 'half', '']);
});

test('delete removes the site and its password at once; a failed delete keeps both', async () => {
  const app = await openManager([SITE, { ...SITE, id: 's2', name: 'Staging' }]);
  app.state.sites = await app.host.handlers.list_sites();
  app.manager.openSiteManagerNew();
  app.click('.overlay [data-action="sm-delete"][data-id="s1"]');
  await app.settle();
  assert.deepEqual(app.sent('delete_site'), [{ id: 's1' }]);
  assert.deepEqual(app.sent('delete_password'), [{ siteId: 's1' }]);
  assert.equal(app.state.statusMessage, 'Removed Prod <web>');
  assert.deepEqual(app.$$('.overlay .settings-list-row-title').map((el) => el.textContent), ['SFTPStaging']);

  const failing = await openManager([SITE], { delete_site: () => { throw { notFound: 'x' }; } });
  failing.state.sites = [SITE];
  failing.manager.openSiteManagerNew();
  failing.click('.overlay [data-action="sm-delete"]');
  await failing.settle();
  assert.deepEqual([failing.sent('delete_password').length, failing.state.sites.length, failing.state.statusMessage], [0, 1, '']);
});

test('connect closes the manager and opens the site; opening for edit closes the settings', async () => {
  const app = await openManager([SITE]);
  app.state.sites = [SITE];
  app.state.showSettingsDialog = true;
  app.manager.openSiteManager('nope');
  assert.equal(app.state.showSiteManager, false, 'an unknown id does nothing');
  app.manager.openSiteManager('s1');
  assert.deepEqual([app.state.showSiteManager, app.state.showSettingsDialog], [true, false]);
  app.click('.overlay [data-action="cancel"]');
  assert.equal(app.$('.overlay [data-role="title"]').textContent, 'Site Manager');
  assert.equal(app.sent('save_site').length, 0);
  app.click('.overlay [data-action="sm-connect"]');
  assert.equal(app.$('.overlay'), null);
  await app.settle();
  assert.deepEqual(plain(app.sent('connect')[0].params), {
    id: 's1', label: 'Prod <web>', protocol: 'sftp', host: 'prod.example.org', port: 2222, username: 'deploy', password: 'pw', keyPath: null,
  });
  assert.deepEqual(app.sent('remote_list').map((a) => a.path), ['/srv']);
});

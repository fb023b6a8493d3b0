import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createPage, settle, plain } from './harness.js';
import { bootApp } from './appPage.js';

const FORM = '<div class="dialog-header"><div class="dialog-title">T</div>' +
  '<button type="button" class="dialog-close" data-action="close">x</button></div>' +
  '<input data-field="a"><button type="button" disabled data-action="off">off</button>' +
  '<div class="is-hidden"><input data-field="hidden"></div>' +
  '<select data-field="b"><option>1</option></select>' +
  '<button type="button" data-action="submit">OK</button><span data-role="spinner"></span>';

async function page() {
  const p = createPage();
  const mod = await p.load('dialog.js');
  const { window, document } = p;
  const keys = [];
  // What reaches the page's own handlers behind the dialogs (main's Escape, the shortcuts).
  window.addEventListener('keydown', (event) => keys.push(event.key));
  const key = (key, init = {}) => {
    const event = new window.KeyboardEvent('keydown', { key, bubbles: true, cancelable: true, ...init });
    (document.activeElement ?? document.body).dispatchEvent(event);
    return event;
  };
  // A dialog as a component opens it: closing goes through the component, which may refuse.
  const open = (options = {}) => {
    const record = { closes: 0, refuse: false };
    record.handle = mod.openDialog({
      className: 'dialog-sm',
      html: FORM,
      onClose: () => {
        record.closes += 1;
        if (!record.refuse) record.handle.close();
      },
      ...options,
    });
    return record;
  };
  const focused = () => document.activeElement?.dataset.field ?? document.activeElement?.dataset.action ??
    (document.activeElement?.classList.contains('dialog') ? 'box' : document.activeElement?.tagName);
  return { ...p, mod, keys, key, open, focused };
}

test('the shell: an overlay on the body holding the box; a press on the overlay asks to close, one inside does not', async () => {
  const p = await page();
  const dialog = p.open({ role: 'op-dialog' });
  const { overlay, box } = dialog.handle;
  assert.equal(overlay.parentElement, p.document.body);
  assert.deepEqual([overlay.className, overlay.dataset.role, box.className], ['overlay', 'op-dialog', 'dialog dialog-sm']);
  assert.deepEqual([box.getAttribute('role'), box.getAttribute('aria-modal')], ['dialog', 'true']);
  assert.equal(box.querySelector('.dialog-title').textContent, 'T');

  const mousedown = (el) => el.dispatchEvent(new p.window.MouseEvent('mousedown', { bubbles: true }));
  mousedown(box.querySelector('input'));
  mousedown(box);
  assert.equal(dialog.closes, 0);
  dialog.refuse = true;
  mousedown(overlay);
  assert.deepEqual([dialog.closes, overlay.isConnected], [1, true], 'a refused close leaves it');
  dialog.refuse = false;
  mousedown(overlay);
  assert.deepEqual([dialog.closes, overlay.isConnected, dialog.handle.isOpen], [2, false, false]);
  dialog.handle.close();
  assert.equal(p.document.querySelectorAll('.overlay').length, 0, 'closing twice is harmless');
});

test('Tab and Shift+Tab wrap around inside the dialog and skip disabled and hidden controls', async () => {
  const p = await page();
  p.open({ initialFocus: '[data-action="submit"]' });
  await settle();
  assert.equal(p.focused(), 'submit');
  assert.ok(p.key('Tab').defaultPrevented);
  assert.equal(p.focused(), 'close', 'from the last stop to the first');
  assert.ok(p.key('Tab', { shiftKey: true }).defaultPrevented);
  assert.equal(p.focused(), 'submit', 'from the first stop back to the last');

  // In between, the browser moves the focus itself.
  p.document.querySelector('[data-field="a"]').focus();
  assert.equal(p.key('Tab').defaultPrevented, false);
  assert.equal(p.key('Tab', { shiftKey: true }).defaultPrevented, false);
  assert.deepEqual(plain(p.mod.tabStops(p.document.querySelector('.dialog')).map((el) => el.dataset.field ?? el.dataset.action)),
    ['close', 'a', 'b', 'submit']);

  // A focus that got lost (its element was redrawn) comes back in.
  p.document.activeElement.blur();
  p.key('Tab');
  assert.equal(p.focused(), 'close');
  p.document.activeElement.blur();
  p.key('Tab', { shiftKey: true });
  assert.equal(p.focused(), 'submit');
});

test('a dialog without stops keeps the focus on its box', async () => {
  const p = await page();
  p.open({ html: '<p>nothing to press</p>' });
  await settle();
  assert.equal(p.focused(), 'box', 'the box itself takes the focus when nothing is named');
  assert.ok(p.key('Tab').defaultPrevented);
  assert.equal(p.focused(), 'box');
});

test('Escape closes the dialog that holds the focus; the key goes on only when the dialog refused', async () => {
  const p = await page();
  const lower = p.open({ initialFocus: '[data-field="a"]' });
  await settle();
  const upper = p.open({ initialFocus: '[data-field="b"]' });
  await settle();

  p.key('Escape', { isComposing: true });
  assert.equal(upper.closes, 0, 'an input method in the middle of a word keeps the key');

  upper.refuse = true;
  p.key('Escape');
  assert.deepEqual([upper.closes, upper.handle.isOpen, lower.closes], [1, true, 0]);
  assert.deepEqual(p.keys.filter((k) => k === 'Escape'), ['Escape', 'Escape'], 'a refused Escape reaches the page');

  upper.refuse = false;
  p.keys.length = 0;
  p.key('Escape');
  assert.deepEqual([upper.handle.isOpen, lower.handle.isOpen], [false, true], 'only the dialog with the focus closed');
  assert.deepEqual(p.keys, [], 'the key ended there');
  assert.equal(p.focused(), 'a', 'the focus went back to where it was');

  p.document.activeElement.blur();
  p.key('Escape');
  assert.equal(lower.closes, 0, 'outside every dialog Escape is the page\'s');
  assert.deepEqual(p.keys, ['Escape']);
});

test('the focus goes back on closing, unless it has moved on or its element is gone', async () => {
  const p = await page();
  const { document } = p;
  const opener = document.createElement('button');
  document.body.append(opener);
  opener.focus();
  const first = p.open();
  await settle();
  assert.equal(p.focused(), 'box');
  first.handle.close();
  assert.equal(document.activeElement, opener);

  const second = p.open();
  await settle();
  opener.remove();
  second.handle.close();
  assert.equal(document.activeElement, document.body, 'a redrawn opener is not brought back');

  const elsewhere = document.createElement('input');
  document.body.append(elsewhere, opener);
  opener.focus();
  const third = p.open();
  elsewhere.focus();
  third.handle.close();
  assert.equal(document.activeElement, elsewhere, 'a focus outside the dialog stays where it is');
  await settle();
  assert.equal(document.activeElement, elsewhere, 'a dialog closed before it was shown takes no focus');
});

test('busy: the named controls are disabled and a spinner shows, until the call is over', async () => {
  const p = await page();
  const { handle } = p.open({ busyControls: '[data-action="submit"], .dialog-close' });
  const disabled = () => ['close', 'submit', 'off'].map((a) => handle.box.querySelector(`[data-action="${a}"]`).disabled);
  const spinner = handle.box.querySelector('[data-role="spinner"]');
  assert.deepEqual([disabled(), handle.busy], [[false, false, true], false]);
  handle.setBusy(true);
  assert.deepEqual([disabled(), handle.busy], [[true, true, true], true]);
  assert.ok(spinner.querySelector('.spinner'));
  assert.deepEqual(plain(p.mod.tabStops(handle.box).map((el) => el.dataset.field)), ['a', 'b'], 'busy controls are no stops');
  const shownSpinner = spinner.firstChild;
  handle.setBusy(true);
  assert.equal(spinner.firstChild, shownSpinner, 'a spinner that shows already is left alone');
  handle.setBusy(false);
  assert.deepEqual([disabled(), handle.busy, spinner.childElementCount], [[false, false, true], false, 0]);
});

test('the header: icon, escaped title, a title filled in later, and the close button unless left out', async () => {
  const p = await page();
  const holder = p.document.createElement('div');
  holder.innerHTML = p.mod.dialogHeader({ icon: 'pen', title: '<b>"x"</b>' });
  assert.equal(holder.querySelector('.dialog-title').textContent, '<b>"x"</b>');
  assert.equal(holder.querySelector('span.icon.icon--important svg').getAttribute('width'), '16');
  assert.ok(holder.querySelector('button.dialog-close[data-action="close"]'));
  holder.innerHTML = p.mod.dialogHeader({ icon: 'pen', titleRole: 'title', iconSize: 15, iconClass: 'text-red', closable: false });
  assert.equal(holder.querySelector('.dialog-title').dataset.role, 'title');
  assert.equal(holder.querySelector('span.text-red svg').getAttribute('width'), '15');
  assert.equal(holder.querySelector('.dialog-close'), null);
});

test('the four dialogs stand on the shell: Escape and Tab from inside them, in the page order', async () => {
  const site = { id: 's1', name: 'S', protocol: 'sftp', host: 'h', port: 22, username: 'u', password: null, keyPath: null, folder: null, note: null };
  const app = await bootApp({ handlers: { connect: () => new Promise(() => {}), list_sites: () => [site] } });
  const load = (rel) => app.page.load(rel);
  const [connect, settings, sites, fs] = await Promise.all([
    load('components/connectDialog.js'), load('components/settingsDialog.js'), load('components/siteManager.js'), load('fsActions.js')]);
  const key = (name, init = {}) => app.key(app.document.activeElement, name, init);
  const focusedIn = () => app.document.activeElement.closest('.dialog')?.classList[1];

  // The connect dialog, while connecting, with the settings open behind it.
  settings.openSettings();
  connect.openNew();
  await app.settle();
  assert.deepEqual(app.$$('.overlay > .dialog[role="dialog"]').map((box) => box.classList[1]), ['dialog-settings', 'dialog-connect']);
  assert.equal(app.document.activeElement.dataset.field, 'host');
  app.click('.overlay [data-protocol="ftp"]');
  app.type(app.$('.overlay [data-field="host"]'), 'h');
  app.type(app.$('.overlay [data-field="username"]'), 'u');
  app.$('.dialog-connect [data-action="submit"]').focus();
  app.click('.dialog-connect [data-action="submit"]');
  assert.equal(app.document.activeElement.dataset.action, 'submit');
  key('Tab');
  assert.equal(app.document.activeElement.dataset.protocol, 'sftp', 'past the busy controls to the first stop');
  key('Tab', { shiftKey: true });
  assert.equal(app.document.activeElement.dataset.action, 'close', 'the Cancel button, the last that is not busy');
  key('Escape');
  assert.deepEqual([app.state.showConnectDialog, app.state.connectLoading, app.state.showSettingsDialog], [false, false, true],
    'Escape stops the attempt and closes its dialog; the settings behind it stay');
  key('Escape');
  assert.equal(app.state.showSettingsDialog, false);

  // An operation dialog over the site manager: one Escape each.
  sites.openSiteManagerNew();
  await app.settle();
  assert.equal(focusedIn(), 'dialog-sites');
  app.state.local.entries = [{ name: 'a', path: '/home/u/a', kind: 'file' }];
  fs.openRename('a');
  await app.settle();
  assert.equal(app.document.activeElement.dataset.field, 'value');
  key('Escape');
  assert.deepEqual([app.state.dialog, app.state.showSiteManager], [null, true]);
  assert.equal(focusedIn(), 'dialog-sites', 'the focus went back into the site manager');
  key('Escape');
  assert.equal(app.state.showSiteManager, false);
  assert.equal(app.$('.overlay'), null);
});

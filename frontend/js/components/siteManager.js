// The site manager: the list of saved sites with connect, edit and delete, and the form to add
// or edit one. The form's elements stay while it is shown, so typing survives every render.
import { state, notify } from '../store.js';
import { escapeHtml } from '../dom.js';
import { t } from '../i18n.js';
import { iconMarkup } from '../icons.js';
import { openDialog, dialogHeader } from '../dialog.js';
import { connectFromSite, parsePort, protocolLabel, uuidV4, storeSite } from '../connectActions.js';
import { deleteSite } from '../settingsActions.js';
import { connectOrAsk } from './connectDialog.js';
import { textField, protocolControl, serverFields, fillFields, showProtocol, wireServerFields } from './serverForm.js';

const emptyForm = () => ({
  name: '', protocol: 'sftp', host: '', port: '', username: '', password: '', keyPath: '', folder: '', note: '',
});

let view = 'list';
const form = emptyForm();
let editingId = null;
let saving = false;

let shown = null;
// The view the body was last built for; the form view is built once per entry.
let builtView = null;

function resetView(nextView) {
  view = nextView;
  builtView = null;
}

/**
 * Opens the form view for a saved site and closes the settings dialog. An unknown id does nothing.
 * @param {string} siteId
 */
export function openSiteManager(siteId) {
  const site = state.sites.find((s) => s.id === siteId);
  if (!site) return;
  Object.assign(form, {
    name: site.name ?? '',
    protocol: site.protocol,
    host: site.host ?? '',
    port: site.port === null || site.port === undefined ? '' : String(site.port),
    username: site.username ?? '',
    password: site.password ?? '',
    keyPath: site.keyPath ?? '',
    folder: site.folder ?? '',
    note: site.note ?? '',
  });
  editingId = site.id;
  saving = false;
  resetView('form');
  state.showSettingsDialog = false;
  state.showSiteManager = true;
  notify();
}

/** Opens the list view with an empty form. */
export function openSiteManagerNew() {
  Object.assign(form, emptyForm());
  editingId = null;
  saving = false;
  resetView('list');
  state.showSiteManager = true;
  notify();
}

function close() {
  state.showSiteManager = false;
  notify();
}

/**
 * The site the form describes, or null when the form is incomplete or its port is bad.
 * @returns {object|null}
 */
export function siteFromForm(values, id) {
  const name = values.name.trim();
  const host = values.host.trim();
  const username = values.username.trim();
  if (!name || !host || !username) return null;
  const port = parsePort(values.port, values.protocol);
  if (port === null) return null;
  const orNull = (text) => (text ? text : null);
  return {
    id,
    name,
    protocol: values.protocol,
    host,
    port,
    username,
    password: orNull(values.password),
    keyPath: orNull(values.keyPath),
    folder: orNull(values.folder),
    note: orNull(values.note),
  };
}

async function save() {
  if (saving) return;
  const site = siteFromForm(form, editingId ?? uuidV4());
  if (!site) return;
  saving = true;
  notify();
  const stored = await storeSite(site);
  saving = false;
  if (stored) resetView('list');
  notify();
}

function listMarkup() {
  if (state.sites.length === 0) {
    return `<div class="settings-empty">${escapeHtml(t('siteManager.noSites'))}</div>` + addButton();
  }
  const button = (action, id, tooltipKey, icon, size) =>
    `<button type="button" class="btn icon-btn btn-ghost" data-action="${action}" data-id="${escapeHtml(id)}" ` +
    `title="${escapeHtml(t(tooltipKey))}">${iconMarkup(icon, size)}</button>`;
  const rows = state.sites.map((site) =>
    '<div class="settings-list-row"><div class="settings-list-row-main">' +
    `<div class="settings-list-row-title"><span class="proto-badge">${escapeHtml(protocolLabel(site.protocol))}</span>` +
    `${escapeHtml(site.name)}</div>` +
    `<div class="settings-list-row-sub">${escapeHtml(`${site.username}@${site.host}:${site.port}`)}</div>` +
    '</div><div class="settings-row site-buttons">' +
    button('sm-connect', site.id, 'connect.connect', 'playCircle', 14) +
    button('sm-edit', site.id, 'siteManager.editSiteHover', 'pen', 13) +
    button('sm-delete', site.id, 'settings.deleteSiteHover', 'trash', 14) +
    '</div></div>').join('');
  return `<div class="site-list">${rows}</div>${addButton()}`;
}

function addButton() {
  return `<button type="button" class="btn btn-accent site-add" data-action="sm-add">${iconMarkup('addCircle', 14)}` +
    `<span>${escapeHtml(t('siteManager.addSite'))}</span></button>`;
}

function formMarkup() {
  return '<div class="site-form">' +
    textField('siteManager.name', 'name') +
    `<div class="field"><span class="field-label">${escapeHtml(t('siteManager.protocol'))}</span>${protocolControl(form.protocol)}</div>` +
    serverFields(form.protocol, 'siteManager.keyHint') +
    textField('siteManager.folder', 'folder') +
    '<label class="field">' +
    `<span class="field-label">${escapeHtml(t('siteManager.note'))}</span>` +
    '<textarea class="field-input site-note" data-field="note" rows="3" spellcheck="false"></textarea></label>' +
    '</div>';
}

// The form's buttons stand below the scrolling body, so that they stay in view in a low window.
function footerMarkup() {
  return `<button type="button" class="btn btn-ghost" data-action="cancel">${escapeHtml(t('common.cancel'))}</button>` +
    '<div class="spacer"></div>' +
    '<button type="button" class="btn btn-accent" data-action="save"></button>' +
    '<span class="site-spinner" data-role="spinner"></span>';
}

function drawBody() {
  const body = shown.box.querySelector('[data-role="body"]');
  const footer = shown.box.querySelector('[data-role="footer"]');
  const titleEl = shown.box.querySelector('[data-role="title"]');
  if (view === 'list') {
    titleEl.textContent = t('siteManager.title');
    body.innerHTML = listMarkup();
    footer.replaceChildren();
    footer.classList.add('is-hidden');
    builtView = 'list';
    return;
  }
  if (builtView !== 'form') {
    titleEl.textContent = t(editingId ? 'siteManager.editSite' : 'siteManager.addSite');
    body.innerHTML = formMarkup();
    footer.innerHTML = footerMarkup();
    footer.classList.remove('is-hidden');
    const formEl = body.firstElementChild;
    fillFields(formEl, form);
    showProtocol(formEl, form.protocol);
    wireServerFields(formEl, form);
    builtView = 'form';
    const built = shown;
    setTimeout(() => {
      if (shown === built && builtView === 'form') formEl.querySelector('[data-field="name"]')?.focus();
    }, 0);
  }
  shown.setBusy(saving);
  footer.querySelector('[data-action="save"]').textContent = t(saving ? 'siteManager.saving' : 'common.save');
}

function onClick(event) {
  const actionEl = event.target.closest('[data-action]');
  if (!actionEl) return;
  const id = actionEl.dataset.id;
  switch (actionEl.dataset.action) {
    case 'close':
      close();
      break;
    case 'sm-connect': {
      const site = state.sites.find((s) => s.id === id);
      if (!site) return;
      state.showSiteManager = false;
      notify();
      connectOrAsk(connectFromSite(site));
      break;
    }
    case 'sm-edit':
      openSiteManager(id);
      break;
    case 'sm-delete':
      deleteSite(id);
      break;
    case 'sm-add':
      Object.assign(form, emptyForm());
      editingId = null;
      resetView('form');
      notify();
      break;
    case 'cancel':
      resetView('list');
      notify();
      break;
    case 'save':
      save();
      break;
    default:
      break;
  }
}

function build() {
  shown = openDialog({
    className: 'dialog-sites',
    html: dialogHeader({ icon: 'serverSquare', titleRole: 'title' }) +
      '<div class="dialog-body site-body" data-role="body"></div>' +
      '<div class="dialog-footer site-footer is-hidden" data-role="footer"></div>',
    onClose: close,
    busyControls: '[data-action="save"]',
  });
  const dialog = shown.box;
  dialog.addEventListener('click', onClick);
  dialog.addEventListener('keydown', (event) => {
    // Shift+Enter still starts a new line in the note.
    if (event.key !== 'Enter' || event.isComposing || view !== 'form') return;
    if (event.shiftKey && event.target.dataset?.field === 'note') return;
    event.preventDefault();
    save();
  });
  builtView = null;
}

/** Builds, redraws or removes the site manager according to `state.showSiteManager`. */
export function renderSiteManager() {
  if (!state.showSiteManager) {
    shown?.close();
    shown = null;
    return;
  }
  if (!shown) build();
  drawBody();
}

// The connect dialog: a modal form for a new connection, for a history entry before connecting, or
// asking for the password of a saved target that could not log in without one. "Save as site"
// stores the connection once it is open. Its elements stay while it is open, so typed text, caret
// and focus survive every render.
import { state, notify } from '../store.js';
import { escapeHtml } from '../dom.js';
import { t } from '../i18n.js';
import { iconMarkup } from '../icons.js';
import { openDialog, dialogHeader } from '../dialog.js';
import { buildParamsFromForm, spawnConnect, saveConnectionAsSite, cancelConnect } from '../connectActions.js';
import { showLogOf } from '../logActions.js';
import { textField, protocolControl, serverFields, fillFields, showProtocol, wireServerFields } from './serverForm.js';

// folder: where the connection opens when no saved target carries one (a link sets it).
const emptyForm = () => ({
  protocol: 'sftp', host: '', port: '', username: '', password: '', keyPath: '', label: '', siteName: '', folder: '',
});

const form = emptyForm();
let saveAsSite = false;
// A saved target asking for its password keeps its connection id and folder (empty: the home).
let carry = { id: null, remotePath: '' };
// The line that says why the dialog asks, or empty; and the field that gets the focus.
let prompt = '';
let focusField = 'host';
let shown = null;
// What the error area shows, so that a render does not restart its shake.
let shownError = null;

function fill(values, { error = '', ask = '', focus = 'host', id = null, remotePath = null } = {}) {
  Object.assign(form, emptyForm(), values);
  saveAsSite = false;
  carry = { id, remotePath: remotePath ?? form.folder ?? '' };
  prompt = ask;
  focusField = focus;
  // A dialog that is still open is rebuilt, so that it shows the new form.
  shown?.close();
  shown = null;
  state.connectError = error;
}

function open(values, options) {
  fill(values, options);
  state.showConnectDialog = true;
  notify();
}

/** Opens the dialog with an empty form. */
export function openNew() {
  open({});
}

/**
 * Opens the dialog filled from a history entry; password and label start empty.
 * @param {object} entry HistoryEntry
 */
export function openForEdit(entry) {
  open({
    protocol: entry.protocol,
    host: entry.host ?? '',
    port: entry.port === null || entry.port === undefined ? '' : String(entry.port),
    username: entry.username ?? '',
    keyPath: entry.keyPath ?? '',
  });
}

/**
 * Opens the dialog filled from a saved target that needs a password, the focus in the password
 * field; connecting then reuses the target's connection id and opens its folder.
 * @param {object} params ConnectionParams of the target
 * @param {{error?: string, remotePath?: string, keyringLocked?: boolean}} [options] error: why the
 *   last attempt failed; keyringLocked: the saved password is locked in the keyring
 */
export function openForPassword(params, { error = '', remotePath = '', keyringLocked = false } = {}) {
  open({
    protocol: params.protocol,
    host: params.host ?? '',
    port: params.port === null || params.port === undefined ? '' : String(params.port),
    username: params.username ?? '',
    keyPath: params.keyPath ?? '',
    label: params.label ?? '',
  }, {
    error,
    ask: t(keyringLocked ? 'connect.keyringLocked' : 'connect.passwordPrompt', { target: `${params.username}@${params.host}` }),
    focus: 'password',
    id: params.id ?? null,
    remotePath,
  });
}

/**
 * Follows a connection to a saved target: when it needs a password, the dialog asks for it.
 * @param {Promise<object>} attempt the outcome of reconnectFromHistory or connectFromSite
 * @returns {Promise<object>} the same outcome
 */
export async function connectOrAsk(attempt) {
  const outcome = await attempt;
  if (outcome.askPassword) {
    openForPassword(outcome.params,
      { error: outcome.error ?? '', remotePath: outcome.remotePath, keyringLocked: outcome.keyringLocked });
  }
  return outcome;
}

function close() {
  if (state.connectLoading) {
    cancelConnect();
    return;
  }
  state.showConnectDialog = false;
  notify();
}

function submit() {
  if (state.connectLoading) return;
  const result = buildParamsFromForm(form);
  if (!result.ok) {
    state.connectError = t(result.error);
    // The same error again shakes again.
    shownError = null;
    notify();
    return;
  }
  const params = carry.id ? { ...result.params, id: carry.id } : result.params;
  const siteName = form.siteName.trim() || params.host;
  const wantSite = saveAsSite;
  spawnConnect(params, { remotePath: carry.remotePath }).then((outcome) => {
    if (!outcome.ok || !wantSite) return;
    saveConnectionAsSite(outcome.id, params, siteName).then(() => notify());
  });
}

// The site name offers the host until the user names the site.
function showSiteName(box) {
  const name = box.querySelector('[data-field="siteName"]');
  name.placeholder = form.host.trim();
  box.querySelector('[data-role="site-name"]').classList.toggle('is-hidden', !saveAsSite);
}

function build() {
  shown = openDialog({
    className: 'dialog-connect',
    html:
      dialogHeader({ icon: 'serverSquare', title: t('connect.title') }) +
      '<div class="dialog-body">' +
      (prompt ? `<p class="dialog-text connect-prompt">${escapeHtml(prompt)}</p>` : '') +
      protocolControl(form.protocol) +
      serverFields(form.protocol, 'connect.keyHint') +
      textField('connect.label', 'label') +
      '<label class="check-row"><input type="checkbox" data-role="save-site">' +
      `<span>${escapeHtml(t('connect.saveAsSite'))}</span></label>` +
      `<div data-role="site-name" class="is-hidden">${textField('connect.siteName', 'siteName')}</div>` +
      '<div data-role="error" role="alert"></div>' +
      '<div data-role="error-actions"></div>' +
      '</div>' +
      '<div class="dialog-footer">' +
      `<button type="button" class="btn btn-ghost" data-action="close">${escapeHtml(t('common.cancel'))}</button>` +
      '<div class="spacer"></div>' +
      '<button type="button" class="btn btn-accent" data-action="submit"></button>' +
      '<span data-role="spinner"></span>' +
      '</div>',
    // A press beside the dialog never stops a running attempt; Cancel and Escape do.
    onClose: () => {
      if (!state.connectLoading) close();
    },
    initialFocus: `[data-field="${focusField}"]`,
    // The Cancel button stays enabled while connecting: it stops the attempt.
    busyControls: '[data-action="submit"], .dialog-close',
  });
  const dialog = shown.box;
  fillFields(dialog, form);
  showProtocol(dialog, form.protocol);
  wireServerFields(dialog, form);
  dialog.querySelector('[data-role="save-site"]').checked = saveAsSite;
  showSiteName(dialog);
  dialog.addEventListener('input', (event) => {
    if (event.target.dataset?.field === 'host') showSiteName(dialog);
  });
  dialog.addEventListener('change', (event) => {
    if (event.target.dataset?.role !== 'save-site') return;
    saveAsSite = event.target.checked;
    showSiteName(dialog);
  });

  dialog.addEventListener('click', (event) => {
    const action = event.target.closest('[data-action]')?.dataset.action;
    if (action === 'close') close();
    else if (action === 'submit') submit();
    else if (action === 'show-log' && state.connectFailure) showLogOf(state.connectFailure.connectionId);
  });
  dialog.addEventListener('keydown', (event) => {
    if (event.key !== 'Enter' || event.isComposing) return;
    // Enter on the check box submits as well, rather than leaving it to the box.
    event.preventDefault();
    submit();
  });
  shownError = null;
}

// A failed attempt's error offers its log; a form that does not check out has none.
function showLogButton() {
  if (state.connectFailure?.error !== state.connectError) return '';
  return '<div class="error-box-actions">' +
    `<button type="button" class="btn btn-ghost" data-action="show-log">${escapeHtml(t('log.showLog'))}</button></div>`;
}

function refresh() {
  const loading = state.connectLoading;
  const box = shown.box;
  if (shownError !== state.connectError) {
    shownError = state.connectError;
    const area = box.querySelector('[data-role="error"]');
    area.innerHTML = state.connectError
      ? `<div class="error-box">${iconMarkup('dangerTriangle', 14)}<span>${escapeHtml(state.connectError)}</span></div>`
      : '';
    // Beside the alert, not in it: what is read out is the error alone.
    box.querySelector('[data-role="error-actions"]').innerHTML = state.connectError ? showLogButton() : '';
  }
  shown.setBusy(loading);
  box.querySelector('[data-action="submit"]').textContent = t(loading ? 'connect.connecting' : 'connect.connect');
}

/** Builds, refreshes or removes the dialog according to `state.showConnectDialog`. */
export function renderConnectDialog() {
  // Asked for by an action (a link to a server): the form filled in, the focus where it lacks something.
  const prefill = state.connectPrefill;
  if (prefill) {
    state.connectPrefill = null;
    fill(prefill.values, prefill);
  }
  if (!state.showConnectDialog) {
    shown?.close();
    shown = null;
    return;
  }
  if (!shown) build();
  refresh();
}

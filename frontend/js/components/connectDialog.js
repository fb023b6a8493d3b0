// The connect dialog: a modal form for a new connection, or for a history entry before connecting.
// Its elements stay while it is open, so typed text, caret and focus survive every render.
import { state, notify } from '../store.js';
import { escapeHtml } from '../dom.js';
import { t } from '../i18n.js';
import { iconMarkup } from '../icons.js';
import { buildParamsFromForm, spawnConnect } from '../connectActions.js';
import { textField, protocolControl, serverFields, fillFields, showProtocol, wireServerFields } from './serverForm.js';

const emptyForm = () => ({ protocol: 'sftp', host: '', port: '', username: '', password: '', keyPath: '', label: '' });

const form = emptyForm();
let overlay = null;
// What the error area shows, so that a render does not restart its shake.
let shownError = null;

function open(values) {
  Object.assign(form, emptyForm(), values);
  // A dialog that is still open is rebuilt, so that it shows the new form.
  overlay?.remove();
  overlay = null;
  state.connectError = '';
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

function close() {
  if (state.connectLoading) return;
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
  spawnConnect(result.params);
}

function build() {
  overlay = document.createElement('div');
  overlay.className = 'overlay';
  overlay.innerHTML =
    '<div class="dialog dialog-connect" role="dialog" aria-modal="true">' +
    '<div class="dialog-header">' +
    `<span class="icon icon--important">${iconMarkup('serverSquare', 16)}</span>` +
    `<div class="dialog-title">${escapeHtml(t('connect.title'))}</div>` +
    `<button type="button" class="dialog-close" data-action="close">${iconMarkup('close', 16)}</button>` +
    '</div>' +
    '<div class="dialog-body">' +
    protocolControl(form.protocol) +
    serverFields(form.protocol, 'connect.keyHint') +
    textField('connect.label', 'label') +
    '<div data-role="error"></div>' +
    '</div>' +
    '<div class="dialog-footer">' +
    `<button type="button" class="btn btn-ghost" data-action="close">${escapeHtml(t('common.cancel'))}</button>` +
    '<div class="spacer"></div>' +
    '<button type="button" class="btn btn-accent" data-action="submit"></button>' +
    '<span data-role="spinner"></span>' +
    '</div></div>';
  const dialog = overlay.firstElementChild;
  fillFields(dialog, form);
  showProtocol(dialog, form.protocol);
  wireServerFields(dialog, form);

  overlay.addEventListener('mousedown', (event) => {
    if (event.target === overlay) close();
  });
  dialog.addEventListener('mousedown', (event) => event.stopPropagation());
  dialog.addEventListener('click', (event) => {
    const action = event.target.closest('[data-action]')?.dataset.action;
    if (action === 'close') close();
    else if (action === 'submit') submit();
  });
  dialog.addEventListener('keydown', (event) => {
    if (event.key !== 'Enter' || event.isComposing) return;
    event.preventDefault();
    submit();
  });

  shownError = null;
  document.body.append(overlay);
  const built = overlay;
  setTimeout(() => {
    if (overlay === built) built.querySelector('[data-field="host"]')?.focus();
  }, 0);
}

function refresh() {
  const loading = state.connectLoading;
  if (shownError !== state.connectError) {
    shownError = state.connectError;
    const area = overlay.querySelector('[data-role="error"]');
    area.innerHTML = state.connectError
      ? `<div class="error-box">${iconMarkup('dangerTriangle', 14)}<span>${escapeHtml(state.connectError)}</span></div>`
      : '';
  }
  const submitButton = overlay.querySelector('[data-action="submit"]');
  submitButton.disabled = loading;
  submitButton.textContent = t(loading ? 'connect.connecting' : 'connect.connect');
  overlay.querySelector('.dialog-close').disabled = loading;
  const spinner = overlay.querySelector('[data-role="spinner"]');
  if (loading !== Boolean(spinner.firstChild)) spinner.innerHTML = loading ? '<span class="spinner"></span>' : '';
}

/** Builds, refreshes or removes the dialog according to `state.showConnectDialog`. */
export function renderConnectDialog() {
  if (!state.showConnectDialog) {
    overlay?.remove();
    overlay = null;
    return;
  }
  if (!overlay) build();
  refresh();
}

// The connect dialog: a modal form for a new connection, or for a history entry before connecting.
// Its elements stay while it is open, so typed text, caret and focus survive every render.
import { state, notify } from '../store.js';
import { escapeHtml } from '../dom.js';
import { t } from '../i18n.js';
import { iconMarkup } from '../icons.js';
import { openDialog, dialogHeader } from '../dialog.js';
import { buildParamsFromForm, spawnConnect } from '../connectActions.js';
import { textField, protocolControl, serverFields, fillFields, showProtocol, wireServerFields } from './serverForm.js';

// folder: where the connection opens; not a field of its own (a link sets it).
const emptyForm = () => ({
  protocol: 'sftp', host: '', port: '', username: '', password: '', keyPath: '', label: '', folder: '',
});

const form = emptyForm();
let shown = null;
// What the error area shows, so that a render does not restart its shake.
let shownError = null;
// The field that takes the focus when the dialog opens.
let firstField = 'host';

function fill(values, { focus = 'host', error = '' } = {}) {
  Object.assign(form, emptyForm(), values);
  firstField = focus;
  // A dialog that is still open is rebuilt, so that it shows the new form.
  shown?.close();
  shown = null;
  state.connectError = error;
}

function open(values) {
  fill(values);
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
  spawnConnect(result.params, { remotePath: form.folder || '/' });
}

function build() {
  shown = openDialog({
    className: 'dialog-connect',
    html:
      dialogHeader({ icon: 'serverSquare', title: t('connect.title') }) +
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
      '</div>',
    onClose: close,
    initialFocus: `[data-field="${firstField}"]`,
    // The Cancel button stays enabled while connecting; it just does nothing then.
    busyControls: '[data-action="submit"], .dialog-close',
  });
  const dialog = shown.box;
  fillFields(dialog, form);
  showProtocol(dialog, form.protocol);
  wireServerFields(dialog, form);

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

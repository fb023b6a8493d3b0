// The New folder, Rename and Delete dialogs, shared by both sides (state.opTarget says which).
// A dialog is rebuilt only when its kind or subject changes, so typing never loses the caret.
import { state, notify } from '../store.js';
import { t } from '../i18n.js';
import { escapeHtml } from '../dom.js';
import { iconMarkup } from '../icons.js';
import { doMkdir, doRename, doDelete } from '../fsActions.js';

let overlay = null;
let lastSig = 'null';

/** Opens the New folder dialog. */
export function openMkdir() {
  state.dialog = { kind: 'mkdir', value: '' };
  notify();
}

/** Opens the Rename dialog for an entry name. */
export function openRename(name) {
  state.dialog = { kind: 'rename', oldName: name, value: name };
  notify();
}

/** Asks to delete entries, or deletes them at once when confirmation is off. */
export function openDelete(names) {
  if (!state.settings.confirmBeforeDelete) {
    doDelete(names).then(notify);
    return;
  }
  state.dialog = { kind: 'delete', names };
  notify();
}

/** Closes the open operation dialog. */
export function closeDialog() {
  state.dialog = null;
  notify();
}

function signature(dialog) {
  if (!dialog) return 'null';
  return JSON.stringify({ kind: dialog.kind, names: dialog.names, oldName: dialog.oldName });
}

/** Submits the open dialog as its OK or Delete button does. */
export async function submitDialog() {
  const dialog = state.dialog;
  if (!dialog) return;
  if (dialog.kind === 'mkdir') {
    const name = String(dialog.value ?? '').trim();
    if (name === '') return;
    closeDialog();
    await doMkdir(name);
  } else if (dialog.kind === 'rename') {
    const name = String(dialog.value ?? '').trim();
    closeDialog();
    if (name === '' || name === dialog.oldName) return;
    await doRename(dialog.oldName, name);
  } else if (dialog.kind === 'delete') {
    closeDialog();
    await doDelete(dialog.names);
  }
  notify();
}

function header(icon, iconClass, title) {
  return `<div class="dialog-header"><span class="${iconClass}">${iconMarkup(icon, 15)}</span>` +
    `<div class="dialog-title">${escapeHtml(title)}</div></div>`;
}

function footer(submitClass, submitLabel) {
  return `<div class="dialog-footer"><button type="button" class="btn btn-ghost" data-role="close">` +
    `${escapeHtml(t('common.cancel'))}</button><div class="spacer"></div>` +
    `<button type="button" class="btn ${submitClass}" data-role="submit">${escapeHtml(submitLabel)}</button></div>`;
}

function nameDialogMarkup(dialog) {
  const rename = dialog.kind === 'rename';
  return header(rename ? 'pen' : 'folderAdd', 'icon--important',
    t(rename ? 'dialogs.renameTitle' : 'dialogs.newFolderTitle')) +
    `<div class="dialog-body"><input class="field-input" type="text" data-field="value" spellcheck="false" ` +
    `autocomplete="off" placeholder="${escapeHtml(t(rename ? 'dialogs.renamePlaceholder' : 'dialogs.newFolderPlaceholder'))}"></div>` +
    footer('btn-accent', t('common.ok'));
}

function deleteDialogMarkup(dialog) {
  const names = dialog.names ?? [];
  const title = names.length === 1
    ? t('dialogs.deleteTitle', { name: names[0] })
    : t('dialogs.deleteTitleMulti', { n: names.length });
  return header('dangerTriangle', 'text-red', title) +
    `<div class="dialog-body"><p class="dialog-text">${escapeHtml(t('dialogs.deleteBody'))}</p></div>` +
    footer('btn-danger', t('common.delete'));
}

/** The part of the name that Rename selects first: up to the last dot, unless that is the first character. */
export function renameSelectionEnd(name) {
  const dot = name.lastIndexOf('.');
  return dot > 0 ? dot : name.length;
}

function build(dialog) {
  const el = document.createElement('div');
  el.className = 'overlay';
  el.dataset.role = 'op-dialog';
  const box = document.createElement('div');
  box.className = 'dialog dialog-sm';
  box.innerHTML = dialog.kind === 'delete' ? deleteDialogMarkup(dialog) : nameDialogMarkup(dialog);
  el.append(box);

  el.addEventListener('mousedown', (event) => {
    if (event.target === el) closeDialog();
  });
  box.addEventListener('mousedown', (event) => event.stopPropagation());
  box.querySelector('[data-role="close"]').addEventListener('click', closeDialog);
  box.querySelector('[data-role="submit"]').addEventListener('click', submitDialog);

  const field = box.querySelector('[data-field="value"]');
  if (field) {
    field.value = dialog.value ?? '';
    field.addEventListener('input', () => {
      if (state.dialog) state.dialog.value = field.value;
    });
    box.addEventListener('keydown', (event) => {
      if (event.key !== 'Enter' || event.isComposing) return;
      event.preventDefault();
      submitDialog();
    });
    setTimeout(() => {
      if (!field.isConnected) return;
      field.focus();
      field.setSelectionRange(0, dialog.kind === 'rename' ? renameSelectionEnd(field.value) : field.value.length);
    }, 0);
  } else {
    // Not the Delete button: Enter must not confirm a deletion.
    setTimeout(() => box.querySelector('[data-role="close"]')?.focus(), 0);
  }
  return el;
}

/** Shows, keeps or removes the dialog's overlay according to state.dialog. */
export function renderOpDialogs() {
  const sig = signature(state.dialog);
  if (sig === lastSig && (overlay?.isConnected ?? !state.dialog)) return;
  lastSig = sig;
  overlay?.remove();
  overlay = null;
  if (!state.dialog) return;
  overlay = build(state.dialog);
  document.body.append(overlay);
}

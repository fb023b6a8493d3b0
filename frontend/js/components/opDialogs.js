// The New folder, Rename and Delete dialogs, shared by both sides (state.opTarget says which).
// A dialog is rebuilt only when its kind or subject changes, so typing never loses the caret.
// Opening, closing and submitting them are actions of fsActions.js.
import { state } from '../store.js';
import { t } from '../i18n.js';
import { escapeHtml } from '../dom.js';
import { openDialog, dialogHeader } from '../dialog.js';
import { closeDialog, submitDialog } from '../fsActions.js';

// The mount contract names closeDialog among this component's functions: Escape calls it.
export { closeDialog };

let shown = null;
let lastSig = 'null';

function signature(dialog) {
  if (!dialog) return 'null';
  return JSON.stringify({ kind: dialog.kind, names: dialog.names, oldName: dialog.oldName, counting: dialog.counting,
    items: dialog.items });
}

function header(icon, iconClass, title) {
  return dialogHeader({ icon, iconClass, iconSize: 15, title, closable: false });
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
  let body = t('dialogs.deleteBody');
  if (dialog.counting) body = t('dialogs.deleteCounting');
  else if (typeof dialog.items === 'number' && dialog.items > names.length) body = t('dialogs.deleteBodyCount', { n: dialog.items });
  return header('dangerTriangle', 'text-red', title) +
    `<div class="dialog-body"><p class="dialog-text" aria-live="polite">${escapeHtml(body)}</p></div>` +
    footer('btn-danger', t('common.delete'));
}

/**
 * The part of the name that Rename selects first: up to the last dot, unless that is the first character.
 * @param {string} name
 * @returns {number} the end of the selection
 */
export function renameSelectionEnd(name) {
  const dot = name.lastIndexOf('.');
  return dot > 0 ? dot : name.length;
}

// New folder and Rename start in their field, Rename with the name part selected. Delete starts
// on Cancel, not on the Delete button: Enter must not confirm a deletion.
function initialFocus(dialog) {
  if (dialog.kind === 'delete') return '[data-role="close"]';
  return (box) => {
    const field = box.querySelector('[data-field="value"]');
    field.focus();
    field.setSelectionRange(0, dialog.kind === 'rename' ? renameSelectionEnd(field.value) : field.value.length);
  };
}

function build(dialog) {
  const handle = openDialog({
    className: 'dialog-sm',
    role: 'op-dialog',
    html: dialog.kind === 'delete' ? deleteDialogMarkup(dialog) : nameDialogMarkup(dialog),
    onClose: closeDialog,
    initialFocus: initialFocus(dialog),
  });
  const { box } = handle;
  box.querySelector('[data-role="close"]').addEventListener('click', closeDialog);
  box.querySelector('[data-role="submit"]').addEventListener('click', submitDialog);
  // The question counts first: Delete waits for the number it asks about.
  box.querySelector('[data-role="submit"]').disabled = Boolean(dialog.counting);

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
  }
  return handle;
}

/** Shows, keeps or removes the dialog's overlay according to state.dialog. */
export function renderOpDialogs() {
  const sig = signature(state.dialog);
  if (sig === lastSig && (shown?.overlay.isConnected ?? !state.dialog)) return;
  lastSig = sig;
  shown?.close();
  shown = null;
  if (!state.dialog) return;
  shown = build(state.dialog);
}

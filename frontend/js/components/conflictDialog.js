// The question about a transfer whose target exists: the path, both files' sizes and dates (as
// the panes show them), the five choices, "Apply to all" for a folder job, and Cancel, which
// cancels the transfer (so does Escape). One question at a time; the next follows when it goes.
import { state } from '../store.js';
import { t } from '../i18n.js';
import { escapeHtml } from '../dom.js';
import { formatSize, formatTime } from '../format.js';
import { openDialog, dialogHeader } from '../dialog.js';
import { CONFLICT_CHOICES, conflictOfFolder, decideConflict } from '../conflictActions.js';

let shown = null;
let shownId = null;
let shownLanguage = null;

function side(labelKey, facts, role) {
  const size = formatSize(facts?.size ?? null);
  const date = formatTime(facts?.modified ?? null);
  return `<div class="trust-field" data-role="${role}"><div class="trust-label">${escapeHtml(t(labelKey))}</div>` +
    `<div class="trust-value"><span data-role="size" title="${escapeHtml(t('conflict.size'))}">${escapeHtml(size)}</span>` +
    ` · <span data-role="modified" title="${escapeHtml(t('conflict.modified'))}">${escapeHtml(date)}</span></div></div>`;
}

function markup(conflict, folder) {
  const choices = CONFLICT_CHOICES.map((choice) =>
    `<button type="button" class="btn ${choice === 'overwrite' ? 'btn-accent' : 'btn-ghost'}" data-choice="${choice}">` +
    `${escapeHtml(t(`conflict.${choice}`))}</button>`).join('');
  const all = folder
    ? '<label class="settings-row" data-role="apply-to-all-row"><input type="checkbox" data-role="apply-to-all"> ' +
      `<span>${escapeHtml(t('conflict.applyToAll'))}</span></label>`
    : '';
  return dialogHeader({ icon: 'dangerTriangle', title: t('conflict.title'), closable: false }) +
    '<div class="dialog-body">' +
    `<p class="dialog-text trust-mono" data-role="conflict-path">${escapeHtml(conflict.path ?? '')}</p>` +
    side('conflict.incoming', conflict.source, 'conflict-source') +
    side('conflict.existing', conflict.target, 'conflict-target') +
    all +
    '</div>' +
    `<div class="dialog-footer"><button type="button" class="btn btn-ghost" data-choice="cancel">${escapeHtml(t('common.cancel'))}</button>` +
    `<div class="spacer"></div><span data-role="spinner"></span>${choices}</div>`;
}

/** Shows the oldest waiting conflict, or none. */
export function renderConflictDialog() {
  const conflict = state.transferConflicts[0] ?? null;
  const id = conflict?.conflictId ?? null;
  const language = state.settings.language;
  if (id !== shownId || language !== shownLanguage || !(shown?.overlay.isConnected ?? id === null)) {
    shown?.close();
    shown = null;
    shownId = id;
    shownLanguage = language;
    if (conflict === null) return;
    const built = openDialog({
      className: 'dialog-conflict',
      role: 'conflict-dialog',
      html: markup(conflict, conflictOfFolder(conflict)),
      onClose: () => decideConflict(conflict.conflictId, 'cancel'),
      initialFocus: '[data-choice="overwrite"]',
      busyControls: 'button, input',
    });
    built.box.addEventListener('click', (event) => {
      const choice = event.target.closest('[data-choice]')?.dataset.choice;
      if (!choice || built.busy) return;
      const applyToAll = Boolean(built.box.querySelector('[data-role="apply-to-all"]')?.checked);
      decideConflict(conflict.conflictId, choice, applyToAll);
    });
    shown = built;
  }
  if (shown && shown.busy !== Boolean(conflict?.sending)) shown.setBusy(Boolean(conflict?.sending));
}

// The question before a rename or move replaces an existing entry: Replace or Cancel. Cancel has
// the focus and Escape cancels, so no key press replaces anything by accident.
import { state } from '../store.js';
import { t } from '../i18n.js';
import { escapeHtml } from '../dom.js';
import { openDialog, dialogHeader } from '../dialog.js';
import { answerReplace } from '../replaceActions.js';

let shown = null;
let shownQuestion = null;

/** Shows the open replace question, or none. */
export function renderReplaceDialog() {
  const question = state.replaceQuestion;
  if (question === shownQuestion && (shown?.overlay.isConnected ?? question === null)) return;
  shown?.close();
  shown = null;
  shownQuestion = question;
  if (question === null) return;
  const name = question.name;
  shown = openDialog({
    className: 'dialog-sm',
    role: 'replace-dialog',
    html: dialogHeader({ icon: 'dangerTriangle', title: t('conflict.replaceTitle', { name }), closable: false }) +
      `<div class="dialog-body"><p class="dialog-text">${escapeHtml(t('conflict.replaceText', { name }))}</p></div>` +
      '<div class="dialog-footer"><div class="spacer"></div>' +
      `<button type="button" class="btn btn-ghost" data-answer="no">${escapeHtml(t('common.cancel'))}</button>` +
      `<button type="button" class="btn btn-danger" data-answer="yes">${escapeHtml(t('conflict.replace'))}</button></div>`,
    onClose: () => answerReplace(false),
    initialFocus: '[data-answer="no"]',
  });
  shown.box.addEventListener('click', (event) => {
    const answer = event.target.closest('[data-answer]')?.dataset.answer;
    if (answer) answerReplace(answer === 'yes');
  });
}

// The question before the last window closes while transfers run. "Keep running" has the focus,
// so Enter never ends transfers by accident; Escape keeps running too.
import { state } from '../store.js';
import { t } from '../i18n.js';
import { escapeHtml } from '../dom.js';
import { openDialog, dialogHeader } from '../dialog.js';
import { keepRunning, quitNow } from '../desktopActions.js';

let shown = null;
let shownCount = null;

function markup(transfers) {
  const title = transfers === 1 ? t('dialogs.quitTitleOne') : t('dialogs.quitTitle', { n: transfers });
  return dialogHeader({ icon: 'dangerTriangle', iconClass: 'text-red', iconSize: 15, title, closable: false }) +
    `<div class="dialog-body"><p class="dialog-text">${escapeHtml(t('dialogs.quitBody'))}</p></div>` +
    `<div class="dialog-footer"><button type="button" class="btn btn-ghost" data-role="keep">` +
    `${escapeHtml(t('dialogs.keepRunning'))}</button><div class="spacer"></div>` +
    `<button type="button" class="btn btn-danger" data-role="quit">${escapeHtml(t('dialogs.quitConfirm'))}</button></div>`;
}

/** Shows, keeps or removes the question according to state.quitQuestion. */
export function renderQuitDialog() {
  const transfers = state.quitQuestion?.transfers ?? null;
  if (transfers === shownCount && (shown?.overlay.isConnected ?? transfers === null)) return;
  shown?.close();
  shown = null;
  shownCount = transfers;
  if (transfers === null) return;
  shown = openDialog({
    className: 'dialog-sm',
    role: 'quit-dialog',
    html: markup(transfers),
    onClose: keepRunning,
    initialFocus: '[data-role="keep"]',
  });
  shown.box.querySelector('[data-role="keep"]').addEventListener('click', keepRunning);
  shown.box.querySelector('[data-role="quit"]').addEventListener('click', quitNow);
}

// The history popover under the toolbar's History button.
import { state, notify } from '../store.js';
import { escapeHtml } from '../dom.js';
import { t } from '../i18n.js';
import { iconMarkup } from '../icons.js';
import { renderHistoryRows } from './historyList.js';

const GAP = 6;
let popover = null;
let onOutside = null;

/**
 * Opens or closes the popover under `anchor`, right edges aligned.
 * @param {HTMLElement} anchor the History button
 */
export function toggle(anchor) {
  // Measured before notify(): that render rebuilds the toolbar and detaches this button.
  const rect = anchor.getBoundingClientRect();
  state.showHistoryPopup = !state.showHistoryPopup;
  notify();
  if (state.showHistoryPopup && popover) {
    popover.style.top = `${rect.bottom + GAP}px`;
    popover.style.right = `${window.innerWidth - rect.right}px`;
  }
}

function closePopover() {
  state.showHistoryPopup = false;
  notify();
}

function removePopover() {
  if (onOutside) document.removeEventListener('mousedown', onOutside, true);
  onOutside = null;
  popover?.remove();
  popover = null;
}

function create() {
  popover = document.createElement('div');
  popover.className = 'popover history-popover';
  document.body.append(popover);
  const own = popover;
  onOutside = (event) => {
    if (own.contains(event.target)) return;
    // The History button toggles by itself; closing here would reopen it on its click.
    if (event.target.closest?.('[data-history-toggle]')) return;
    closePopover();
  };
  // At once: the opening click's mousedown is over by now, and a press that comes before a
  // deferred start (a busy page runs input before timers) would be lost.
  document.addEventListener('mousedown', onOutside, true);
}

/** Creates, redraws or removes the popover according to `state.showHistoryPopup`. */
export function renderHistoryPopup() {
  if (!state.showHistoryPopup) {
    removePopover();
    return;
  }
  if (!popover) create();
  popover.innerHTML =
    `<div class="popover-header">${iconMarkup('serverSquare', 12)}<span>${escapeHtml(t('history.recentConnections'))}</span></div>`;
  if (state.history.length === 0) {
    const empty = document.createElement('div');
    empty.className = 'popover-empty';
    empty.textContent = t('history.noHistory');
    popover.append(empty);
    return;
  }
  const list = document.createElement('div');
  list.className = 'popover-list';
  list.dataset.role = 'list';
  renderHistoryRows(list, state.history, { rowClass: 'popover-row', onAfterClick: closePopover });
  popover.append(list);
}

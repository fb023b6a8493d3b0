// History rows, shared by the welcome screen and the history popover.
import { escapeHtml } from '../dom.js';
import { t } from '../i18n.js';
import { iconMarkup } from '../icons.js';
import { showContextMenu } from '../contextMenu.js';
import { reconnectFromHistory, saveHistoryAsSite } from '../connectActions.js';
import { openForEdit, connectOrAsk } from './connectDialog.js';

/**
 * Fills `container` with one row per history entry: a click reconnects, a right-click offers
 * Edit and Save.
 * @param {HTMLElement} container
 * @param {object[]} entries HistoryEntry records
 * @param {{rowClass?: string, onAfterClick?: () => void}} [options]
 */
export function renderHistoryRows(container, entries, { rowClass = 'recent-row', onAfterClick } = {}) {
  container.replaceChildren();
  const after = () => onAfterClick?.();
  for (const entry of entries) {
    const row = document.createElement('button');
    row.type = 'button';
    row.className = rowClass;
    row.innerHTML =
      `<span class="icon">${iconMarkup('serverSquare', 13)}</span>` +
      `<span class="recent-label">${escapeHtml(`${entry.username}@${entry.host}:${entry.port}`)}</span>` +
      `<span class="recent-time">${escapeHtml(entry.connectedAt)}</span>`;
    row.addEventListener('click', () => {
      connectOrAsk(reconnectFromHistory(entry));
      after();
    });
    row.addEventListener('contextmenu', (event) => {
      event.preventDefault();
      showContextMenu(event.clientX, event.clientY, [
        { label: t('common.edit'), icon: 'pen', action: () => { openForEdit(entry); after(); } },
        { label: t('common.save'), icon: 'star', action: () => { saveHistoryAsSite(entry); after(); } },
      ]);
    });
    container.append(row);
  }
}

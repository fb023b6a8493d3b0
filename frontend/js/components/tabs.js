// The tab bar: the fixed Local tab and one tab per connection. A click shows the tab in a pane,
// a drag carries it onto the pane grid.
import { state } from '../store.js';
import { iconMarkup } from '../icons.js';
import { escapeHtml } from '../dom.js';
import { t } from '../i18n.js';
import { setDraggedTabId, NO_TAB_DRAG } from '../dnd.js';
import { activateTab, closeTab } from '../layoutActions.js';

/** Status -> [glyph, tab colour class, remote pane dot class]. */
export const STATUS_GLYPHS = {
  connected: ['●', 'text-green', 'connected'],
  connecting: ['◐', 'text-yellow', 'connecting'],
  error: ['×', 'text-red', 'error'],
  disconnected: ['○', 'text-hint', 'disconnected'],
  lost: ['⊘', 'text-red', 'lost'],
};

/** Status -> the translation key that names it for screen readers. */
export const STATUS_KEYS = {
  connected: 'status.connected',
  connecting: 'status.connecting',
  error: 'status.error',
  disconnected: 'status.disconnected',
  lost: 'status.lost',
};

/** @returns {[string, string, string]} glyph, tab class and dot class of a status */
export function statusGlyph(status) {
  return Object.hasOwn(STATUS_GLYPHS, status) ? STATUS_GLYPHS[status] : STATUS_GLYPHS.disconnected;
}

const shown = (tabId) => state.layout.panes.some((pane) => pane.tabId === tabId);

// Tabs are rebuilt when what they show changes, not on every render: a rebuild in the middle of
// a tab drag would take the dragged element away and its drag end with it.
const drawn = new WeakMap();

function signature() {
  return JSON.stringify([shown(null), t('panels.localTab'),
    state.tabs.map((tab) => [tab.id, tab.label, tab.status, shown(tab.id)])]);
}

function wireDrag(button, tabId) {
  button.draggable = true;
  button.addEventListener('dragstart', (event) => {
    event.dataTransfer.effectAllowed = 'move';
    event.dataTransfer.setData('tab-id', tabId ?? 'local');
    button.classList.add('tab-dragging');
    setDraggedTabId(tabId);
  });
  button.addEventListener('dragend', () => {
    button.classList.remove('tab-dragging');
    document.querySelectorAll('.pane-cell.drop-active').forEach((cell) => cell.classList.remove('drop-active'));
    setDraggedTabId(NO_TAB_DRAG);
  });
}

// A tab is a row of its own buttons, not one button holding another: the close button must be
// reachable and named on its own.
function tabElement(tabId, { glyphHtml = '', label, statusText = '' }) {
  const el = document.createElement('div');
  el.className = shown(tabId) ? 'tab active' : 'tab';
  el.dataset.tabId = tabId ?? 'local';
  el.innerHTML = glyphHtml +
    `<button type="button" class="tab-select" aria-pressed="${shown(tabId)}"` +
    `${statusText ? ` aria-label="${escapeHtml(`${label} — ${statusText}`)}"` : ''}>` +
    `<span class="tab-label">${escapeHtml(label)}</span></button>`;
  return el;
}

/** Rebuilds the tab bar. @param {HTMLElement} container */
export function renderTabBar(container) {
  const sig = signature();
  if (drawn.get(container) === sig && container.childElementCount > 0) return;
  drawn.set(container, sig);
  container.replaceChildren();

  const local = tabElement(null, { label: t('panels.localTab') });
  local.addEventListener('click', () => activateTab(null));
  wireDrag(local, null);
  container.append(local);

  for (const tab of state.tabs) {
    const [glyph, colour] = statusGlyph(tab.status);
    const el = tabElement(tab.id, {
      glyphHtml: `<span class="${colour}" aria-hidden="true">${glyph}</span>`,
      label: tab.label,
      statusText: t(STATUS_KEYS[tab.status] ?? 'status.disconnected'),
    });
    el.insertAdjacentHTML('beforeend',
      `<button type="button" class="tab-close" title="${escapeHtml(t('panels.closeTab'))}" ` +
      `aria-label="${escapeHtml(`${t('panels.closeTab')}: ${tab.label}`)}" data-action="close-tab">${iconMarkup('close', 13)}</button>`);
    el.addEventListener('click', (event) => {
      if (event.target instanceof Element && event.target.closest('.tab-close')) {
        event.stopPropagation();
        closeTab(tab.id);
        return;
      }
      activateTab(tab.id);
    });
    wireDrag(el, tab.id);
    container.append(el);
  }
}

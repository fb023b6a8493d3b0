// The tab bar: the fixed Local tab and one tab per connection. A click shows the tab in a pane,
// a drag carries it onto the pane grid.
import { state } from '../store.js';
import { iconMarkup } from '../icons.js';
import { escapeHtml } from '../dom.js';
import { setDraggedTabId, NO_TAB_DRAG } from '../dnd.js';
import { activateTab, closeTab } from '../layoutActions.js';

/** Status -> [glyph, tab colour class, remote pane dot class]. */
export const STATUS_GLYPHS = {
  connected: ['●', 'text-green', 'connected'],
  connecting: ['◐', 'text-yellow', 'connecting'],
  error: ['×', 'text-red', 'error'],
  disconnected: ['○', 'text-hint', 'disconnected'],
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
  return JSON.stringify([shown(null), state.tabs.map((tab) => [tab.id, tab.label, tab.status, shown(tab.id)])]);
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

/** Rebuilds the tab bar. @param {HTMLElement} container */
export function renderTabBar(container) {
  const sig = signature();
  if (drawn.get(container) === sig && container.childElementCount > 0) return;
  drawn.set(container, sig);
  container.replaceChildren();

  const local = document.createElement('button');
  local.type = 'button';
  local.className = shown(null) ? 'tab active' : 'tab';
  local.dataset.tabId = 'local';
  local.textContent = 'Local';
  local.addEventListener('click', () => activateTab(null));
  wireDrag(local, null);
  container.append(local);

  for (const tab of state.tabs) {
    const [glyph, colour] = statusGlyph(tab.status);
    const button = document.createElement('button');
    button.type = 'button';
    button.className = shown(tab.id) ? 'tab active' : 'tab';
    button.dataset.tabId = tab.id;
    button.innerHTML = `<span class="${colour}">${glyph}</span><span class="tab-label">${escapeHtml(tab.label)}</span>` +
      `<span class="tab-close" role="button" title="Close" data-action="close-tab">${iconMarkup('close', 13)}</span>`;
    button.addEventListener('click', (event) => {
      if (event.target instanceof Element && event.target.closest('.tab-close')) {
        event.stopPropagation();
        closeTab(tab.id);
        return;
      }
      activateTab(tab.id);
    });
    wireDrag(button, tab.id);
    container.append(button);
  }
}

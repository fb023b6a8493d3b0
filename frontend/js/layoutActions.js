// Tabs, panes and windows: which tab each pane shows, in which order, and closing a connection
// tab. The pane grid (components/paneLayout.js) and the tab bar draw what these leave in
// `state.layout.panes`, `state.tabs` and the active tab and pane.
import { state, notify } from './store.js';
import { disconnect, newWindow } from './ipc.js';
import { errorText } from './format.js';
import { dropSessionLog } from './logActions.js';

/** A fresh pane id, "pane-" and the time in ms, never one that is in use. @returns {string} */
export function newPaneId() {
  let ms = Date.now();
  while (state.layout.panes.some((pane) => pane.id === `pane-${ms}`)) ms += 1;
  return `pane-${ms}`;
}

/**
 * Inserts a pane for a tab at index k; a pane that already shows the tab moves there instead.
 * @param {string|null} tabId null for Local
 * @param {number} k
 */
export function insertPane(tabId, k) {
  const panes = state.layout.panes;
  let index = k;
  const existing = panes.findIndex((pane) => pane.tabId === tabId);
  if (existing !== -1) {
    panes.splice(existing, 1);
    if (existing < index) index -= 1;
  }
  panes.splice(Math.max(0, Math.min(index, panes.length)), 0, { id: newPaneId(), tabId, flex: 1 });
}

/**
 * What a tab dropped on the pane at index i does, by the zone it was dropped in.
 * @param {string|null} tabId
 * @param {number} i
 * @param {'left'|'right'|'top'|'bottom'|'center'} zone
 */
export function dropTabOnPane(tabId, i, zone) {
  const panes = state.layout.panes;
  if (i < 0 || i >= panes.length) return;
  if (zone === 'left') insertPane(tabId, i);
  else if (zone === 'right' || zone === 'top' || zone === 'bottom') insertPane(tabId, i + 1);
  else if (zone === 'center' && !panes.some((pane, j) => j !== i && pane.tabId === tabId)) panes[i].tabId = tabId;
}

/** Removes a pane; the layout is never left empty (one Local pane then). @param {string} paneId */
export function closePane(paneId) {
  const panes = state.layout.panes;
  const index = panes.findIndex((pane) => pane.id === paneId);
  if (index !== -1) panes.splice(index, 1);
  if (panes.length === 0) panes.push({ id: newPaneId(), tabId: null, flex: 1 });
}

/** Swaps the places of two panes. @param {string} idA @param {string} idB */
export function swapPanes(idA, idB) {
  const panes = state.layout.panes;
  const a = panes.findIndex((pane) => pane.id === idA);
  const b = panes.findIndex((pane) => pane.id === idB);
  if (a === -1 || b === -1 || a === b) return;
  [panes[a], panes[b]] = [panes[b], panes[a]];
}

/**
 * Puts a tab into the leftmost pane unless some pane shows it already.
 * @param {string|null} tabId
 * @returns {boolean} whether the layout changed
 */
export function showInFirstPane(tabId) {
  const panes = state.layout.panes;
  if (panes.some((pane) => pane.tabId === tabId)) return false;
  panes[0].tabId = tabId;
  return true;
}

/** Shows a tab (null = Local) in a pane: the one that shows it, else the leftmost. */
export function openInPane(tabId) {
  if (showInFirstPane(tabId)) notify();
}

/**
 * Places a freshly connected tab: a lone Local pane gets the server beside it, otherwise the
 * leftmost pane shows it. A tab that a pane already shows stays where it is.
 * @param {string} tabId
 */
export function placeConnectedTab(tabId) {
  const panes = state.layout.panes;
  if (panes.some((pane) => pane.tabId === tabId)) return;
  if (panes.length === 1 && panes[0].tabId === null) {
    panes[0].flex = 1;
    panes.push({ id: newPaneId(), tabId, flex: 1 });
  } else {
    panes[0].tabId = tabId;
  }
}

/**
 * As a click on a tab: show it and make it the target of the keyboard and the toolbar.
 * @param {string|null} tabId null for Local
 */
export function activateTab(tabId) {
  state.activeTabId = tabId;
  if (tabId === null) {
    state.activePane = 'local';
  } else {
    state.lastRemoteTabId = tabId;
    state.activePane = 'remote';
  }
  openInPane(tabId);
  notify();
}

/**
 * Closes a connection tab: disconnects, and its panes show Local (one Local pane at most).
 * @param {string} tabId
 */
export function closeTab(tabId) {
  disconnect(tabId).catch(() => {
    // The tab closes whatever the host says.
  });
  dropSessionLog(tabId);
  const index = state.tabs.findIndex((tab) => tab.id === tabId);
  if (index !== -1) state.tabs.splice(index, 1);
  let localSeen = false;
  state.layout.panes = state.layout.panes
    .map((pane) => (pane.tabId === tabId ? { ...pane, tabId: null } : pane))
    .filter((pane) => {
      if (pane.tabId !== null) return true;
      if (localSeen) return false;
      localSeen = true;
      return true;
    });
  if (state.activeTabId === tabId) {
    state.activeTabId = null;
    state.activePane = 'local';
  }
  if (state.lastRemoteTabId === tabId) {
    state.lastRemoteTabId = state.tabs.length > 0 ? state.tabs[state.tabs.length - 1].id : null;
  }
  notify();
}

/**
 * Asks the host for another window; where it has none, its answer goes to the status bar.
 * @returns {Promise<void>}
 */
export function openNewWindow() {
  return newWindow().then(() => {}, (err) => {
    state.statusMessage = errorText(err);
    notify();
  });
}

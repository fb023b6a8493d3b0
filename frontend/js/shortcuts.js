// The keyboard shortcuts of the workspace: one key-down listener on the window. Mod is Cmd on
// mac and Ctrl elsewhere. Escape belongs to main's overlay handling, never to this listener.
// Like main, this module wires input to everything, the connect and settings dialogs included.
import { state, activeTab, isWelcome } from './store.js';
import { modProp, isMac } from './platform.js';
import { parentPath } from './paths.js';
import { navigateLocal, navigateRemote, refreshLocal, refreshRemote } from './navActions.js';
import { activateTab, closeTab } from './layoutActions.js';
import { openMkdir, openRename, openDelete } from './fsActions.js';
import { openNew } from './components/connectDialog.js';
import { openSettings } from './components/settingsDialog.js';
import { startPathEdit } from './components/paneView.js';
import { setShowHiddenFiles } from './settingsActions.js';

/** An operation dialog, the connect dialog or the settings dialog is open. */
function overlayOpen() {
  return state.dialog !== null || state.showConnectDialog || state.showSettingsDialog;
}

function typingIn(element) {
  if (!(element instanceof Element)) return false;
  return element.tagName === 'INPUT' || element.tagName === 'TEXTAREA' || element.isContentEditable;
}

/** The side the workspace keys act on: the remote target tab when it is active, else Local. */
function activeSide() {
  const tab = state.activePane === 'remote' ? activeTab() : null;
  if (tab) {
    return {
      tab,
      selected: tab.remoteSelected,
      toParent: () => navigateRemote(tab, parentPath(tab.remotePath)),
      refresh: () => (tab.loading ? undefined : refreshRemote(tab)),
    };
  }
  return {
    tab: null,
    selected: state.local.selected,
    toParent: () => navigateLocal(parentPath(state.local.path)),
    refresh: () => refreshLocal(),
  };
}

function workspaceKey(event, key, mod) {
  const { shiftKey: shift, altKey: alt } = event;
  const plainMod = mod && !shift && !alt;

  if (plainMod && /^[1-9]$/.test(key)) {
    if (key === '1') {
      activateTab(null);
    } else {
      const tab = state.tabs[Number(key) - 2];
      if (tab) activateTab(tab.id);
    }
    return true;
  }
  if (plainMod && key === 'w') {
    if (state.activeTabId === null) return false;
    closeTab(state.activeTabId);
    return true;
  }
  if (plainMod && key === 'l') {
    const tab = state.activePane === 'remote' ? activeTab() : null;
    const pane = tab
      ? [...document.querySelectorAll('[data-pane="remote"]')].find((el) => el.dataset.tabId === tab.id)
      : document.querySelector('[data-pane="local"]');
    if (pane) startPathEdit(pane);
    return true;
  }
  if (plainMod && key === 'h') {
    setShowHiddenFiles(!state.settings.showHiddenFiles);
    return true;
  }
  if (mod && shift && !alt && key === 'n') {
    state.opTarget = state.activePane;
    openMkdir();
    return true;
  }
  const side = activeSide();
  if ((plainMod && key === 'r') || key === 'f5') {
    side.refresh();
    return true;
  }
  if ((alt && !mod && key === 'arrowup') || (isMac && mod && key === 'arrowup') ||
      (key === 'backspace' && !mod && !alt)) {
    side.toParent();
    return true;
  }
  if (key === 'f2' || (isMac && key === 'enter' && !mod)) {
    if (side.selected.length !== 1) return false;
    state.opTarget = state.activePane;
    openRename(side.selected[0]);
    return true;
  }
  if (key === 'delete' || (isMac && mod && key === 'backspace')) {
    if (side.selected.length === 0) return false;
    state.opTarget = state.activePane;
    openDelete([...side.selected]);
    return true;
  }
  return false;
}

/** Handles one key-down; exported for the tests. @param {KeyboardEvent} event */
export function handleKeyDown(event) {
  if (event.key === 'Escape' || event.isComposing) return;
  // Letters compare lower-cased (Shift gives "N"); named keys are compared the same way.
  const key = String(event.key ?? '').toLowerCase();
  const mod = !!event[modProp];

  if (mod && !event.shiftKey && !event.altKey && !overlayOpen()) {
    if (key === 'n') {
      event.preventDefault();
      openNew();
      return;
    }
    if (key === ',') {
      event.preventDefault();
      openSettings();
      return;
    }
  }
  if (typingIn(event.target) || typingIn(document.activeElement) || overlayOpen() || isWelcome()) return;
  if (workspaceKey(event, key, mod)) event.preventDefault();
}

let installed = false;

/** Registers the keyboard listener; once per page. */
export function initShortcuts() {
  if (installed) return;
  installed = true;
  window.addEventListener('keydown', handleKeyDown);
}

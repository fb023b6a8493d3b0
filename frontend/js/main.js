// The render loop, screen switching, the global Escape key and boot. Every component of the mount
// contract is imported by name: a missing module or function stops the page at once, loudly.
import { state, notify, subscribe, isWelcome } from './store.js';
import { initPlatform } from './platform.js';
import { listHistory, listTasks, listSites } from './ipc.js';
import { loadSettings } from './settingsActions.js';
import { initLocal } from './navActions.js';
import { cancelConnect, followConnectionEvents } from './connectActions.js';
import { followTransferEvents } from './transferActions.js';
import { followFolderChanges } from './folderRefresh.js';
import { initShortcuts } from './shortcuts.js';
import { initDesktop, keepRunning } from './desktopActions.js';
import { renderWelcome, updateWelcome } from './components/welcome.js';
import { renderToolbar, updateToolbarIfNeeded } from './components/toolbar.js';
import { renderSidebar, updateSidebarIfNeeded } from './components/sidebar.js';
import { renderTabBar } from './components/tabs.js';
import { renderPanes, updatePanes } from './components/paneLayout.js';
import { renderQueuePanel, updateQueuePanelIfNeeded } from './components/queuePanel.js';
import { renderStatusBar, updateStatusBarIfNeeded } from './components/statusBar.js';
import { renderConnectDialog } from './components/connectDialog.js';
import { renderHistoryPopup } from './components/historyPopup.js';
import { renderOpDialogs, closeDialog } from './components/opDialogs.js';
import { renderSettingsDialog } from './components/settingsDialog.js';
import { renderSiteManager } from './components/siteManager.js';
import { renderQuitDialog } from './components/quitDialog.js';
import { renderTrustDialog } from './components/trustDialog.js';
import { renderConflictDialog } from './components/conflictDialog.js';
import { renderReplaceDialog } from './components/replaceDialog.js';
import { followTransferConflicts, cancelShownConflict } from './conflictActions.js';
import { answerReplace } from './replaceActions.js';
import { followTrustPrompts, rejectShownTrustPrompt } from './trustActions.js';
import { renderLoginPromptDialog } from './components/loginPromptDialog.js';
import { followAuthPrompts, declineShownAuthPrompt } from './authActions.js';
import { renderLogPanel } from './components/logPanel.js';
import { followSessionLogs } from './logActions.js';

/** Calls a component's function; a failing component must not take the others down. */
function call(fn, ...args) {
  try {
    return fn(...args);
  } catch (err) {
    console.error(`main: ${fn.name} failed`, err);
    return undefined;
  }
}

let currentScreen = null;
let builtLanguage = 'en';
let screenEl = null;
let roles = null;

function element(className, role) {
  const el = document.createElement('div');
  el.className = className;
  if (role) el.dataset.role = role;
  return el;
}

function screenRoot() {
  return document.getElementById('screen-root');
}

function buildMainScreen() {
  const shell = element('screen app-shell');
  const toolbar = element('toolbar', 'toolbar');
  const body = element('app-body');
  const sidebar = element('sidebar', 'sidebar');
  const mainContent = element('main-content');
  const tabbar = element('tabbar', 'tabbar');
  const panes = element('tab-panes', 'panes');
  const queue = element('queue-panel', 'queue');
  const statusbar = element('status-bar', 'statusbar');
  mainContent.append(tabbar, panes, queue, statusbar);
  body.append(sidebar, mainContent);
  shell.append(toolbar, body);
  screenRoot().append(shell);
  screenEl = shell;
  roles = { toolbar, sidebar, mainContent, tabbar, panes, queue, statusbar };

  call(renderToolbar, toolbar);
  call(renderSidebar, sidebar);
  call(renderTabBar, tabbar);
  call(renderPanes, panes);
  call(renderQueuePanel, queue);
  call(renderStatusBar, statusbar);
}

function buildWelcomeScreen() {
  const screen = element('screen');
  screenRoot().append(screen);
  screenEl = screen;
  roles = null;
  call(renderWelcome, screen);
}

function applyPanelVisibility() {
  if (!roles) return;
  const s = state.settings;
  roles.toolbar.classList.toggle('hidden', !s.showToolbar);
  roles.sidebar.classList.toggle('hidden', !s.showSidebar);
  roles.statusbar.classList.toggle('hidden', !s.showStatusBar);
  roles.queue.classList.toggle('hidden', !s.showQueuePanel);
  roles.mainContent.classList.toggle('no-sidebar', !s.showSidebar);
  roles.mainContent.classList.toggle('no-toolbar', !s.showToolbar);
  roles.mainContent.classList.toggle('no-status', !s.showStatusBar && !s.showQueuePanel);
}

function renderOnce() {
  const wanted = isWelcome() ? 'welcome' : 'main';
  const language = state.settings.language;
  if (wanted !== currentScreen || language !== builtLanguage) {
    screenEl?.remove();
    screenEl = null;
    if (wanted === 'main') {
      buildMainScreen();
      applyPanelVisibility();
    } else {
      buildWelcomeScreen();
    }
    currentScreen = wanted;
    builtLanguage = language;
  } else if (wanted === 'welcome') {
    call(updateWelcome, screenEl);
  } else {
    call(updateToolbarIfNeeded, roles.toolbar);
    call(updateSidebarIfNeeded, roles.sidebar);
    call(renderTabBar, roles.tabbar);
    call(updatePanes, roles.panes);
    call(updateQueuePanelIfNeeded, roles.queue);
    call(updateStatusBarIfNeeded, roles.statusbar);
    applyPanelVisibility();
  }
  call(renderConnectDialog);
  call(renderHistoryPopup);
  call(renderOpDialogs);
  call(renderSettingsDialog);
  call(renderSiteManager);
  call(renderQuitDialog);
  call(renderTrustDialog);
  call(renderConflictDialog);
  call(renderReplaceDialog);
  call(renderLoginPromptDialog);
  call(renderLogPanel);
}

// A component that calls notify() while being drawn gets one more pass, not a nested one.
let rendering = false;
let again = false;

function render() {
  if (rendering) {
    again = true;
    return;
  }
  rendering = true;
  try {
    do {
      again = false;
      renderOnce();
    } while (again);
  } finally {
    rendering = false;
  }
}

function closeTopOverlay() {
  if (state.trustPrompts.length > 0) {
    call(rejectShownTrustPrompt);
    return;
  }
  if (state.authPrompts.length > 0) {
    call(declineShownAuthPrompt);
    return;
  }
  if (state.replaceQuestion !== null) {
    call(answerReplace, false);
    return;
  }
  if (state.transferConflicts.length > 0) {
    call(cancelShownConflict);
    return;
  }
  if (state.quitQuestion !== null) {
    call(keepRunning);
    return;
  }
  if (state.dialog !== null) {
    call(closeDialog);
    return;
  }
  if (state.showSiteManager) state.showSiteManager = false;
  else if (state.showConnectDialog && state.connectLoading) call(cancelConnect);
  else if (state.showConnectDialog) state.showConnectDialog = false;
  else if (state.showSettingsDialog) state.showSettingsDialog = false;
  else if (state.showHistoryPopup) state.showHistoryPopup = false;
  else return;
  notify();
}

async function boot() {
  initPlatform();
  call(initShortcuts);
  render();
  // Before the task list is read, so that no change in between is missed, and whatever fails
  // later: the queue and the panes follow the transfers from the first moment.
  followTransferEvents();
  followFolderChanges();
  followConnectionEvents();
  followTrustPrompts();
  followTransferConflicts();
  followAuthPrompts();
  followSessionLogs();

  const [history, tasks, sites] = await Promise.allSettled([listHistory(), listTasks(), listSites()]);
  if (history.status === 'fulfilled') state.history = history.value;
  if (tasks.status === 'fulfilled') state.queueTasks = tasks.value;
  if (sites.status === 'fulfilled') state.sites = sites.value;
  notify();

  try {
    await loadSettings();
    notify();
    await initLocal();
  } catch (err) {
    // Boot stops here; the defaults stay.
    console.warn('main: boot stopped', err);
    return;
  }

  // After the transfer events: its listeners see the tasks as updated there.
  initDesktop();
}

subscribe(render);
window.addEventListener('keydown', (event) => {
  if (event.key === 'Escape') closeTopOverlay();
});
// Settles when boot has ended, at whichever step.
export const bootEnded = boot();

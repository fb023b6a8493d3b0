// The render loop, screen switching, the global Escape key and boot.
import { state, notify, subscribe, isWelcome } from './store.js';
import { initPlatform } from './platform.js';
import {
  listHistory, listTasks, listSites,
  onTransferProgress, onTransferStateChanged, onTransferRemoved,
} from './ipc.js';

// The mount contract: module -> the functions main calls by name. A module that is not there
// (yet) simply contributes nothing; the screen then shows what exists.
const MOUNT_MODULES = [
  ['./components/welcome.js', ['renderWelcome', 'updateWelcome']],
  ['./components/toolbar.js', ['renderToolbar', 'updateToolbarIfNeeded']],
  ['./components/sidebar.js', ['renderSidebar', 'updateSidebarIfNeeded']],
  ['./components/tabs.js', ['renderTabBar']],
  ['./components/paneLayout.js', ['renderPanes', 'updatePanes']],
  ['./components/queuePanel.js', ['renderQueuePanel', 'updateQueuePanelIfNeeded']],
  ['./components/statusBar.js', ['renderStatusBar', 'updateStatusBarIfNeeded']],
  ['./components/connectDialog.js', ['renderConnectDialog']],
  ['./components/historyPopup.js', ['renderHistoryPopup']],
  ['./components/opDialogs.js', ['renderOpDialogs', 'closeDialog']],
  ['./components/settingsDialog.js', ['renderSettingsDialog']],
  ['./components/siteManager.js', ['renderSiteManager']],
  ['./fsActions.js', ['initLocal']],
  ['./settingsActions.js', ['loadSettings']],
  ['./shortcuts.js', ['initShortcuts']],
];

// Browsers (Chromium, WebKit) and node word a missing module differently; anything else is a
// real fault of a module that does exist.
const MISSING_MODULE = /Failed to fetch dynamically imported module|Importing a module script failed|Cannot find module|ERR_MODULE_NOT_FOUND/;

async function loadMounts() {
  const found = {};
  await Promise.all(MOUNT_MODULES.map(async ([path, names]) => {
    let mod;
    try {
      mod = await import(path);
    } catch (err) {
      if (!MISSING_MODULE.test(String(err?.message ?? err)) && err?.code !== 'ERR_MODULE_NOT_FOUND') {
        console.error(`main: ${path} failed to load`, err);
      }
      return;
    }
    for (const name of names) {
      if (typeof mod[name] === 'function') found[name] = mod[name];
    }
  }));
  return found;
}

const mounts = await loadMounts();

/** Calls a mounted function if it exists; a failing component must not take the others down. */
function call(name, ...args) {
  const fn = mounts[name];
  if (!fn) return undefined;
  try {
    return fn(...args);
  } catch (err) {
    console.error(`main: ${name} failed`, err);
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

  call('renderToolbar', toolbar);
  call('renderSidebar', sidebar);
  call('renderTabBar', tabbar);
  call('renderPanes', panes);
  call('renderQueuePanel', queue);
  call('renderStatusBar', statusbar);
}

function buildWelcomeScreen() {
  const screen = element('screen');
  screenRoot().append(screen);
  screenEl = screen;
  roles = null;
  call('renderWelcome', screen);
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
    call('updateWelcome', screenEl);
  } else {
    call('updateToolbarIfNeeded', roles.toolbar);
    call('updateSidebarIfNeeded', roles.sidebar);
    call('renderTabBar', roles.tabbar);
    call('updatePanes', roles.panes);
    call('updateQueuePanelIfNeeded', roles.queue);
    call('updateStatusBarIfNeeded', roles.statusbar);
    applyPanelVisibility();
  }
  call('renderConnectDialog');
  call('renderHistoryPopup');
  call('renderOpDialogs');
  call('renderSettingsDialog');
  call('renderSiteManager');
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
  if (state.dialog !== null) {
    if (mounts.closeDialog) {
      call('closeDialog');
    } else {
      state.dialog = null;
      notify();
    }
    return;
  }
  if (state.showSiteManager) state.showSiteManager = false;
  else if (state.showConnectDialog && !state.connectLoading) state.showConnectDialog = false;
  else if (state.showSettingsDialog) state.showSettingsDialog = false;
  else if (state.showHistoryPopup) state.showHistoryPopup = false;
  else return;
  notify();
}

function findTask(id) {
  return state.queueTasks.find((task) => task.id === id);
}

async function boot() {
  initPlatform();
  call('initShortcuts');
  render();

  const [history, tasks, sites] = await Promise.allSettled([listHistory(), listTasks(), listSites()]);
  if (history.status === 'fulfilled') state.history = history.value;
  if (tasks.status === 'fulfilled') state.queueTasks = tasks.value;
  if (sites.status === 'fulfilled') state.sites = sites.value;
  notify();

  try {
    if (mounts.loadSettings) {
      await mounts.loadSettings();
      notify();
    }
    if (mounts.initLocal) await mounts.initLocal();
  } catch (err) {
    // Boot stops here; the defaults stay and the transfer events are not followed.
    console.warn('main: boot stopped', err);
    return;
  }

  onTransferProgress(({ id, transferredBytes, speed, etaSecs }) => {
    const task = findTask(id);
    if (!task) return;
    task.transferredBytes = transferredBytes;
    task.speed = speed;
    task.etaSecs = etaSecs;
    notify();
  });
  onTransferStateChanged(({ id, state: taskState }) => {
    const task = findTask(id);
    if (!task) return;
    task.state = taskState;
    notify();
  });
  onTransferRemoved(({ id }) => {
    const index = state.queueTasks.findIndex((task) => task.id === id);
    if (index === -1) return;
    state.queueTasks.splice(index, 1);
    notify();
  });
}

subscribe(render);
window.addEventListener('keydown', (event) => {
  if (event.key === 'Escape') closeTopOverlay();
});
// Settles when boot has ended, at whichever step; from then on the transfer events are followed.
export const bootEnded = boot();

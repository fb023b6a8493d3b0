// The one mutable state object of the interface and its publish/subscribe.
// Components and actions change `state` in place and then call notify().

const QUICK_ACCESS_NAMES = ['Home', 'Desktop', 'Documents', 'Downloads', 'Pictures', 'Music', 'Videos'];

export const state = {
  local: {
    path: '',
    entries: [],
    selected: [],
    selectAnchor: null,
    sort: { col: 'name', dir: 'asc' },
  },
  tabs: [],
  activeTabId: null,
  lastRemoteTabId: null,
  activePane: 'local',
  layout: {
    panes: [{ id: 'pane-0', tabId: null, flex: 1 }],
  },
  sidebar: {
    quickAccess: QUICK_ACCESS_NAMES.map((name) => ({ name, path: '' })),
    bookmarks: [],
  },
  history: [],
  sites: [],
  queueTasks: [],
  showQueue: false,
  statusMessage: '',
  showConnectDialog: false,
  connectLoading: false,
  connectError: '',
  // The failed attempt that `connectError` tells of ({connectionId, error}): its log can be shown.
  connectFailure: null,
  // A form for the connect dialog to open with: {values, focus, error}; taken when it draws.
  connectPrefill: null,
  showHistoryPopup: false,
  opTarget: 'local',
  dialog: null,
  showSettingsDialog: false,
  showSiteManager: false,
  // The question before the last window closes while transfers run: {transfers}, or null.
  quitQuestion: null,
  // Host keys and certificates waiting for the user's word, oldest first (the first is shown).
  trustPrompts: [],
  // Transfers' existing targets waiting for the user's word, oldest first (the first is shown);
  // one being answered carries `sending`.
  transferConflicts: [],
  // The question before a rename or move replaces an existing entry: {name, answer(bool)}, or null.
  replaceQuestion: null,
  // Servers' login questions waiting for the user's answers, oldest first (the first is shown).
  authPrompts: [],
  // The connection log panel: open or not, its height in pixels, and the log it shows in place of
  // the remote target tab's ({connectionId, tabId}: a failed attempt's, while that tab stays the
  // target), or null.
  showLog: false,
  logHeight: 220,
  logFocus: null,
  // Each connection's log lines as the host streamed them: id -> {lines, clearedUpTo, loaded}.
  sessionLogs: {},
  settings: {
    language: 'en',
    theme: 'ember',
    // Until a theme is picked (and again when the user asks), the desktop's scheme decides.
    followSystemTheme: true,
    confirmBeforeDelete: true,
    // New SSH host keys are trusted without asking (changed ones always ask).
    trustNewHosts: false,
    // Names that start with "." are listed on both sides.
    showHiddenFiles: true,
    defaultLocalFolder: '',
    autoClearCompletedSecs: 0,
    // Transfers give the copy the source's modification time.
    preserveModifiedTimes: true,
    // What a transfer does when its target exists: 'ask', 'overwrite', 'newer', 'resume', 'skip', 'rename'.
    transferConflict: 'ask',
    maxConcurrent: 2,
    showToolbar: true,
    showSidebar: true,
    showStatusBar: true,
    showQueuePanel: true,
  },
};

const subscribers = new Set();

/** Calls every subscriber with `state`, synchronously, in subscription order. */
export function notify() {
  for (const fn of [...subscribers]) fn(state);
}

/**
 * Adds a subscriber.
 * @param {(s: typeof state) => void} fn
 * @returns {() => void} removes the subscriber again
 */
export function subscribe(fn) {
  subscribers.add(fn);
  return () => subscribers.delete(fn);
}

/** @returns {object|null} the tab the remote actions target (keyed on lastRemoteTabId), or null */
export function activeTab() {
  return state.tabs.find((tab) => tab.id === state.lastRemoteTabId) ?? null;
}

/**
 * Whether the host holds the tab's connection for commands: connected, or dropped (the next
 * command opens it again by itself).
 * @param {object|null|undefined} tab
 * @returns {boolean}
 */
export function canUseConnection(tab) {
  return tab?.status === 'connected' || tab?.status === 'lost';
}

/** @returns {boolean} true while no connection tab is open */
export function isWelcome() {
  return state.tabs.length === 0;
}

/** Sets the status bar text and re-renders. @param {string} message */
export function setStatus(message) {
  state.statusMessage = message;
  notify();
}

// Listing and navigating both sides: the Local pane's folder, each connection tab's remote folder,
// and opening an entry (a folder is entered, a file opened locally or downloaded).
import { state, notify, setStatus } from './store.js';
import { localList, localHomeDir, localOpen, remoteList } from './ipc.js';
import { t } from './i18n.js';
import { errorText } from './format.js';
import { parentPath, joinPath, withParentEntry, resolveTypedPath } from './paths.js';
import { showInFirstPane } from './layoutActions.js';
import { loadBookmarks } from './bookmarkActions.js';
import { queueDownload } from './transferActions.js';

// Selections survive refreshes, but only for names the new listing still has.
function keepExisting(entries, selected, anchor) {
  const names = new Set(entries.map((entry) => entry.name));
  return {
    selected: selected.filter((name) => names.has(name)),
    anchor: anchor !== null && names.has(anchor) ? anchor : null,
  };
}

// ---- Local side ----

function applyLocalListing(path, entries) {
  const local = state.local;
  local.entries = withParentEntry(path, entries);
  const kept = keepExisting(local.entries, local.selected, local.selectAnchor);
  local.selected = kept.selected;
  local.selectAnchor = kept.anchor;
}

/**
 * Lists `local.path` again; a later navigation's answer wins over an older one.
 * @returns {Promise<void>}
 */
export async function refreshLocal() {
  const path = state.local.path;
  let entries;
  try {
    entries = await localList(path);
  } catch (error) {
    if (state.local.path === path) setStatus(t('panels.localListError', { error: errorText(error) }));
    return;
  }
  if (state.local.path !== path) return;
  applyLocalListing(path, entries);
  notify();
}

/**
 * Shows another local folder, bringing the Local pane into view.
 * @param {string} path
 * @returns {Promise<void>} settles when the folder has been listed
 */
export function navigateLocal(path) {
  enterLocal(path);
  notify();
  return refreshLocal();
}

// The Local pane shows `path`, with nothing selected, and comes into view.
function enterLocal(path) {
  state.local.path = path;
  state.local.selected = [];
  state.local.selectAnchor = null;
  state.activeTabId = null;
  state.activePane = 'local';
  showInFirstPane(null);
}

/**
 * Boot step: the start folder (the stored startup folder when it can be listed, else home),
 * the quick-access paths, the first listing and the bookmarks. Rejects when the host cannot
 * name the home folder.
 * @returns {Promise<void>}
 */
export async function initLocal() {
  const home = await localHomeDir();
  let path = home;
  let entries = null;
  const preferred = state.settings.defaultLocalFolder;
  if (preferred) {
    try {
      entries = await localList(preferred);
      path = preferred;
    } catch {
      // A folder that went away since it was chosen: start at home.
    }
  }
  state.local.path = path;
  for (const item of state.sidebar.quickAccess) {
    item.path = item.name === 'Home' ? home : joinPath(home, item.name);
  }
  if (entries) {
    applyLocalListing(path, entries);
    notify();
  } else {
    await refreshLocal();
  }
  await loadBookmarks();
  notify();
}

const homeFolder = () => state.sidebar.quickAccess.find((item) => item.name === 'Home')?.path || null;

/**
 * Goes to a folder the user typed into the Local pane's path bar. The folder is listed first and
 * shown only when that worked, so a wrong path changes nothing.
 * @param {string} typed absolute, relative to the folder shown, or starting with "~"
 * @returns {Promise<{ok: true} | {ok: false, error: string}>} error: the host's message
 */
export async function goToLocalPath(typed) {
  const path = resolveTypedPath(state.local.path, typed, homeFolder());
  let entries;
  try {
    entries = await localList(path);
  } catch (error) {
    return { ok: false, error: errorText(error) };
  }
  enterLocal(path);
  applyLocalListing(path, entries);
  notify();
  return { ok: true };
}

/**
 * Opens a local entry: ".." and folders navigate, anything else goes to the system.
 * @param {string} name an entry of the Local pane's listing
 * @returns {Promise<void>}
 */
export async function openLocalEntry(name) {
  if (name === '..') return navigateLocal(parentPath(state.local.path));
  const entry = state.local.entries.find((e) => e.name === name);
  if (!entry) return undefined;
  if (entry.kind === 'dir') return navigateLocal(entry.path);
  try {
    await localOpen(entry.path);
    setStatus(t('panels.opening', { name: entry.name }));
  } catch (error) {
    setStatus(t('panels.openFailed', { error: errorText(error) }));
  }
  return undefined;
}

// ---- Remote side ----

const isOpen = (tab) => state.tabs.includes(tab);

/**
 * Lists the tab's folder again. When the user navigated while the answer was on its way, the
 * answer is dropped and the folder now shown is listed instead.
 * @param {object} tab a connection tab
 * @returns {Promise<void>}
 */
export async function refreshRemote(tab) {
  tab.loading = true;
  notify();
  for (;;) {
    const path = tab.remotePath;
    try {
      const entries = await remoteList(tab.id, path);
      if (tab.remotePath === path && isOpen(tab)) {
        tab.remoteEntries = withParentEntry(path, entries);
        const kept = keepExisting(tab.remoteEntries, tab.remoteSelected, tab.remoteSelectAnchor);
        tab.remoteSelected = kept.selected;
        tab.remoteSelectAnchor = kept.anchor;
      }
    } catch (error) {
      if (tab.remotePath === path && isOpen(tab)) {
        state.statusMessage = t('panels.remoteListError', { error: errorText(error) });
      }
    }
    if (tab.remotePath === path || !isOpen(tab)) break;
  }
  tab.loading = false;
  notify();
}

/**
 * Shows another remote folder; a listing already in flight lists it when it ends.
 * @param {object} tab a connection tab
 * @param {string} path
 * @returns {Promise<void>}
 */
export function navigateRemote(tab, path) {
  tab.remotePath = path;
  tab.remoteSelected = [];
  tab.remoteSelectAnchor = null;
  if (tab.loading) {
    notify();
    return Promise.resolve();
  }
  return refreshRemote(tab);
}

/**
 * Goes to a folder the user typed into a remote pane's path bar; as for the Local pane, the
 * folder is listed first and shown only when that worked.
 * @param {object} tab a connection tab
 * @param {string} typed absolute, or relative to the folder shown
 * @returns {Promise<{ok: true} | {ok: false, error: string}>} error: the host's message
 */
export async function goToRemotePath(tab, typed) {
  const path = resolveTypedPath(tab.remotePath, typed);
  let entries;
  try {
    entries = await remoteList(tab.id, path);
  } catch (error) {
    return { ok: false, error: errorText(error) };
  }
  if (!isOpen(tab)) return { ok: true };
  tab.remotePath = path;
  tab.remoteEntries = withParentEntry(path, entries);
  tab.remoteSelected = [];
  tab.remoteSelectAnchor = null;
  notify();
  return { ok: true };
}

/**
 * Opens a remote entry: ".." and folders navigate, anything else is downloaded into the folder
 * the Local pane shows.
 * @param {object} tab a connection tab
 * @param {string} name an entry of the tab's listing
 * @returns {Promise<void>}
 */
export function openRemoteEntry(tab, name) {
  if (name === '..') return navigateRemote(tab, parentPath(tab.remotePath));
  const entry = tab.remoteEntries.find((e) => e.name === name);
  if (!entry) return Promise.resolve();
  if (entry.kind === 'dir') return navigateRemote(tab, entry.path);
  return queueDownload(tab, entry);
}

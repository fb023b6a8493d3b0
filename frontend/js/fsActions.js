// What the panes, the toolbar, the sidebar and the shortcuts do to files: list and navigate both
// sides, open entries, bookmarks, copy paths, enqueue transfers, handle drops, close tabs, and
// the New folder / Rename / Delete actions behind the operation dialogs.
import { state, notify, setStatus, activeTab } from './store.js';
import * as ipc from './ipc.js';
import { t } from './i18n.js';
import { showInFirstPane } from './components/paneLayout.js';

/**
 * @param {unknown} error a command's error value: an AppError object ({io: "msg"}) or a string
 * @returns {string} the message text
 */
export function errorText(error) {
  if (typeof error === 'string') return error;
  if (error && typeof error === 'object') {
    const values = Object.values(error);
    if (values.length > 0 && typeof values[0] === 'string') return values[0];
    if (error instanceof Error) return error.message;
  }
  return String(error);
}

/**
 * The parent folder of a path, looking at "/" only.
 * @param {string} path
 * @returns {string} "/a" for "/a/b/", "/" for "/a", for "" and for a text without "/"
 */
export function parentPath(path) {
  const trimmed = String(path ?? '').replace(/\/+$/, '');
  if (trimmed === '') return '/';
  const slash = trimmed.lastIndexOf('/');
  if (slash <= 0) return '/';
  return trimmed.slice(0, slash);
}

/** Joins a folder and a name with "/"; the root "/" gives "/name". */
export function joinPath(dir, name) {
  return `${String(dir ?? '').replace(/\/+$/, '')}/${name}`;
}

/**
 * Whether a name from a listing is one plain path component. A hostile server can list names
 * such as "../../.bashrc"; joined to a local folder they would write outside it.
 */
export function isPlainName(name) {
  return typeof name === 'string' && name !== '' && name !== '.' && name !== '..' &&
    !/[/\\\0]/.test(name);
}

/** A listing with the synthetic ".." entry in front, unless the folder is the root. */
export function withParentEntry(path, entries) {
  if (path === '/' || path === '') return entries;
  return [{ name: '..', path: parentPath(path), kind: 'dir', size: null, modified: null, permissions: null }]
    .concat(entries);
}

// Selections survive refreshes, but only for names the new listing still has.
function keepExisting(entries, selected, anchor) {
  const names = new Set(entries.map((entry) => entry.name));
  return {
    selected: selected.filter((name) => names.has(name)),
    anchor: anchor !== null && names.has(anchor) ? anchor : null,
  };
}

// ---- Local side ----

/** Lists `local.path` again; a later navigation's answer wins over an older one. */
export async function refreshLocal() {
  const path = state.local.path;
  let entries;
  try {
    entries = await ipc.localList(path);
  } catch (error) {
    if (state.local.path === path) setStatus(`Local list error: ${errorText(error)}`);
    return;
  }
  if (state.local.path !== path) return;
  applyLocalListing(path, entries);
  notify();
}

function applyLocalListing(path, entries) {
  const local = state.local;
  local.entries = withParentEntry(path, entries);
  const kept = keepExisting(local.entries, local.selected, local.selectAnchor);
  local.selected = kept.selected;
  local.selectAnchor = kept.anchor;
}

/** Shows another local folder, bringing the Local pane into view. @param {string} path */
export function navigateLocal(path) {
  state.local.path = path;
  state.local.selected = [];
  state.local.selectAnchor = null;
  state.activeTabId = null;
  state.activePane = 'local';
  showInFirstPane(null);
  notify();
  return refreshLocal();
}

/**
 * Boot step: the start folder (the stored startup folder when it can be listed, else home),
 * the quick-access paths, the first listing and the bookmarks.
 */
export async function initLocal() {
  const home = await ipc.localHomeDir();
  let path = home;
  let entries = null;
  const preferred = state.settings.defaultLocalFolder;
  if (preferred) {
    try {
      entries = await ipc.localList(preferred);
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
  try {
    state.sidebar.bookmarks = await ipc.listBookmarks();
  } catch {
    state.sidebar.bookmarks = [];
  }
  notify();
}

/** Opens a local entry: ".." and folders navigate, anything else goes to the system. */
export async function openLocalEntry(name) {
  if (name === '..') return navigateLocal(parentPath(state.local.path));
  const entry = state.local.entries.find((e) => e.name === name);
  if (!entry) return undefined;
  if (entry.kind === 'dir') return navigateLocal(entry.path);
  try {
    await ipc.localOpen(entry.path);
    setStatus(t('panels.opening', { name: entry.name }));
  } catch (error) {
    setStatus(`Open failed: ${errorText(error)}`);
  }
  return undefined;
}

/** Bookmarks a local folder unless a bookmark of that path exists. */
export async function addBookmark(name, path) {
  if (state.sidebar.bookmarks.some((bookmark) => bookmark.path === path)) {
    setStatus(t('panels.alreadyBookmarked'));
    return;
  }
  let id;
  try {
    id = await ipc.addBookmark(name, path);
  } catch {
    return;
  }
  state.sidebar.bookmarks.push({ id, name, path });
  setStatus(t('panels.bookmarkAdded'));
}

/** @returns {Promise<boolean>} whether the host removed the bookmark */
export async function removeBookmark(id) {
  try {
    await ipc.removeBookmark(id);
  } catch {
    return false;
  }
  state.sidebar.bookmarks = state.sidebar.bookmarks.filter((bookmark) => bookmark.id !== id);
  notify();
  return true;
}

/** Writes a path to the clipboard when the webview offers one. */
export async function copyPath(path) {
  try {
    await navigator.clipboard.writeText(path);
  } catch {
    // No clipboard here (or refused): claiming "copied" would be wrong.
    return;
  }
  setStatus(t('panels.pathCopied'));
}

// ---- Remote side ----

const isOpen = (tab) => state.tabs.includes(tab);

/**
 * Lists the tab's folder again. When the user navigated while the answer was on its way, the
 * answer is dropped and the folder now shown is listed instead.
 */
export async function refreshRemote(tab) {
  tab.loading = true;
  notify();
  for (;;) {
    const path = tab.remotePath;
    try {
      const entries = await ipc.remoteList(tab.id, path);
      if (tab.remotePath === path && isOpen(tab)) {
        tab.remoteEntries = withParentEntry(path, entries);
        const kept = keepExisting(tab.remoteEntries, tab.remoteSelected, tab.remoteSelectAnchor);
        tab.remoteSelected = kept.selected;
        tab.remoteSelectAnchor = kept.anchor;
      }
    } catch (error) {
      if (tab.remotePath === path && isOpen(tab)) state.statusMessage = `Remote list error: ${errorText(error)}`;
    }
    if (tab.remotePath === path || !isOpen(tab)) break;
  }
  tab.loading = false;
  notify();
}

/** Shows another remote folder; a listing already in flight lists it when it ends. */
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

/** Opens a remote entry: ".." and folders navigate, anything else is downloaded. */
export function openRemoteEntry(tab, name) {
  if (name === '..') return navigateRemote(tab, parentPath(tab.remotePath));
  const entry = tab.remoteEntries.find((e) => e.name === name);
  if (!entry) return Promise.resolve();
  if (entry.kind === 'dir') return navigateRemote(tab, entry.path);
  return queueDownload(tab, entry);
}

// ---- Transfers ----

const UNSAFE_NAME = 'Download refused: the server sent a name that is not a plain file name';

// Enqueues one transfer and shows it at once as the host's new task looks.
async function enqueue(kind, connectionId, localPath, remotePath, fileName, totalBytes) {
  const id = await ipc.enqueueTransfer(kind, connectionId, localPath, remotePath, fileName, totalBytes);
  state.queueTasks.push({
    id, kind, connectionId, localPath, remotePath, fileName, totalBytes,
    transferredBytes: 0, state: 'queued', speed: null, etaSecs: null,
  });
}

const sizeOf = (item) => (typeof item.size === 'number' && item.size > 0 ? item.size : 0);

/** Enqueues an upload of a local entry into the tab's current folder. */
export async function queueUpload(tab, entry) {
  try {
    await enqueue('upload', tab.id, entry.path, joinPath(tab.remotePath, entry.name), entry.name, sizeOf(entry));
  } catch {
    return;
  }
  setStatus(t('toolbar.uploadQueued', { name: entry.name }));
}

/** Enqueues a download of a remote entry into the folder the Local pane shows. */
export async function queueDownload(tab, entry) {
  if (!isPlainName(entry.name)) {
    setStatus(UNSAFE_NAME);
    return;
  }
  try {
    await enqueue('download', tab.id, joinPath(state.local.path, entry.name), entry.path, entry.name, sizeOf(entry));
  } catch {
    return;
  }
  setStatus(t('toolbar.downloadQueued', { name: entry.name }));
}

async function queueMany(entries, enqueueOne, multiKey) {
  for (const entry of entries) {
    try {
      await enqueueOne(entry);
    } catch {
      // The rest is not enqueued; what was enqueued already shows.
      notify();
      return;
    }
  }
  state.statusMessage = t(multiKey, { n: entries.length });
  notify();
}

/** Enqueues uploads of several local entries, one task each, in order. */
export function queueUploadMany(tab, entries) {
  if (entries.length === 0) return Promise.resolve();
  if (entries.length === 1) return queueUpload(tab, entries[0]);
  return queueMany(entries,
    (entry) => enqueue('upload', tab.id, entry.path, joinPath(tab.remotePath, entry.name), entry.name, sizeOf(entry)),
    'toolbar.uploadQueuedMulti');
}

/** Enqueues downloads of several remote entries into the local folder, in order. */
export function queueDownloadMany(tab, entries) {
  if (entries.length === 0) return Promise.resolve();
  if (entries.length === 1) return queueDownload(tab, entries[0]);
  if (!entries.every((entry) => isPlainName(entry.name))) {
    setStatus(UNSAFE_NAME);
    return Promise.resolve();
  }
  return queueMany(entries,
    (entry) => enqueue('download', tab.id, joinPath(state.local.path, entry.name), entry.path, entry.name, sizeOf(entry)),
    'toolbar.downloadQueuedMulti');
}

// ---- Drops ----

const normalDir = (dir) => String(dir ?? '').replace(/\/+$/, '') || '/';

/**
 * The dropped items that a move into destDir would change: not already in destDir, not destDir
 * itself and not a folder that holds destDir.
 * @param {{path: string}[]} items
 * @param {string} destDir
 */
export function movableItems(items, destDir) {
  const dest = normalDir(destDir);
  return items.filter((item) => {
    if (parentPath(item.path) === dest) return false;
    const own = normalDir(item.path);
    return dest !== own && !dest.startsWith(`${own}/`);
  });
}

function payloadItems(payload) {
  const items = Array.isArray(payload?.items) ? payload.items : [];
  return items.filter((item) => item && typeof item.path === 'string' && typeof item.name === 'string');
}

/** A drop of files onto the local side: downloads from a server, moves from the Local pane. */
export async function handleDropOnLocal(payload, destDir) {
  const items = payloadItems(payload);
  if (items.length === 0) return;
  if (payload.source === 'remote') {
    const tab = state.tabs.find((candidate) => candidate.id === payload.connectionId);
    if (!tab) {
      setStatus(t('panels.noActiveConnection'));
      return;
    }
    if (!items.every((item) => isPlainName(item.name))) {
      setStatus(UNSAFE_NAME);
      return;
    }
    for (const item of items) {
      try {
        await enqueue('download', tab.id, joinPath(destDir, item.name), item.path, item.name, sizeOf(item));
      } catch {
        notify();
        return;
      }
    }
    state.statusMessage = items.length === 1
      ? t('toolbar.downloadQueued', { name: items[0].name })
      : t('toolbar.downloadQueuedMulti', { n: items.length });
    notify();
    return;
  }

  const moving = movableItems(items, destDir);
  if (moving.length === 0) return;
  let failures = 0;
  for (const item of moving) {
    try {
      await ipc.localMoveInto(item.path, destDir);
    } catch {
      failures += 1;
    }
  }
  await refreshLocal();
  state.statusMessage = failures > 0
    ? t('panels.moveFailedCount', { n: failures })
    : t('panels.moved', { n: moving.length });
  notify();
}

/** A drop of files onto a remote pane: uploads from local, moves within the same connection. */
export async function handleDropOnRemote(tab, payload, destDir) {
  const items = payloadItems(payload);
  if (items.length === 0) return;
  if (payload.source !== 'remote') {
    for (const item of items) {
      try {
        await enqueue('upload', tab.id, item.path, joinPath(destDir, item.name), item.name, sizeOf(item));
      } catch {
        notify();
        return;
      }
    }
    state.statusMessage = items.length === 1
      ? t('toolbar.uploadQueued', { name: items[0].name })
      : t('toolbar.uploadQueuedMulti', { n: items.length });
    notify();
    return;
  }
  if (payload.connectionId !== tab.id) {
    setStatus(t('panels.cannotMoveCrossConnection'));
    return;
  }
  const moving = movableItems(items, destDir);
  if (moving.length === 0) return;
  setStatus(moving.length === 1
    ? t('panels.movingFile', { name: moving[0].name })
    : t('panels.movingFiles', { n: moving.length }));
  let failures = 0;
  for (const item of moving) {
    try {
      await ipc.remoteRename(tab.id, item.path, joinPath(destDir, item.name));
    } catch {
      failures += 1;
    }
  }
  await refreshRemote(tab);
  state.statusMessage = failures > 0
    ? t('panels.moveFailedCount', { n: failures })
    : t('panels.moved', { n: moving.length });
  notify();
}

// ---- Tabs ----

/** Closes a connection tab: disconnects, and its panes show Local (one Local pane at most). */
export function closeTab(tabId) {
  ipc.disconnect(tabId).catch(() => {
    // The tab closes whatever the host says.
  });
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

// ---- New folder, rename, delete (the operation dialogs' actions) ----

// The side the operation dialogs act on, or null when the remote side has no tab.
function opSide() {
  if (state.opTarget === 'remote') {
    const tab = activeTab();
    return tab ? { tab, folder: tab.remotePath, entries: tab.remoteEntries } : null;
  }
  return { tab: null, folder: state.local.path, entries: state.local.entries };
}

const refreshSide = (side) => (side.tab ? refreshRemote(side.tab) : refreshLocal());

/** Creates a folder in the side's current folder. */
export async function doMkdir(name) {
  const side = opSide();
  if (!side) return;
  const path = joinPath(side.folder, name);
  try {
    if (side.tab) await ipc.remoteMkdir(side.tab.id, path);
    else await ipc.localMkdir(path);
  } catch (error) {
    setStatus(`New folder failed: ${errorText(error)}`);
    return;
  }
  state.statusMessage = 'Folder created';
  await refreshSide(side);
}

/** Renames an entry of the side's current folder; the target stays in that folder. */
export async function doRename(oldName, newName) {
  const side = opSide();
  if (!side) return;
  const entry = side.entries.find((e) => e.name === oldName && e.name !== '..');
  if (!entry) return;
  const to = joinPath(side.folder, newName);
  try {
    if (side.tab) await ipc.remoteRename(side.tab.id, entry.path, to);
    else await ipc.localRename(entry.path, to);
  } catch (error) {
    setStatus(`Rename failed: ${errorText(error)}`);
    return;
  }
  state.statusMessage = 'Renamed';
  await refreshSide(side);
}

/** Deletes entries by name, one after the other; failures are counted, not fatal. */
export async function doDelete(names) {
  const side = opSide();
  if (!side) return;
  let failures = 0;
  for (const name of names) {
    const entry = side.entries.find((e) => e.name === name && e.name !== '..');
    if (!entry) continue;
    try {
      if (side.tab) await ipc.remoteDelete(side.tab.id, entry.path);
      else await ipc.localDelete(entry.path);
    } catch {
      failures += 1;
    }
  }
  state.statusMessage = failures > 0
    ? t('panels.deleteFailedCount', { n: failures })
    : t('panels.deleted', { n: names.length });
  await refreshSide(side);
}

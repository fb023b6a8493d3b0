// Panes follow changes made elsewhere: a transfer that ends lists again the local and remote
// folders it wrote into, when a pane shows them, and a rename or delete in one tab lists again
// the same folder in the other tabs of that server. Changes are gathered and listed at most
// about once a second, so a burst of small transfers costs one listing per folder.
import { state } from './store.js';
import { listTasks, onTransferStateChanged } from './ipc.js';
import { parentPath } from './paths.js';
import { refreshLocal, refreshRemote } from './navActions.js';

// States in which a task's file may have appeared, grown or gone.
const ENDED = new Set(['completed', 'failed', 'cancelled', 'paused']);
export const REFRESH_INTERVAL_MS = 1000;

let localFolders = new Set();
// connection id -> folders
let remoteFolders = new Map();
// Ended tasks this window did not list (queued in another window, or ended before their
// enqueue answered); looked up in the host's list at the next pass.
let unknownTasks = new Set();
let timer = null;
let lastPass = -Infinity;

const withoutSlash = (path) => String(path).replace(/\/+$/, '') || '/';
const sameFolder = (a, b) => withoutSlash(a) === withoutSlash(b);

function schedule() {
  if (timer !== null) return;
  const wait = Math.max(0, lastPass + REFRESH_INTERVAL_MS - Date.now());
  timer = setTimeout(pass, wait);
}

function noteRemote(connectionId, folder) {
  const folders = remoteFolders.get(connectionId) ?? new Set();
  folders.add(folder);
  remoteFolders.set(connectionId, folders);
}

function noteTask(task) {
  if (typeof task.localPath === 'string') localFolders.add(parentPath(task.localPath));
  if (typeof task.remotePath === 'string' && task.connectionId) noteRemote(task.connectionId, parentPath(task.remotePath));
}

async function pass() {
  timer = null;
  lastPass = Date.now();
  const unknown = unknownTasks;
  unknownTasks = new Set();
  if (unknown.size > 0) {
    try {
      for (const task of await listTasks()) if (unknown.has(task.id)) noteTask(task);
    } catch {
      // The next change lists its folders again.
    }
  }
  const locals = localFolders;
  const remotes = remoteFolders;
  localFolders = new Set();
  remoteFolders = new Map();

  const listings = [];
  if ([...locals].some((folder) => sameFolder(folder, state.local.path))) listings.push(refreshLocal());
  for (const tab of state.tabs) {
    const folders = remotes.get(tab.id);
    if (!folders || tab.loading || tab.status !== 'connected') continue;
    if ([...folders].some((folder) => sameFolder(folder, tab.remotePath))) listings.push(refreshRemote(tab));
  }
  await Promise.allSettled(listings);
}

/**
 * A remote folder changed through one tab: the other tabs of the same server that show it list
 * it again.
 * @param {object} tab the tab the change was made in
 * @param {string} folder
 */
export function remoteFolderChanged(tab, folder) {
  const server = (other) => ['protocol', 'host', 'port', 'username']
    .every((key) => (other.params?.[key] ?? null) === (tab.params?.[key] ?? null));
  for (const other of state.tabs) {
    if (other !== tab && server(other)) noteRemote(other.id, folder);
  }
  schedule();
}

/** Follows the host's transfer events from now on (once, at boot). */
export function followFolderChanges() {
  onTransferStateChanged(({ id, state: taskState }) => {
    if (!ENDED.has(taskState)) return;
    const task = state.queueTasks.find((candidate) => candidate.id === id);
    if (task) noteTask(task);
    else unknownTasks.add(id);
    schedule();
  });
}

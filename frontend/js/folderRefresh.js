// Panes follow changes made elsewhere: a transfer that ends lists again the local and remote
// folders it wrote into, when a pane shows them, and a rename or delete in one tab lists again
// the same folder in the other tabs of that server. A folder job writes into a whole tree while
// it runs: each file it moves marks the tree, so a pane showing any folder of it lists again.
// Changes are gathered and listed at most about once a second, so a burst of small transfers,
// or a job of thousands of files, costs one listing per folder per second.
import { state } from './store.js';
import { listTasks, onTransferProgress, onTransferStateChanged } from './ipc.js';
import { parentPath } from './paths.js';
import { refreshLocal, refreshRemote } from './navActions.js';

// States in which a task's file may have appeared, grown or gone.
const ENDED = new Set(['completed', 'failed', 'cancelled', 'paused']);
export const REFRESH_INTERVAL_MS = 1000;

let localFolders = new Set();
// connection id -> folders
let remoteFolders = new Map();
// The trees of folder jobs that moved files since the last pass: every folder below changed.
let localTrees = new Set();
// connection id -> trees
let remoteTrees = new Map();
// job id -> files it had moved when last seen
const jobFilesSeen = new Map();
// Ended tasks this window did not list (queued in another window, or ended before their
// enqueue answered); looked up in the host's list at the next pass.
let unknownTasks = new Set();
let timer = null;
let lastPass = -Infinity;

const withoutSlash = (path) => String(path).replace(/\/+$/, '') || '/';
const sameFolder = (a, b) => withoutSlash(a) === withoutSlash(b);
const within = (folder, tree) => {
  const root = withoutSlash(tree);
  const path = withoutSlash(folder);
  return path === root || path.startsWith(root === '/' ? '/' : `${root}/`);
};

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

function noteTree(task) {
  if (typeof task.localPath === 'string') localTrees.add(task.localPath);
  if (typeof task.remotePath === 'string' && task.connectionId) {
    const trees = remoteTrees.get(task.connectionId) ?? new Set();
    trees.add(task.remotePath);
    remoteTrees.set(task.connectionId, trees);
  }
}

function noteTask(task) {
  if (typeof task.localPath === 'string') localFolders.add(parentPath(task.localPath));
  if (typeof task.remotePath === 'string' && task.connectionId) noteRemote(task.connectionId, parentPath(task.remotePath));
  if (task.isFolder) noteTree(task);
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
  const localRoots = localTrees;
  const remoteRoots = remoteTrees;
  localFolders = new Set();
  remoteFolders = new Map();
  localTrees = new Set();
  remoteTrees = new Map();

  const changed = (path, folders = new Set(), trees = new Set()) =>
    [...folders].some((folder) => sameFolder(folder, path)) || [...trees].some((tree) => within(path, tree));
  const listings = [];
  if (changed(state.local.path, locals, localRoots)) listings.push(refreshLocal());
  for (const tab of state.tabs) {
    if (tab.loading || tab.status !== 'connected') continue;
    if (changed(tab.remotePath, remotes.get(tab.id), remoteRoots.get(tab.id))) listings.push(refreshRemote(tab));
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
    jobFilesSeen.delete(id);
    const task = state.queueTasks.find((candidate) => candidate.id === id);
    if (task) noteTask(task);
    else unknownTasks.add(id);
    schedule();
  });
  // A running job's report says how many files it has moved: a new one marks its tree.
  onTransferProgress(({ id, filesDone }) => {
    if (filesDone === undefined || filesDone === (jobFilesSeen.get(id) ?? 0)) return;
    jobFilesSeen.set(id, filesDone);
    const task = state.queueTasks.find((candidate) => candidate.id === id);
    if (!task) return;
    noteTree(task);
    schedule();
  });
}

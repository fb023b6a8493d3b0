// The transfer queue as the interface keeps it: enqueueing uploads and downloads (shown at once as
// the host's new task looks), the queue panel's commands, and the host's transfer events folded
// into `state.queueTasks`.
import { state, notify, setStatus } from './store.js';
import {
  enqueueTransfer, pauseTask, resumeTask, cancelTask, removeTask, openFileDialog, listJobProblems,
  onTransferProgress, onTransferStateChanged, onTransferRemoved,
} from './ipc.js';
import { t } from './i18n.js';
import { joinPath, isPlainName } from './paths.js';

const isDir = (item) => item.kind === 'dir';
// A folder's size is not known (0): the host walks it and says its total as it grows.
const sizeOf = (item) => (!isDir(item) && typeof item.size === 'number' && item.size > 0 ? item.size : 0);

// Enqueues one transfer (a folder as one job) and shows it at once as the host's new task looks.
async function enqueue(kind, connectionId, localPath, remotePath, fileName, totalBytes, isFolder) {
  const id = await enqueueTransfer(kind, connectionId, localPath, remotePath, fileName, totalBytes);
  state.queueTasks.push({
    id, kind, connectionId, localPath, remotePath, fileName, totalBytes,
    transferredBytes: 0, state: 'queued', speed: null, etaSecs: null,
    isFolder, filesTotal: 0, filesDone: 0, filesFailed: 0, filesSkipped: 0,
  });
}

// One task per item, in order; a refused enqueue stops the rest, and what was enqueued shows.
async function enqueueAll(items, enqueueOne, oneKey, manyKey) {
  for (const item of items) {
    try {
      await enqueueOne(item);
    } catch {
      notify();
      return;
    }
  }
  state.statusMessage = items.length === 1 ? t(oneKey, { name: items[0].name }) : t(manyKey, { n: items.length });
  notify();
}

/**
 * Enqueues uploads of local entries into a remote folder.
 * @param {object} tab the connection tab
 * @param {{path: string, name: string, size?: number|null}[]} items
 * @param {string} remoteDir
 * @returns {Promise<void>}
 */
export function uploadInto(tab, items, remoteDir) {
  if (items.length === 0) return Promise.resolve();
  return enqueueAll(items,
    (item) => enqueue('upload', tab.id, item.path, joinPath(remoteDir, item.name), item.name, sizeOf(item), isDir(item)),
    'toolbar.uploadQueued', 'toolbar.uploadQueuedMulti');
}

/**
 * Enqueues downloads of remote entries into a local folder. Nothing is enqueued when any name
 * is not one plain path component.
 * @param {object} tab the connection tab
 * @param {{path: string, name: string, size?: number|null}[]} items
 * @param {string} localDir
 * @returns {Promise<void>}
 */
export function downloadInto(tab, items, localDir) {
  if (items.length === 0) return Promise.resolve();
  if (!items.every((item) => isPlainName(item.name))) {
    setStatus(t('panels.downloadRefused'));
    return Promise.resolve();
  }
  return enqueueAll(items,
    (item) => enqueue('download', tab.id, joinPath(localDir, item.name), item.path, item.name, sizeOf(item), isDir(item)),
    'toolbar.downloadQueued', 'toolbar.downloadQueuedMulti');
}

/**
 * Shows or hides the files of a folder job that failed or were skipped; shown, they are asked of
 * the host now and again whenever the job's counts of them change.
 * @param {string} id
 */
export function toggleJobProblems(id) {
  const task = findTask(id);
  if (!task) return Promise.resolve();
  task.problemsOpen = !task.problemsOpen;
  notify();
  return task.problemsOpen ? refreshJobProblems(task) : Promise.resolve();
}

async function refreshJobProblems(task) {
  const asked = `${task.filesFailed}/${task.filesSkipped}`;
  task.problemsAsked = asked;
  let problems;
  try {
    problems = await listJobProblems(task.id);
  } catch {
    problems = [];
  }
  // A later ask for newer counts stands.
  if (task.problemsAsked !== asked) return;
  task.problems = Array.isArray(problems) ? problems : [];
  // The panel goes by this count, not by comparing the lists.
  task.problemsSeq = (task.problemsSeq ?? 0) + 1;
  notify();
}

/** Enqueues an upload of a local entry into the tab's current folder. */
export function queueUpload(tab, entry) {
  return uploadInto(tab, [entry], tab.remotePath);
}

/** Enqueues a download of a remote entry into the folder the Local pane shows. */
export function queueDownload(tab, entry) {
  return downloadInto(tab, [entry], state.local.path);
}

/** Enqueues uploads of several local entries into the tab's folder, one task (or job) each, in order. */
export function queueUploadMany(tab, entries) {
  return uploadInto(tab, entries, tab.remotePath);
}

/** Enqueues downloads of several remote entries into the local folder, in order. */
export function queueDownloadMany(tab, entries) {
  return downloadInto(tab, entries, state.local.path);
}

/**
 * Asks for a local folder (the shell's folder chooser) and downloads the remote files there.
 * Without a dialog (--serve) or when cancelled nothing happens.
 * @param {object} tab the connection tab
 * @param {object[]} entries remote files
 * @returns {Promise<void>}
 */
export async function downloadTo(tab, entries) {
  let folder;
  try {
    folder = await openFileDialog({ title: t('panels.chooseDownloadFolder'), directory: true, multiple: false });
  } catch {
    return;
  }
  if (typeof folder !== 'string' || folder === '') return;
  await downloadInto(tab, entries, folder);
}

// The panel's buttons are not answered in the panel: the row follows the host's events.
const ignore = () => {};

/** Asks the host to pause a running task. @param {string} id */
export function pauseTransfer(id) {
  return pauseTask(id).catch(ignore);
}

/** Asks the host to run a paused or queued task. @param {string} id */
export function resumeTransfer(id) {
  return resumeTask(id).catch(ignore);
}

/** Asks the host to cancel a task. @param {string} id */
export function cancelTransfer(id) {
  return cancelTask(id).catch(ignore);
}

/**
 * Removes a finished task from the queue. A task the host no longer has is gone as well; any
 * other failure leaves the row.
 * @param {string} id
 * @returns {Promise<void>}
 */
export async function removeTransfer(id) {
  try {
    await removeTask(id);
  } catch (error) {
    if (!(error && typeof error === 'object' && 'notFound' in error)) return;
  }
  const index = state.queueTasks.findIndex((task) => task.id === id);
  if (index !== -1) {
    state.queueTasks.splice(index, 1);
    notify();
  }
}

const findTask = (id) => state.queueTasks.find((task) => task.id === id);

/**
 * Follows the host's transfer events from now on: progress and state go into the listed task,
 * a removed task leaves the list. Events for tasks the interface does not list change nothing.
 */
export function followTransferEvents() {
  onTransferProgress(({ id, transferredBytes, speed, etaSecs, ...job }) => {
    const task = findTask(id);
    if (!task) return;
    task.transferredBytes = transferredBytes;
    task.speed = speed;
    task.etaSecs = etaSecs;
    if ('filesSkipped' in job && !('filesTotal' in job)) {
      // A single file left alone: its target exists.
      task.filesSkipped = job.filesSkipped;
    } else if ('filesTotal' in job) {
      Object.assign(task, job, { isFolder: true });
      if (task.problemsOpen && task.problemsAsked !== `${task.filesFailed}/${task.filesSkipped}`) {
        refreshJobProblems(task);
      }
    }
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

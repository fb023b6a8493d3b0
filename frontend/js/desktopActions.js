// The desktop around the window: sftp://, ftp:// and ftps:// links handed to the program, files
// dropped from the file manager, and a notification when long transfers end unseen.
import { state, notify, setStatus, canUseConnection } from './store.js';
import { t } from './i18n.js';
import { formatSize, errorText, taskStateKind } from './format.js';
import {
  takeOpenUrls, onOpenUrl, onFilesDropped, localStat, showNotification, onTransferStateChanged, onTransferRemoved,
  onQuitRequested, closeWindow,
} from './ipc.js';
import { parentPath } from './paths.js';
import { spawnConnect, uuidV4 } from './connectActions.js';
import { navigateLocal } from './navActions.js';
import { uploadInto } from './transferActions.js';

/** Transfers that end after running longer than this, unseen, are announced. */
export const LONG_RUN_MS = 10000;

const FINISHED = new Set(['completed', 'failed', 'cancelled']);

// ---- Links ----

/** Opens the connect dialog with this form, the focus on one field and an error shown. */
function openFilled(values, { focus, error = '' }) {
  state.connectPrefill = { values, focus, error };
  state.showConnectDialog = true;
  notify();
}

/** Whether a saved site or history entry names the link's server (any user when it names none). */
function sameServer(record, request) {
  return record.protocol === request.protocol
    && String(record.host).toLowerCase() === request.host.toLowerCase()
    && Number(record.port) === request.port
    && (request.username === null || record.username === request.username);
}

/** The one record that matches; several for a link without a user name match none. */
function onlyMatch(records, request) {
  const found = records.filter((record) => sameServer(record, request));
  if (found.length === 1 || (found.length > 1 && request.username !== null)) return found[0];
  return null;
}

/**
 * Opens a link the program was handed: a connection tab at its folder, with the password and
 * key of a matching saved site or history entry; the connect dialog, filled in and focused on
 * what is missing, when something is (a user name, an FTP password) or the login fails. A
 * password from the link lives only in this connection's parameters.
 * @param {{protocol: string, host: string, port: number, username: string|null,
 *   password: string|null, path: string} | {error: string}} request
 * @returns {Promise<void>}
 */
export async function openLink(request) {
  if (typeof request?.error === 'string') {
    setStatus(t('desktop.linkError', { reason: request.error }));
    return;
  }
  const site = onlyMatch(state.sites, request);
  const history = site ? null : onlyMatch(state.history, request);
  const username = request.username ?? site?.username ?? history?.username ?? '';
  const password = request.password ?? site?.password ?? null;
  const keyPath = site?.keyPath ?? history?.keyPath ?? null;
  const form = {
    protocol: request.protocol,
    host: request.host,
    port: String(request.port),
    username,
    password: password ?? '',
    keyPath: keyPath ?? '',
    folder: request.path,
  };
  // SFTP may log in with a key or the agent; FTP always needs a password.
  if (username === '' || (request.protocol !== 'sftp' && password === null)) {
    openFilled(form, { focus: username === '' ? 'username' : 'password' });
    return;
  }
  const result = await spawnConnect({
    id: uuidV4(),
    label: site?.name ?? `${username}@${request.host}`,
    protocol: request.protocol,
    host: request.host,
    port: request.port,
    username,
    password,
    keyPath,
  }, { remotePath: request.path });
  if (!result.ok) openFilled(form, { focus: 'password', error: result.error });
}

/** Opens every link waiting in the host, oldest first, one after the other. */
export async function openWaitingLinks() {
  let requests;
  try {
    requests = await takeOpenUrls();
  } catch {
    return;
  }
  for (const request of requests) await openLink(request);
}

// ---- Drops from the file manager ----

/**
 * The pane under a point of the web view: {tabId} (null for Local), or null outside every pane.
 * The view's pixels become the page's by the ratio of their widths, whatever zoom makes it.
 */
function paneAt(x, y, viewWidth) {
  const scale = viewWidth > 0 && window.innerWidth > 0 ? window.innerWidth / viewWidth : 1;
  const cell = document.elementFromPoint(x * scale, y * scale)?.closest('[data-pane-id]');
  const pane = cell ? state.layout.panes.find((candidate) => candidate.id === cell.dataset.paneId) : null;
  return pane ? { tabId: pane.tabId } : null;
}

/**
 * Files or folders dropped from another program. On a remote pane they are queued for upload
 * into its folder (a folder as one job); on the Local pane
 * nothing is copied: it shows the dropped folder, or the folder of a dropped file.
 * @param {{paths: string[], x: number, y: number, viewWidth: number}} drop the point in the web view's
 *   pixels, and the view's width
 */
export async function dropFromDesktop({ paths, x, y, viewWidth }) {
  const given = paths.filter((path) => typeof path === 'string' && path !== '');
  const pane = given.length > 0 ? paneAt(x, y, viewWidth) : null;
  if (!pane) return;
  const entries = await Promise.all(given.map((path) => localStat(path).catch((error) => ({ path, error }))));
  const missing = entries.find((entry) => entry.error !== undefined);
  if (missing) {
    setStatus(t('desktop.dropUnreadable', { path: missing.path, reason: errorText(missing.error) }));
    return;
  }
  if (pane.tabId === null) {
    const first = entries[0];
    await navigateLocal(first.kind === 'dir' ? first.path : parentPath(first.path));
    return;
  }
  const tab = state.tabs.find((candidate) => candidate.id === pane.tabId);
  if (!canUseConnection(tab)) {
    setStatus(t('panels.noActiveConnection'));
    return;
  }
  // A folder goes as one job with everything in it.
  await uploadInto(tab, entries, tab.remotePath);
}

// ---- Notifications ----

let batch = null;


/**
 * Follows the tasks from the first that starts to the moment none is queued or running; when
 * that took longer than LONG_RUN_MS the desktop is asked to say how it went (the shell shows it
 * only while no window has the focus). Failures come first.
 * @param {{id: string, state: string|object}} change
 * @param {number} [now]
 */
export function trackTransfer({ id, state: taskState }, now = Date.now()) {
  const kind = taskStateKind(taskState);
  if (kind === 'running' && batch === null) batch = { started: now, done: 0, failed: 0, bytes: 0, counted: new Set() };
  if (batch === null) return;
  if (FINISHED.has(kind) && !batch.counted.has(id)) {
    batch.counted.add(id);
    const task = state.queueTasks.find((candidate) => candidate.id === id);
    if (kind === 'completed') {
      batch.done += 1;
      batch.bytes += Math.max(Number(task?.totalBytes) || 0, Number(task?.transferredBytes) || 0);
    } else if (kind === 'failed') {
      batch.failed += 1;
    }
  }
  endIfIdle(now);
}

/** Ends the followed run once no task is queued or running any more (one may have been removed). */
export function endIfIdle(now = Date.now()) {
  if (batch === null) return;
  const busy = state.queueTasks.some((task) => ['queued', 'running', 'retrying'].includes(taskStateKind(task.state)));
  if (busy) return;
  const ended = batch;
  batch = null;
  if (now - ended.started <= LONG_RUN_MS || ended.done + ended.failed === 0) return;
  const done = t('notify.done', { n: ended.done, size: formatSize(ended.bytes) });
  const body = ended.failed > 0 ? `${t('notify.failed', { n: ended.failed })} · ${done}` : done;
  showNotification(t(ended.failed > 0 ? 'notify.titleFailed' : 'notify.titleDone'), body).catch(() => {
    // No desktop to tell (--serve): the queue panel says it all.
  });
}

// ---- Quitting while transfers run ----

/**
 * The window was closed while transfers run: ask before they stop with the program.
 * @param {number} transfers how many would stop
 */
export function askToQuit(transfers) {
  state.quitQuestion = { transfers };
  notify();
}

/** "Keep running": the window stays and so do the transfers. */
export function keepRunning() {
  state.quitQuestion = null;
  notify();
}

/** "Quit": the window closes, and with the last window the program and its transfers. */
export async function quitNow() {
  state.quitQuestion = null;
  notify();
  try {
    await closeWindow();
  } catch (err) {
    setStatus(errorText(err));
  }
}

// ---- Boot ----

/**
 * Boot step, after the sites, history and local folder are in: follows links, drops and task
 * ends, then starts opening the links the program was started with (boot does not wait for
 * their connections).
 */
export async function initDesktop() {
  onQuitRequested((transfers) => askToQuit(transfers));
  onOpenUrl(() => openWaitingLinks());
  onFilesDropped((drop) => dropFromDesktop(drop));
  onTransferStateChanged((change) => trackTransfer(change));
  onTransferRemoved(() => endIfIdle());
  openWaitingLinks();
}

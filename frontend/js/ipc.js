// The command client: one function per host command, and the transfer events.
// Each returns the command's promise, which rejects with the host's error value
// (an AppError object such as {notFound: "..."} or a plain bridge string).
import { invoke, listen } from './ipc/transport.js';

export const connect = (params) => invoke('connect', { params });
/** Ends the host's attempt to open the connection `connectionId` (the id of connect's params). */
export const cancelConnectAttempt = (connectionId) => invoke('cancel_connect', { connectionId });
export const disconnect = (connectionId) => invoke('disconnect', { connectionId });
/** Opens a dropped connection again with the parameters it was opened with. */
export const reconnect = (connectionId) => invoke('reconnect', { connectionId });
export const remoteList = (connectionId, path) => invoke('remote_list', { connectionId, path });
export const remoteStat = (connectionId, path) => invoke('remote_stat', { connectionId, path });
export const remoteMkdir = (connectionId, path) => invoke('remote_mkdir', { connectionId, path });
// Rename and move refuse an existing target ({alreadyExists}) unless `overwrite` is true.
export const remoteRename = (connectionId, from, to, overwrite = false) =>
  invoke('remote_rename', { connectionId, from, to, ...(overwrite ? { overwrite: true } : {}) });
export const remoteDelete = (connectionId, path) => invoke('remote_delete', { connectionId, path });
export const remoteHomeDir = (connectionId) => invoke('remote_home_dir', { connectionId });
/**
 * The lines kept of a connection's log (or of a recent failed attempt), oldest first.
 * @returns {Promise<{seq: number, time: number, session: string, kind: string, text: string}[]>}
 */
export const getSessionLog = (connectionId) => invoke('get_session_log', { connectionId });
/** @returns {Promise<{files: number, folders: number, bytes: number}>} what lies below a folder */
export const remoteCount = (connectionId, path) => invoke('remote_count', { connectionId, path });
/**
 * The user's answer to a trust prompt.
 * @param {string} promptId
 * @param {'always'|'once'|'reject'|'replace'} decision
 */
export const answerTrustPrompt = (promptId, decision) => invoke('answer_trust_prompt', { promptId, decision });
/**
 * The user's answers to a server's login questions, one per prompt in order; null declines.
 * @param {string} promptId
 * @param {string[]|null} responses
 */
export const answerAuthPrompt = (promptId, responses) => invoke('answer_auth_prompt', { promptId, responses });

export const localList = (path) => invoke('local_list', { path });
export const localHomeDir = () => invoke('local_home_dir', {});
export const localMkdir = (path) => invoke('local_mkdir', { path });
export const localRename = (from, to, overwrite = false) =>
  invoke('local_rename', { from, to, ...(overwrite ? { overwrite: true } : {}) });
export const localDelete = (path) => invoke('local_delete', { path });
export const localOpen = (path) => invoke('local_open', { path });
export const localMoveInto = (srcPath, destDir, overwrite = false) =>
  invoke('local_move_into', { srcPath, destDir, ...(overwrite ? { overwrite: true } : {}) });

export const enqueueTransfer = (kind, connectionId, localPath, remotePath, fileName, totalBytes) =>
  invoke('enqueue_transfer', { kind, connectionId, localPath, remotePath, fileName, totalBytes });
export const listTasks = () => invoke('list_tasks', {});
export const pauseTask = (id) => invoke('pause_task', { id });
export const resumeTask = (id) => invoke('resume_task', { id });
export const cancelTask = (id) => invoke('cancel_task', { id });
export const removeTask = (id) => invoke('remove_task', { id });
export const listJobProblems = (id) => invoke('list_job_problems', { id });
export const setMaxConcurrent = (n) => invoke('set_max_concurrent', { n });
/**
 * The user's word on a transfer's existing target.
 * @param {string} conflictId
 * @param {'overwrite'|'newer'|'resume'|'skip'|'rename'|'cancel'} choice
 * @param {boolean} applyToAll the same for the rest of the task's folder job
 */
export const resolveConflict = (conflictId, choice, applyToAll) =>
  invoke('resolve_conflict', { conflictId, choice, applyToAll: Boolean(applyToAll) });

export const listSites = () => invoke('list_sites', {});
export const saveSite = (site) => invoke('save_site', { site });
export const deleteSite = (id) => invoke('delete_site', { id });
export const deletePassword = (siteId) => invoke('delete_password', { siteId });

/** @returns {Promise<{id: number, name: string, path: string}[]>} bookmarks, oldest first */
export const listBookmarks = () =>
  invoke('list_bookmarks', {}).then((rows) => rows.map(([id, name, path]) => ({ id, name, path })));
export const addBookmark = (name, path) => invoke('add_bookmark', { name, path });
export const removeBookmark = (id) => invoke('remove_bookmark', { id });

/** @returns {Promise<object[]>} the host's history rows as HistoryEntry records */
export const listHistory = () =>
  invoke('list_history', {}).then((rows) =>
    rows.map(([host, port, username, connectedAt, connId, protocol, keyPath]) => ({
      host, port, username, connectedAt, connId, protocol, keyPath,
    })));
export const clearHistory = () => invoke('clear_history', {});
export const findHistoryConnId = (host, port, username) =>
  invoke('find_history_conn_id', { host, port, username });

export const getPref = (key) => invoke('get_pref', { key });
export const setPref = (key, value) => invoke('set_pref', { key, value });

export const appDataDir = () => invoke('app_data_dir', {});
export const platformInfo = () => invoke('platform_info', {});
export const newWindow = () => invoke('new_window', {});

/** @returns {Promise<object>} a local path as a FileEntry, links followed (a dropped file) */
export const localStat = (path) => invoke('local_stat', { path });
/**
 * The links waiting to be opened, each handed out once.
 * @returns {Promise<object[]>} {protocol, host, port, username, password, path}, or {error}
 */
export const takeOpenUrls = () => invoke('take_open_urls', {});
/** @returns {Promise<'dark'|'light'|null>} the desktop's colour scheme; null when the host cannot tell */
export const systemColorScheme = () => invoke('system_color_scheme', {});
/** @returns {Promise<boolean>} whether the desktop showed it (never while a window has the focus) */
export const showNotification = (title, body) => invoke('show_notification', { title, body });

/**
 * The shell's native open-file dialog.
 * @param {{title?: string, multiple?: boolean, directory?: boolean}} options
 * @returns {Promise<string|string[]|null>} the chosen path(s), null when cancelled; rejects
 *   when no dialog is available (the --serve mode)
 */
export const openFileDialog = (options) => invoke('plugin:dialog|open', { options });
/** Closes this window without asking again (the answer "Quit" to a quit question). */
export const closeWindow = () => invoke('plugin:window|close', {});
/** The window asks before closing: fn(number of transfers that would stop). */
export const onQuitRequested = (fn) => listen('quit-requested', (p) => fn(Number(p?.transfers) || 0));

/**
 * A connection waits for the user's word on a host key or certificate it cannot trust by itself:
 * fn({promptId, connectionId, kind: 'ssh-host-key'|'tls-certificate', host, port, fingerprint,
 * keyType, randomart, subject, issuer, validFrom, validUntil, problems, changed, previousFingerprint}).
 */
export const onTrustPrompt = (fn) => listen('trust-prompt', (p) => fn(p));
/** A trust prompt ended (answered here or elsewhere, timed out, abandoned): fn(promptId). */
export const onTrustPromptClosed = (fn) => listen('trust-prompt-closed', (p) => fn(p?.promptId));
/**
 * A connection's server asks login questions (a one-time code): fn({promptId, connectionId, host,
 * port, username, name, instruction, prompts: [{text, echo}]}).
 */
export const onAuthPrompt = (fn) => listen('auth-prompt', (p) => fn(p));
/** A login prompt ended (answered, timed out, the attempt ended): fn(promptId). */
export const onAuthPromptClosed = (fn) => listen('auth-prompt-closed', (p) => fn(p?.promptId));

/**
 * New lines of a connection's log, in batches (at most one event per connection every 100 ms):
 * fn({connectionId, lines}).
 */
export const onSessionLog = (fn) =>
  listen('session-log', (p) => fn({
    connectionId: String(p?.connectionId ?? ''), lines: Array.isArray(p?.lines) ? p.lines : [],
  }));

/**
 * A transfer's target exists and the host asks what to do: fn({conflictId, taskId, path,
 * source: {size, modified}, target: {size, modified}}).
 */
export const onTransferConflict = (fn) => listen('transfer-conflict', (p) => fn(p));
/** A conflict's question is over (answered, or its task stopped): fn(conflictId). */
export const onTransferConflictClosed = (fn) => listen('transfer-conflict-closed', (p) => fn(p?.conflictId));

/** Progress of a task; the payload's snake case stops here. */
export const onTransferProgress = (fn) =>
  listen('transfer-progress', (p) =>
    fn({
      id: p.id, transferredBytes: p.transferred_bytes, speed: p.speed, etaSecs: p.eta_secs,
      // A folder job's report also says its grown total and its files.
      ...('files_total' in p ? {
        totalBytes: p.total_bytes, filesTotal: p.files_total, filesDone: p.files_done,
        filesFailed: p.files_failed, filesSkipped: p.files_skipped,
      } : 'files_skipped' in p ? { filesSkipped: p.files_skipped } : {}),
    }));

/** A task's new state. */
export const onTransferStateChanged = (fn) =>
  listen('transfer-state-changed', (p) => fn({ id: p.id, state: p.state }));

/** Links wait to be opened (take them with takeOpenUrls). */
export const onOpenUrl = (fn) => listen('open-url', () => fn());

/**
 * Files or folders dropped from another program: local paths, and the drop point in the web
 * view's pixels with the view's size (the page's zoom makes its own pixels differ).
 */
export const onFilesDropped = (fn) =>
  listen('files-dropped', (p) => fn({
    paths: Array.isArray(p?.paths) ? p.paths : [],
    x: Number(p?.x), y: Number(p?.y), viewWidth: Number(p?.viewWidth), viewHeight: Number(p?.viewHeight),
  }));

/** The desktop switched between dark and light. */
export const onColorSchemeChanged = (fn) => listen('color-scheme-changed', (p) => fn(p?.scheme ?? null));

/** The host dropped a task (cancelled while running, or cleared after completion). */
export const onTransferRemoved = (fn) => listen('transfer-removed', (p) => fn({ id: p.id }));

/**
 * A connection dropped and the host could not open it again (a command found it gone, or
 * "reconnect" failed): fn({connectionId, reason}).
 */
export const onConnectionLost = (fn) =>
  listen('connection-lost', (p) => fn({ connectionId: String(p?.connectionId ?? ''), reason: String(p?.reason ?? '') }));

/** A dropped connection is open again (reopened by a command by itself, or by "reconnect"). */
export const onConnectionRestored = (fn) =>
  listen('connection-restored', (p) => fn({ connectionId: String(p?.connectionId ?? '') }));

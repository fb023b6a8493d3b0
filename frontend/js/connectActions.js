// The one connection flow shared by the connect dialog, the welcome screen, the history and the
// saved sites: connect, list the first folder, create or refresh the tab, split the layout. Also
// storing sites and choosing a key file, which the connect dialog and the site manager share.
import { state, notify } from './store.js';
import {
  connect, cancelConnectAttempt, disconnect, reconnect, remoteList, remoteHomeDir, listHistory, listSites, saveSite,
  openFileDialog, onConnectionLost, onConnectionRestored,
} from './ipc.js';
import { t } from './i18n.js';
import { errorText, isKeyringLocked } from './format.js';
import { withParentEntry } from './paths.js';
import { placeConnectedTab } from './layoutActions.js';
import { refreshRemote } from './navActions.js';
import { rejectTrustPromptsOf } from './trustActions.js';
import { declineAuthPromptsOf } from './authActions.js';

/** The protocols in the order they are offered. */
export const PROTOCOLS = ['sftp', 'ftp', 'ftps'];

/** Protocol value -> the label shown for it. */
export const PROTOCOL_LABELS = { sftp: 'SFTP', ftp: 'FTP', ftps: 'FTPS' };

/** Protocol value -> the port used when none is typed. */
// FTPS is explicit TLS (AUTH TLS) on the ordinary control port, so it shares FTP's port.
export const DEFAULT_PORTS = { sftp: 22, ftp: 21, ftps: 21 };

/**
 * @param {string} protocol
 * @returns {string} "SFTP" for "sftp"; an unknown value as it is
 */
export function protocolLabel(protocol) {
  return Object.hasOwn(PROTOCOL_LABELS, protocol) ? PROTOCOL_LABELS[protocol] : String(protocol ?? '');
}

/**
 * A random version 4 UUID. getRandomValues works in every context, unlike randomUUID, which
 * needs a secure one.
 * @returns {string}
 */
export function uuidV4() {
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  bytes[6] = (bytes[6] & 0x0f) | 0x40;
  bytes[8] = (bytes[8] & 0x3f) | 0x80;
  const hex = [...bytes].map((b) => b.toString(16).padStart(2, '0')).join('');
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

/**
 * A port text as typed: empty or blank gives the protocol's default port.
 * @param {string} text
 * @param {string} protocol
 * @returns {number|null} the port, or null unless the text is an integer from 1 to 65535
 */
export function parsePort(text, protocol) {
  const trimmed = String(text ?? '').trim();
  if (trimmed === '') return DEFAULT_PORTS[protocol] ?? null;
  const port = Number(trimmed);
  return Number.isInteger(port) && port >= 1 && port <= 65535 ? port : null;
}

/**
 * Checks the connect form and builds the connection parameters.
 * @param {{protocol: string, host: string, port: string, username: string, password: string,
 *   keyPath: string, label: string}} form
 * @returns {{ok: true, params: object} | {ok: false, error: string}} error is a translation key
 */
export function buildParamsFromForm(form) {
  const host = String(form.host ?? '').trim();
  const username = String(form.username ?? '').trim();
  if (host === '') return { ok: false, error: 'connect.errorHost' };
  if (username === '') return { ok: false, error: 'connect.errorUser' };
  const port = parsePort(form.port, form.protocol);
  if (port === null) return { ok: false, error: 'connect.errorPort' };
  const label = String(form.label ?? '').trim() || `${host} (${protocolLabel(form.protocol)})`;
  return {
    ok: true,
    params: {
      id: uuidV4(),
      label,
      protocol: form.protocol,
      host,
      port,
      username,
      password: form.password ? form.password : null,
      keyPath: form.keyPath ? form.keyPath : null,
    },
  };
}

/**
 * Whether a command's error says the server refused the login (as opposed to an unreachable host
 * or a broken connection). The SFTP session reports a refused login as an internal error whose
 * text names the failed authentication.
 * @param {unknown} error the host's error value
 * @returns {boolean}
 */
export function isAuthFailure(error) {
  if (error && typeof error === 'object' && 'authFailed' in error) return true;
  return /\bauth(?:entication)? failed\b/i.test(errorText(error));
}

// The connection attempt that counts: a cancelled one is ended in the host, and its answer is dropped.
let attempt = 0;
// The connection id of the attempt that counts, while it runs.
let attemptId = null;
// The connection ids of the attempts still running.
const pendingIds = new Set();

/**
 * Stops waiting for the running connection attempt: the dialog closes at once, the host ends the
 * attempt, and whatever it opened anyway is closed again.
 */
export function cancelConnect() {
  if (!state.connectLoading) return;
  if (attemptId !== null) cancelConnectAttempt(attemptId).catch(() => {});
  attemptId = null;
  attempt += 1;
  // What the attempts still wait for is refused, so they end in the host too.
  rejectTrustPromptsOf(pendingIds);
  declineAuthPromptsOf(pendingIds);
  state.connectLoading = false;
  state.connectError = '';
  state.showConnectDialog = false;
  state.statusMessage = t('status.connectCancelled');
  notify();
}

/**
 * Runs one connection attempt: connect, list the first folder, create or refresh the tab and
 * show it. Failures land in `connectError` and the status bar.
 * @param {object} params ConnectionParams
 * @param {{remotePath?: string}} [options] the folder to open; the server's home folder for the
 *   login when not given or empty. When that folder cannot be listed the root is opened instead.
 * @returns {Promise<{ok: true, id: string} | {ok: false, error: string, authFailed: boolean}>}
 *   id: the connection id the host answered
 */
export async function spawnConnect(params, { remotePath = '' } = {}) {
  state.connectError = '';
  state.connectFailure = null;
  state.connectLoading = true;
  notify();

  const mine = ++attempt;
  attemptId = params.id;
  pendingIds.add(params.id);
  let id;
  let path = remotePath;
  let entries;
  let folderError = null;
  try {
    id = await connect(params);
    if (mine === attempt) attemptId = null;
    if (mine === attempt && !path) {
      // A home the server cannot name opens the root, without complaint.
      path = await remoteHomeDir(id).catch(() => '/');
    }
    if (mine === attempt && path !== '/') {
      try {
        entries = await remoteList(id, path);
      } catch (err) {
        // Only a folder the user asked for is worth a message.
        if (remotePath) folderError = errorText(err);
        path = '/';
      }
    }
    if (mine === attempt && entries === undefined) entries = await remoteList(id, '/');
  } catch (err) {
    pendingIds.delete(params.id);
    if (mine !== attempt) return { ok: false, error: '', authFailed: false, cancelled: true };
    attemptId = null;
    const error = errorText(err);
    state.connectLoading = false;
    state.connectError = error;
    state.connectFailure = { connectionId: params.id, error };
    state.statusMessage = t('status.connectionFailed', { error });
    notify();
    return { ok: false, error, authFailed: isAuthFailure(err) };
  }

  pendingIds.delete(params.id);
  if (mine !== attempt) {
    // Cancelled while it ran: the session it opened goes, unless a tab or a newer attempt has
    // taken that id meanwhile.
    if (!state.tabs.some((tab) => tab.id === id) && !pendingIds.has(id)) disconnect(id).catch(() => {});
    return { ok: false, error: '', authFailed: false, cancelled: true };
  }
  const fields = {
    label: params.label,
    params,
    status: 'connected',
    remotePath: path,
    remoteEntries: withParentEntry(path, entries),
    remoteSelected: [],
    remoteSelectAnchor: null,
    loading: false,
  };
  const existing = state.tabs.find((tab) => tab.id === id);
  if (existing) Object.assign(existing, fields);
  else state.tabs.push({ id, ...fields, sort: { col: 'name', dir: 'asc' } });
  state.activeTabId = id;
  state.lastRemoteTabId = id;
  state.activePane = 'remote';
  placeConnectedTab(id);

  state.connectLoading = false;
  state.showConnectDialog = false;
  state.statusMessage = folderError === null
    ? t('status.connectedTo', { host: params.host })
    : t('panels.remoteListError', { error: folderError });
  notify();

  try {
    state.history = await listHistory();
  } catch {
    // The old list stays; the connection itself worked.
  }
  notify();
  return { ok: true, id };
}

/**
 * The password of a site whose password is locked away in the keyring: listing the sites again
 * makes the host ask the system to unlock the keyring (its own prompt).
 * @param {string} siteId
 * @returns {Promise<{password: string|null, locked: boolean}>} locked: the keyring stayed locked
 */
async function unlockedPassword(siteId) {
  try {
    state.sites = await listSites();
  } catch {
    return { password: null, locked: true };
  }
  notify();
  const site = state.sites.find((s) => s.id === siteId);
  return { password: site?.password ?? null, locked: Boolean(site?.passwordLocked) };
}

/**
 * A saved target (a history entry or a site) without a password: FTP and FTPS cannot log in
 * without one, so the connect dialog asks first; SFTP may still log in by key or agent, so it
 * is tried, and a refused login asks as well. A site with a wrong password asks again the same way.
 * A password locked in the keyring is asked for once more through the system's unlock prompt;
 * when the keyring stays locked, the dialog says so.
 * @param {object} params ConnectionParams
 * @param {string} remotePath the folder to open
 * @param {object} [site] the saved site the password comes from
 * @returns {Promise<{ok: true, id: string} | {ok: false, error?: string, askPassword?: boolean,
 *   params?: object, remotePath?: string, keyringLocked?: boolean}>} askPassword: the connect
 *   dialog should ask for the password for `params`, then open `remotePath`; keyringLocked: the
 *   saved password could not be read because the keyring stayed locked
 */
async function connectSaved(params, remotePath, site) {
  let keyringLocked = false;
  if (params.password === null && site?.passwordLocked) {
    const unlocked = await unlockedPassword(site.id);
    params = { ...params, password: unlocked.password };
    keyringLocked = unlocked.password === null && unlocked.locked;
  }
  if (params.password === null && (params.protocol === 'ftp' || params.protocol === 'ftps')) {
    return { ok: false, askPassword: true, params, remotePath, keyringLocked };
  }
  const outcome = await spawnConnect(params, { remotePath });
  if (outcome.ok || !outcome.authFailed) return outcome;
  return { ...outcome, askPassword: true, params, remotePath, keyringLocked };
}

/**
 * Connects to a history entry. The history keeps no password; an entry recorded under a saved
 * site's id uses that site's password.
 * @param {object} entry HistoryEntry
 */
export function reconnectFromHistory(entry) {
  const site = state.sites.find((s) => s.id === entry.connId);
  return connectSaved({
    id: entry.connId,
    label: `${entry.username}@${entry.host}`,
    protocol: entry.protocol,
    host: entry.host,
    port: entry.port,
    username: entry.username,
    password: site?.password ?? null,
    keyPath: entry.keyPath ?? null,
  }, '', site);
}

/**
 * Connects to a saved site and opens its remote folder when it has one.
 * @param {object} site Site
 */
export function connectFromSite(site) {
  return connectSaved({
    id: site.id,
    label: site.name,
    protocol: site.protocol,
    host: site.host,
    port: site.port,
    username: site.username,
    password: site.password ?? null,
    keyPath: site.keyPath ?? null,
  }, String(site.folder ?? '').trim(), site);
}

/**
 * Stores a connection that has just been opened as a saved site under its connection id, so
 * that the site, its history entry and its tab are one. A site of that id keeps its folder and
 * note.
 * @param {string} id the connection id the host answered
 * @param {object} params the ConnectionParams it was opened with
 * @param {string} name the site's name; the host when blank
 * @returns {Promise<boolean>} whether the site was stored
 */
export function saveConnectionAsSite(id, params, name) {
  const existing = state.sites.find((site) => site.id === id);
  return storeSite({
    id,
    name: String(name ?? '').trim() || params.host,
    protocol: params.protocol,
    host: params.host,
    port: params.port,
    username: params.username,
    password: params.password ?? null,
    keyPath: params.keyPath ?? null,
    folder: existing?.folder ?? null,
    note: existing?.note ?? null,
  });
}

/**
 * Stores a history entry as a saved site (no password, folder or note). An entry that was
 * recorded under a saved site's id is that site already and is left alone, so that its name,
 * folder, note and password are not overwritten.
 * @param {object} entry HistoryEntry
 */
export async function saveHistoryAsSite(entry) {
  const existing = state.sites.find((site) => site.id === entry.connId);
  if (existing) {
    state.statusMessage = t('connect.alreadySite', { name: existing.name });
    notify();
    return;
  }
  const site = {
    id: entry.connId,
    name: `${entry.username}@${entry.host}`,
    protocol: entry.protocol,
    host: entry.host,
    port: entry.port,
    username: entry.username,
    password: null,
    keyPath: entry.keyPath ?? null,
    folder: null,
    note: null,
  };
  try {
    await saveSite(site);
  } catch {
    return;
  }
  try {
    state.sites = await listSites();
  } catch {
    // The site is stored; the list catches up with the next reload.
  }
  state.statusMessage = t('connect.savedAsSite', { name: site.name });
  notify();
}

/**
 * Stores a site (a site with the same id is replaced) and reloads the list of sites. On success
 * the status text says so; the caller redraws.
 * @param {object} site Site
 * @returns {Promise<boolean>} whether the site was stored and the list reloaded
 */
export async function storeSite(site) {
  try {
    await saveSite(site);
    state.sites = await listSites();
  } catch (err) {
    // A refused unlock is worth saying: the site and its saved password stay as they were.
    if (isKeyringLocked(err)) state.statusMessage = t('settings.keyringLocked');
    return false;
  }
  state.statusMessage = t('siteManager.saved');
  return true;
}

/**
 * Asks the shell's file dialog for an SSH key file.
 * @returns {Promise<string|null>} the chosen path; null when cancelled or when there is no
 *   dialog (the --serve mode)
 */
export function chooseKeyFile() {
  return openFileDialog({ title: t('connect.chooseKey'), multiple: false, directory: false })
    .then((path) => (typeof path === 'string' ? path : null), () => null);
}

// ---- A connection that drops ----

/**
 * Follows the host's word on dropped connections: a connection it could not open again shows
 * as lost (tab dot, a line in its panes with Reconnect), one open again as connected.
 * @returns {() => void} stops following
 */
export function followConnectionEvents() {
  const offLost = onConnectionLost(({ connectionId, reason }) => {
    const tab = state.tabs.find((candidate) => candidate.id === connectionId);
    if (!tab) return;
    tab.status = 'lost';
    tab.lostReason = reason;
    // The status line speaks of the tab in view; it must not go on saying "Connected to".
    if (state.activeTabId === tab.id) state.statusMessage = t('panels.connectionLostWhy', { reason });
    notify();
  });
  const offRestored = onConnectionRestored(({ connectionId }) => {
    const tab = state.tabs.find((candidate) => candidate.id === connectionId);
    if (!tab || tab.status === 'connected') return;
    tab.status = 'connected';
    tab.lostReason = null;
    if (state.activeTabId === tab.id) state.statusMessage = t('status.connectedTo', { host: tab.params?.host ?? '' });
    notify();
  });
  return () => {
    offLost();
    offRestored();
  };
}

/**
 * The Reconnect button: opens the tab's connection again and lists its folder. A failure keeps
 * the tab lost, with the host's reason.
 * @param {object} tab a connection tab
 * @returns {Promise<boolean>} whether the connection is open again
 */
export async function reconnectTab(tab) {
  if (tab.reconnecting) return false;
  tab.reconnecting = true;
  notify();
  try {
    await reconnect(tab.id);
  } catch (error) {
    tab.status = 'lost';
    tab.lostReason = errorText(error);
    state.statusMessage = t('status.connectionFailed', { error: tab.lostReason });
    return false;
  } finally {
    tab.reconnecting = false;
    notify();
  }
  tab.status = 'connected';
  tab.lostReason = null;
  state.statusMessage = t('status.connectedTo', { host: tab.params?.host ?? '' });
  await refreshRemote(tab);
  return true;
}

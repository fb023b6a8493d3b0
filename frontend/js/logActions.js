// The connection log: the lines the host streams for each connection, kept per connection as it
// keeps them (the last 5,000), and the panel that shows the log of the remote target tab, or of
// a failed connection attempt the user asked to see.
import { state, notify, setStatus } from './store.js';
import { getSessionLog, onSessionLog } from './ipc.js';
import { t } from './i18n.js';

export const LOG_CAPACITY = 5000;
export const LOG_MIN_HEIGHT = 90;

const KIND_MARKS = { command: '>', reply: '<', info: '·', error: '!' };

function bookOf(connectionId) {
  let book = state.sessionLogs[connectionId];
  if (!book) {
    book = { lines: [], clearedUpTo: 0, loaded: false };
    state.sessionLogs[connectionId] = book;
  }
  return book;
}

const lastSeq = (lines) => (lines.length > 0 ? Number(lines[lines.length - 1].seq) : 0);

// Lines newer than what the book holds, appended in order; the oldest go beyond the capacity.
function append(book, lines) {
  const after = lastSeq(book.lines);
  const fresh = lines.filter((line) => Number(line?.seq) > after);
  if (fresh.length === 0) return false;
  book.lines.push(...fresh);
  if (book.lines.length > LOG_CAPACITY) book.lines.splice(0, book.lines.length - LOG_CAPACITY);
  return true;
}

/**
 * Takes a batch the host streamed.
 * @param {string} connectionId
 * @param {object[]} lines {seq, time, session, kind, text}, oldest first
 */
export function addLogLines(connectionId, lines) {
  if (!connectionId || !Array.isArray(lines)) return;
  if (append(bookOf(connectionId), lines)) notify();
}

/** @returns {string|null} the connection whose log the panel shows */
export function logConnectionId() {
  const focus = state.logFocus;
  if (focus && focus.tabId === state.lastRemoteTabId) return focus.connectionId;
  return state.lastRemoteTabId ?? null;
}

/** @returns {object[]} the lines the panel shows: its connection's, less those cleared */
export function shownLogLines() {
  const id = logConnectionId();
  const book = id ? state.sessionLogs[id] : undefined;
  if (!book) return [];
  const cleared = book.clearedUpTo;
  if (cleared === 0) return book.lines;
  const first = book.lines.findIndex((line) => line.seq > cleared);
  return first === -1 ? [] : book.lines.slice(first);
}

/**
 * Reads what the host kept of a connection's log (what came before this page listened, or was
 * streamed while it was away); lines streamed meanwhile stay.
 * @param {string} connectionId
 */
export async function loadSessionLog(connectionId) {
  const book = bookOf(connectionId);
  if (book.loaded) return;
  book.loaded = true;
  let kept;
  try {
    kept = await getSessionLog(connectionId);
  } catch {
    // Gone already (closed, or too many failed attempts since): what was streamed stays.
    return;
  }
  if (!Array.isArray(kept)) return;
  const streamed = book.lines;
  book.lines = kept.slice(-LOG_CAPACITY);
  append(book, streamed);
  notify();
}

/** Reads what the host kept of the log the open panel shows, the first time it shows it. */
export function loadShownLog() {
  const id = logConnectionId();
  if (state.showLog && id && !state.sessionLogs[id]?.loaded) loadSessionLog(id);
}

/** Opens or closes the panel (toolbar and status bar); it then follows the remote target tab. */
export function toggleLogPanel() {
  state.showLog = !state.showLog;
  state.logFocus = null;
  loadShownLog();
  notify();
}

/**
 * Opens the panel at a failed connection attempt's log (the connect dialog's "Show log").
 * @param {string} connectionId the attempt's connection id
 */
export function showLogOf(connectionId) {
  state.showLog = true;
  state.logFocus = { connectionId, tabId: state.lastRemoteTabId };
  // Asked again: the attempt may have written more since the panel last read it.
  const book = bookOf(connectionId);
  book.loaded = false;
  loadShownLog();
  notify();
}

/** Hides the lines shown so far; later lines show as they come. */
export function clearShownLog() {
  const id = logConnectionId();
  if (!id) return;
  const book = bookOf(id);
  book.clearedUpTo = Math.max(book.clearedUpTo, lastSeq(book.lines));
  notify();
}

function clockText(ms) {
  const date = new Date(Number(ms) || 0);
  const pad = (n, width = 2) => String(n).padStart(width, '0');
  return `${pad(date.getHours())}:${pad(date.getMinutes())}:${pad(date.getSeconds())}.${pad(date.getMilliseconds(), 3)}`;
}

/**
 * One line as the panel and the clipboard show it.
 * @param {{time: number, session: string, kind: string, text: string}} line
 * @returns {{time: string, session: string, mark: string, text: string}}
 */
export function logLineParts(line) {
  return {
    time: clockText(line.time),
    session: String(line.session ?? ''),
    mark: KIND_MARKS[line.kind] ?? '·',
    text: String(line.text ?? ''),
  };
}

/** @returns {string} the shown lines as plain text, one per line */
export function shownLogText() {
  return shownLogLines().map((line) => {
    const { time, session, mark, text } = logLineParts(line);
    return `${time} [${session}] ${mark} ${text}`;
  }).join('\n');
}

/** Copies the shown lines to the clipboard when the webview offers one. */
export async function copyShownLog() {
  try {
    await navigator.clipboard.writeText(shownLogText());
  } catch {
    // No clipboard here (or refused): claiming "copied" would be wrong.
    return;
  }
  setStatus(t('log.copied'));
}

/**
 * The panel's new height, kept between a sixth and two thirds of the window.
 * @param {number} height pixels
 */
export function setLogHeight(height) {
  const most = Math.max(LOG_MIN_HEIGHT, Math.round((window.innerHeight || 900) * 0.66));
  const next = Math.min(most, Math.max(LOG_MIN_HEIGHT, Math.round(Number(height) || 0)));
  if (next === state.logHeight) return;
  state.logHeight = next;
  notify();
}

/** Forgets a connection's log (its tab closed; the host drops it too). @param {string} connectionId */
export function dropSessionLog(connectionId) {
  delete state.sessionLogs[connectionId];
  if (state.logFocus?.connectionId === connectionId) state.logFocus = null;
}

/** Follows the host's log lines from now on. */
export function followSessionLogs() {
  onSessionLog(({ connectionId, lines }) => addLogLines(connectionId, lines));
}

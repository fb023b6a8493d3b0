// Formatters for sizes, times, transfer tasks and command errors. Number formats do not follow the
// language.

const KB = 1024;
const MB = KB * 1024;
const GB = MB * 1024;

/**
 * @param {number|null|undefined} bytes
 * @returns {string} "1023 B", "1.0 KB", "1.5 MB", "2.00 GB"; empty for null or undefined
 */
export function formatSize(bytes) {
  if (bytes === null || bytes === undefined) return '';
  if (bytes < KB) return `${bytes} B`;
  if (bytes < MB) return `${(bytes / KB).toFixed(1)} KB`;
  if (bytes < GB) return `${(bytes / MB).toFixed(1)} MB`;
  return `${(bytes / GB).toFixed(2)} GB`;
}

const pad2 = (n) => String(n).padStart(2, '0');

/**
 * @param {number|null|undefined} unixSecs seconds since the epoch
 * @returns {string} local time as DD.MM.YYYY HH:MM; empty when there is no valid date
 */
export function formatTime(unixSecs) {
  if (unixSecs === null || unixSecs === undefined) return '';
  const date = new Date(Number(unixSecs) * 1000);
  if (Number.isNaN(date.getTime())) return '';
  return `${pad2(date.getDate())}.${pad2(date.getMonth() + 1)}.${date.getFullYear()} ` +
    `${pad2(date.getHours())}:${pad2(date.getMinutes())}`;
}

/**
 * A time left as a clock shows it, the same in every language.
 * @param {number|null|undefined} secs
 * @returns {string} "0:42", "12:05", "1:02:03"; empty for null, negative or not a number
 */
export function formatDuration(secs) {
  if (secs === null || secs === undefined) return '';
  const total = Math.round(Number(secs));
  if (!Number.isFinite(total) || total < 0) return '';
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  return h > 0 ? `${h}:${pad2(m)}:${pad2(s)}` : `${m}:${pad2(s)}`;
}

/**
 * @param {string|object|null|undefined} state a task state: "running" or {failed: "msg"}
 * @returns {string} the state's name ("failed" for {failed: ...}); "queued" when unreadable
 */
export function taskStateKind(state) {
  if (typeof state === 'string') return state;
  if (state && typeof state === 'object') {
    const keys = Object.keys(state);
    if (keys.length > 0) return keys[0];
  }
  return 'queued';
}

/**
 * @param {string|object|null|undefined} state
 * @returns {*} the data of an object state (failure message, attempt number), else null
 */
export function taskStateDetail(state) {
  if (state && typeof state === 'object') {
    const keys = Object.keys(state);
    if (keys.length > 0) return state[keys[0]];
  }
  return null;
}

/**
 * @param {{totalBytes?: number, transferredBytes?: number}} task
 * @returns {number} percent done, 0 to 100, unrounded
 */
export function progressPct(task) {
  const total = task?.totalBytes;
  if (!total) return 0;
  return Math.min(100, ((task.transferredBytes ?? 0) / total) * 100);
}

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

/** The host's answer when a saved password is locked away in a keyring that stayed locked. */
export const KEYRING_LOCKED = 'The keyring is locked';

/**
 * @param {unknown} error a command's error value
 * @returns {boolean} whether it says the keyring is locked (the user refused to unlock it)
 */
export function isKeyringLocked(error) {
  return errorText(error) === KEYRING_LOCKED;
}

// The user's preferences: loaded at boot, applied, and written back as text when changed; plus
// the maintenance actions of the settings dialog.
import { state, notify } from './store.js';
import { t, setLocale, availableLocales } from './i18n.js';
import {
  getPref, setPref, setMaxConcurrent as sendMaxConcurrent, clearHistory as sendClearHistory,
  deleteSite as sendDeleteSite, deletePassword, appDataDir, localOpen, platformInfo,
  systemColorScheme, onColorSchemeChanged, listSites,
} from './ipc.js';
import { isKeyringLocked } from './format.js';

/** The theme ids, in the order the settings offer them. */
export const THEMES = ['ember', 'frost', 'midnight', 'forest', 'dawn', 'ash'];
const LIGHT_THEMES = new Set(['frost', 'dawn']);
const THEME_TRANSITION_MS = 300;

/** The theme of each desktop colour scheme while no theme has been picked. */
export const SYSTEM_THEMES = { dark: 'ember', light: 'frost' };
const DARK_QUERY = '(prefers-color-scheme: dark)';

/** The settings keys of the four panels that can be hidden for the session. */
export const PANEL_KEYS = ['showToolbar', 'showSidebar', 'showStatusBar', 'showQueuePanel'];

const PREF = {
  confirm: 'confirm_before_delete',
  folder: 'default_local_folder',
  autoClear: 'auto_clear_completed_secs',
  concurrent: 'max_concurrent_transfers',
  theme: 'ui_theme',
  language: 'language',
  hidden: 'show_hidden_files',
  trustNewHosts: 'trust_new_hosts',
  preserveTimes: 'preserve_modified_times',
  conflict: 'transfer_conflict',
};

/** What a transfer may do when its target exists; 'ask' first. */
export const CONFLICT_MODES = ['ask', 'overwrite', 'newer', 'resume', 'skip', 'rename'];

let themeTimer = 0;
// The desktop's scheme as last heard: from the window shell, else from the browser.
let systemScheme = 'dark';
let followingDesktop = false;

/** Writes a preference without waiting; a failed write is not reported. */
function store(key, value) {
  setPref(key, String(value)).catch(() => {});
}

/** A stored count: a whole number, or null when the text is not one (kept at its default). */
function storedCount(text) {
  if (!/^\s*\d+\s*$/.test(text)) return null;
  return Number(text);
}

/**
 * Reads the stored preferences and applies them. Rejects, applying nothing, when any read
 * fails.
 */
export async function loadSettings() {
  const [confirm, folder, autoClear, concurrent, theme, language, hidden, trustNewHosts, preserveTimes, conflict] =
    await Promise.all([
      getPref(PREF.confirm), getPref(PREF.folder), getPref(PREF.autoClear),
      getPref(PREF.concurrent), getPref(PREF.theme), getPref(PREF.language), getPref(PREF.hidden),
      getPref(PREF.trustNewHosts), getPref(PREF.preserveTimes), getPref(PREF.conflict),
    ]);
  const settings = state.settings;
  settings.transferConflict = CONFLICT_MODES.includes(conflict) ? conflict : 'ask';
  settings.trustNewHosts = trustNewHosts === 'accept';
  // On unless switched off.
  settings.preserveModifiedTimes = preserveTimes !== 'false';
  if (confirm !== null) settings.confirmBeforeDelete = confirm === 'true';
  if (hidden !== null) settings.showHiddenFiles = hidden !== 'false';
  if (folder !== null && folder !== '') settings.defaultLocalFolder = folder;
  const secs = autoClear === null ? null : storedCount(autoClear);
  if (secs !== null) settings.autoClearCompletedSecs = secs;
  const n = concurrent === null ? null : storedCount(concurrent);
  if (n !== null) {
    settings.maxConcurrent = n;
    // The host keeps its own value when it refuses this one; boot goes on regardless.
    await sendMaxConcurrent(n).catch(() => {});
  }
  // No stored theme (null, or empty once the user chose to follow the system): the desktop decides.
  if (theme !== null && theme !== '') {
    settings.followSystemTheme = false;
    settings.theme = theme;
    applyTheme(theme);
  } else {
    settings.followSystemTheme = true;
    await followDesktopScheme();
  }
  if (language !== null && language !== '' && availableLocales().includes(language)) {
    settings.language = language;
    applyLanguage(language);
  }
}

/** Puts a theme into effect without storing it. */
export function applyTheme(themeId) {
  const root = document.documentElement;
  root.classList.add('theme-transitioning');
  root.dataset.theme = themeId;
  root.style.colorScheme = LIGHT_THEMES.has(themeId) ? 'light' : 'dark';
  clearTimeout(themeTimer);
  themeTimer = setTimeout(() => root.classList.remove('theme-transitioning'), THEME_TRANSITION_MS);
}

/** Makes a theme current and stores it. @param {string} themeId */
export function setTheme(themeId) {
  state.settings.followSystemTheme = false;
  state.settings.theme = themeId;
  applyTheme(themeId);
  store(PREF.theme, themeId);
  notify();
}

/** Follows the desktop's dark or light preference again; stored as no theme. */
export function followSystemTheme() {
  state.settings.followSystemTheme = true;
  store(PREF.theme, '');
  return followDesktopScheme();
}

/**
 * Takes the desktop's colour scheme; the theme changes only while it is followed.
 * @param {string|null} scheme "dark" or "light"
 */
export function applySystemScheme(scheme) {
  if (scheme !== 'dark' && scheme !== 'light') return;
  systemScheme = scheme;
  const settings = state.settings;
  if (!settings.followSystemTheme) return;
  const themeId = SYSTEM_THEMES[scheme];
  if (settings.theme !== themeId || document.documentElement.dataset.theme !== themeId) {
    settings.theme = themeId;
    applyTheme(themeId);
  }
  notify();
}

// Learns the desktop's scheme once and follows its changes: the window shell says it (the
// portal or GTK); over --serve the browser's prefers-color-scheme stands in.
async function followDesktopScheme() {
  if (!followingDesktop) {
    followingDesktop = true;
    const fromHost = await systemColorScheme().catch(() => null);
    if (fromHost === 'dark' || fromHost === 'light') {
      systemScheme = fromHost;
      onColorSchemeChanged(applySystemScheme);
    } else if (typeof globalThis.matchMedia === 'function') {
      const query = globalThis.matchMedia(DARK_QUERY);
      systemScheme = query.matches ? 'dark' : 'light';
      query.addEventListener?.('change', (event) => applySystemScheme(event.matches ? 'dark' : 'light'));
    }
  }
  applySystemScheme(systemScheme);
}

// The page's own language follows, so that screen readers speak the texts in it.
function applyLanguage(locale) {
  setLocale(locale);
  document.documentElement.lang = locale;
}

/** Makes a registered language current; other codes are ignored. */
export function setLanguage(locale) {
  if (!availableLocales().includes(locale)) return;
  state.settings.language = locale;
  applyLanguage(locale);
  store(PREF.language, locale);
  notify();
}

/**
 * Whether new SSH host keys are trusted without asking ("accept") or shown first ("ask"); stored.
 * The host reads it at each connection; changed keys and certificates always ask.
 * @param {boolean} value
 */
export function setTrustNewHosts(value) {
  state.settings.trustNewHosts = Boolean(value);
  store(PREF.trustNewHosts, value ? 'accept' : 'ask');
  notify();
}

/**
 * Whether transfers keep the source's modification time; stored, and read by the host for the
 * transfers that start from now on.
 * @param {boolean} value
 */
export function setPreserveModifiedTimes(value) {
  state.settings.preserveModifiedTimes = Boolean(value);
  store(PREF.preserveTimes, Boolean(value));
  notify();
}

/**
 * What a transfer does when its target exists; stored, and read by the host for the files that
 * meet an existing target from now on. Unknown values are ignored.
 * @param {string} mode one of CONFLICT_MODES
 */
export function setTransferConflict(mode) {
  if (!CONFLICT_MODES.includes(mode)) return;
  state.settings.transferConflict = mode;
  store(PREF.conflict, mode);
  notify();
}

/** Whether Delete asks first; stored. @param {boolean} value */
export function setConfirmBeforeDelete(value) {
  state.settings.confirmBeforeDelete = Boolean(value);
  store(PREF.confirm, Boolean(value));
  notify();
}

/**
 * Whether names that start with "." are listed, on both sides; stored. Hiding them also drops
 * them from the selections, so no action reaches an entry that cannot be seen.
 * @param {boolean} value
 */
export function setShowHiddenFiles(value) {
  state.settings.showHiddenFiles = Boolean(value);
  store(PREF.hidden, Boolean(value));
  if (!value) {
    const visible = (name) => !isHiddenName(name);
    state.local.selected = state.local.selected.filter(visible);
    for (const tab of state.tabs) tab.remoteSelected = tab.remoteSelected.filter(visible);
  }
  notify();
}

/** A name the "Show hidden files" switch hides: it starts with "." and is not "..". @param {string} name */
export function isHiddenName(name) {
  return name.startsWith('.') && name !== '..';
}

/** How many transfers run at once: sent to the host and stored. @param {number} n */
export function setMaxConcurrent(n) {
  state.settings.maxConcurrent = n;
  sendMaxConcurrent(n).catch(() => {});
  store(PREF.concurrent, n);
  notify();
}

/** After how many seconds completed transfers leave the queue (0: never); stored. @param {number} secs */
export function setAutoClearCompletedSecs(secs) {
  state.settings.autoClearCompletedSecs = secs;
  store(PREF.autoClear, secs);
  notify();
}

async function setStartupFolder(path) {
  state.settings.defaultLocalFolder = path;
  await setPref(PREF.folder, path).catch(() => {});
  notify();
}

/** Makes the Local pane's current folder the startup folder. */
export function useCurrentFolderAsDefault() {
  return setStartupFolder(state.local.path);
}

/** Makes the home folder the startup folder again (stored as an empty text). */
export function resetDefaultFolder() {
  return setStartupFolder('');
}

/** Shows or hides one of the four panels for this session; nothing is stored. */
export function togglePanel(key) {
  if (!PANEL_KEYS.includes(key)) return;
  state.settings[key] = !state.settings[key];
  notify();
}

/** Clears the connection history; a failure changes nothing. */
export async function clearHistory() {
  try {
    await sendClearHistory();
  } catch {
    return;
  }
  state.history = [];
  state.statusMessage = t('settings.cleared');
  notify();
}

// A refused unlock changes nothing, but it is worth saying why.
function reportKeyringLocked(err) {
  if (!isKeyringLocked(err)) return;
  state.statusMessage = t('settings.keyringLocked');
  notify();
}

/** Deletes a saved site and its stored password, without asking. */
export async function deleteSite(id) {
  const site = state.sites.find((s) => s.id === id);
  try {
    await sendDeleteSite(id);
    await deletePassword(id);
  } catch (err) {
    reportKeyringLocked(err);
    return;
  }
  state.sites = state.sites.filter((s) => s.id !== id);
  state.statusMessage = t('settings.removedSite', { name: site?.name ?? id });
  notify();
}

/** Forgets the stored password of a site; a failure changes nothing. @param {string} siteId */
export async function forgetPassword(siteId) {
  try {
    await deletePassword(siteId);
  } catch (err) {
    reportKeyringLocked(err);
    return;
  }
  state.statusMessage = t('settings.passwordForgotten');
  notify();
}

/** Forgets the password of every saved site and of every history target, all at once. */
export async function forgetAllPasswords() {
  const ids = [...state.sites.map((s) => s.id), ...state.history.map((h) => h.connId)];
  const answers = await Promise.allSettled(ids.map((id) => deletePassword(id)));
  const refused = answers.find((answer) => answer.status === 'rejected');
  if (refused) {
    reportKeyringLocked(refused.reason);
    return;
  }
  state.statusMessage = t('settings.allForgotten');
  notify();
}

/**
 * Reads the saved sites again: the host asks the system to unlock a locked keyring (the
 * system's own prompt). The status says whether it opened.
 */
export async function unlockKeyring() {
  try {
    state.sites = await listSites();
  } catch {
    return;
  }
  const locked = state.sites.some((site) => site.passwordLocked);
  state.statusMessage = t(locked ? 'settings.keyringLocked' : 'settings.keyringUnlocked');
  notify();
}

/** Opens the folder that holds the database in the system's file manager. */
export async function revealDatabase() {
  try {
    await localOpen(await appDataDir());
  } catch {
    // Nothing to show: the file manager could not be started.
  }
}

/**
 * Where the host keeps saved passwords.
 * @returns {Promise<'keyring'|'memory'>} rejects when the host does not answer
 */
export async function fetchSecretStore() {
  const info = await platformInfo();
  return info?.secretStore === 'keyring' ? 'keyring' : 'memory';
}

/**
 * The folder that holds the database.
 * @returns {Promise<string>} rejects when the host does not answer
 */
export function fetchDataDir() {
  return appDataDir();
}

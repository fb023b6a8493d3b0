// The settings dialog: seven sections, built once per opening; its own actions redraw its content.
import { state, notify } from '../store.js';
import { escapeHtml } from '../dom.js';
import { t, availableLocales, LOCALE_NAMES } from '../i18n.js';
import { iconMarkup } from '../icons.js';
import { ICONS_LICENSE } from '../icons-data.js';
import { openDialog, dialogHeader } from '../dialog.js';
import {
  THEMES, setTheme, followSystemTheme, setLanguage, setConfirmBeforeDelete, setShowHiddenFiles, setTrustNewHosts, setPreserveModifiedTimes, setTransferConflict, CONFLICT_MODES, setMaxConcurrent, setAutoClearCompletedSecs,
  useCurrentFolderAsDefault, resetDefaultFolder, togglePanel, clearHistory, deleteSite,
  forgetPassword, forgetAllPasswords, unlockKeyring, revealDatabase, fetchSecretStore, fetchDataDir,
} from '../settingsActions.js';
import { removeBookmark } from '../bookmarkActions.js';
import { openSiteManager } from './siteManager.js';

export const APP_VERSION = '0.2.0';

const SECTIONS = [
  { id: 'general', icon: 'settings', label: 'settings.navGeneral' },
  { id: 'appearance', icon: 'monitor', label: 'settings.navAppearance' },
  { id: 'connections', icon: 'serverSquare', label: 'settings.navConnections' },
  { id: 'history', icon: 'history', label: 'settings.navHistory' },
  { id: 'security', icon: 'shieldKeyhole', label: 'settings.navSecurity' },
  { id: 'transfers', icon: 'clock', label: 'settings.navTransfers' },
  { id: 'about', icon: 'documentText', label: 'settings.navAbout' },
];

const THEME_LABELS = {
  ember: 'settings.themeEmber',
  frost: 'settings.themeFrost',
  midnight: 'settings.themeMidnight',
  forest: 'settings.themeForest',
  dawn: 'settings.themeDawn',
  ash: 'settings.themeAsh',
};

const PANELS = [
  ['showToolbar', 'settings.toolbar'],
  ['showSidebar', 'settings.sidebar'],
  ['showStatusBar', 'settings.statusBar'],
  ['showQueuePanel', 'settings.transferQueue'],
];

const CONCURRENCY = [1, 2, 3, 4, 5, 6];
const AUTO_CLEAR = [[0, 'settings.never'], [10, 'settings.tenSec'], [30, 'settings.thirtySec'], [60, 'settings.oneMin']];

let shown = null;
let section = 'general';
let confirmingClear = false;
// Host facts, asked for once and kept: they do not change while the program runs.
let secretStore = null;
let dataDir = null;

const text = (key, vars) => escapeHtml(t(key, vars));

/** Opens the dialog on the General section. */
export function openSettings() {
  section = 'general';
  confirmingClear = false;
  shown?.close();
  shown = null;
  state.showSettingsDialog = true;
  notify();
}

function close() {
  state.showSettingsDialog = false;
  notify();
}

const title = (key) => `<div class="settings-section-title">${text(key)}</div>`;
const block = (inner) => `<div class="settings-block">${inner}</div>`;
const labelled = (labelKey, hintKey) =>
  `<div class="settings-label">${text(labelKey)}</div><div class="settings-hint">${text(hintKey)}</div>`;
const iconButton = (action, id, tooltipKey, icon, size) =>
  `<button type="button" class="btn icon-btn btn-ghost" data-action="${action}" data-id="${escapeHtml(id)}" ` +
  `title="${text(tooltipKey)}">${iconMarkup(icon, size)}</button>`;
const listRow = (titleHtml, subHtml, buttons = '') =>
  '<div class="settings-list-row"><div class="settings-list-row-main">' +
  `<div class="settings-list-row-title">${titleHtml}</div>` +
  (subHtml === null ? '' : `<div class="settings-list-row-sub">${subHtml}</div>`) +
  `</div>${buttons}</div>`;
const empty = (key) => `<div class="settings-empty">${text(key)}</div>`;
const target = (item) => escapeHtml(`${item.username}@${item.host}:${item.port}`);

// The row is the switch for the keyboard and screen readers: Space or Enter flips it (see build).
function switchRow(attributes, on, labelKey, hintKey) {
  return `<div class="settings-check-row" ${attributes} role="switch" tabindex="0" aria-checked="${on}">` +
    `<div class="settings-check-text">${labelKey ? `<div class="settings-label">${text(labelKey)}</div>` : ''}` +
    `${hintKey ? `<div class="settings-hint">${text(hintKey)}</div>` : ''}</div>` +
    `<span class="switch${on ? ' on' : ''}" data-role="switch"></span></div>`;
}

function segmented(action, items, current, extraClass) {
  return `<div class="segmented ${extraClass}" data-action="${action}">` +
    items.map(([value, label]) =>
      `<button type="button" class="segmented-item${value === current ? ' active' : ''}" data-value="${value}">${escapeHtml(label)}</button>`).join('') +
    '</div>';
}

function generalSection() {
  const s = state.settings;
  const options = availableLocales().map((code) =>
    `<option value="${code}"${code === s.language ? ' selected' : ''}>${escapeHtml(LOCALE_NAMES[code] ?? code)}</option>`).join('');
  const folder = s.defaultLocalFolder ? escapeHtml(s.defaultLocalFolder) : text('settings.homeDirectory');
  return title('settings.navGeneral') +
    block(switchRow('data-action="toggle-confirm-delete"', s.confirmBeforeDelete, 'settings.confirmDelete', 'settings.confirmDeleteHint')) +
    block(switchRow('data-action="toggle-hidden-files"', s.showHiddenFiles, 'settings.showHiddenFiles', 'settings.showHiddenFilesHint')) +
    block(`${labelled('settings.language', 'settings.languageHint')}` +
      `<select class="settings-select settings-control" data-action="set-language" aria-label="${text('settings.language')}">${options}</select>`) +
    block(`${labelled('settings.startupFolder', 'settings.startupFolderHint')}` +
      `<div class="settings-folder mono text-dim" data-role="startup-folder">${folder}</div>` +
      '<div class="settings-row">' +
      `<button type="button" class="btn btn-ghost" data-action="use-current-folder">${text('settings.useCurrentFolder')}</button>` +
      `<button type="button" class="btn btn-ghost" data-action="reset-folder">${text('settings.resetToHome')}</button>` +
      '</div>');
}

function appearanceSection() {
  const cards = THEMES.map((id) =>
    `<button type="button" class="theme-card${id === state.settings.theme ? ' active' : ''}" data-theme-id="${id}">` +
    `<div class="theme-swatch theme-swatch--${id}"></div>` +
    `<div class="theme-card-label">${text(THEME_LABELS[id])}</div></button>`).join('');
  return title('settings.navAppearance') +
    block(switchRow('data-action="toggle-follow-system"', state.settings.followSystemTheme, 'settings.followSystem',
      'settings.followSystemHint')) +
    block(`${labelled('settings.theme', 'settings.themeHint')}<div class="theme-grid settings-control" data-action="set-theme">${cards}</div>`) +
    block(PANELS.map(([key, labelKey]) =>
      switchRow(`data-panel-toggle="${key}"`, state.settings[key], labelKey, null)).join(''));
}

function connectionsSection() {
  const sites = state.sites.length === 0 ? empty('settings.noSites') : state.sites.map((site) =>
    listRow(escapeHtml(site.name), target(site),
      '<div class="settings-row settings-row-buttons">' +
      iconButton('edit-site', site.id, 'siteManager.editSiteHover', 'pen', 13) +
      iconButton('delete-site', site.id, 'settings.deleteSiteHover', 'trash', 14) +
      '</div>')).join('');
  const bookmarks = state.sidebar.bookmarks.length === 0 ? empty('settings.noBookmarks') :
    state.sidebar.bookmarks.map((bookmark) =>
      listRow(escapeHtml(bookmark.name), escapeHtml(bookmark.path),
        iconButton('delete-bookmark', bookmark.id, 'panels.sidebarRemoveBookmark', 'trash', 14))).join('');
  return title('settings.sites') + block(sites) +
    block(`<div class="settings-label">${text('settings.bookmarksTitle')}</div>${bookmarks}`);
}

function historySection() {
  if (state.history.length === 0) return title('settings.historyTitle') + block(empty('settings.historyEmpty'));
  const rows = state.history.map((entry) => listRow(target(entry), escapeHtml(entry.connectedAt))).join('');
  const clear = confirmingClear
    ? `<div class="settings-hint settings-confirm">${text('settings.confirmClear')}</div>` +
      '<div class="settings-row">' +
      `<button type="button" class="btn btn-danger" data-action="confirm-clear-history">${text('settings.deleteAll')}</button>` +
      `<button type="button" class="btn btn-ghost" data-action="cancel-clear-history">${text('common.cancel')}</button>` +
      '</div>'
    : `<button type="button" class="btn btn-ghost text-red" data-action="clear-history">${text('settings.clearAll')}</button>`;
  return title('settings.historyTitle') + block(rows) + block(clear);
}

function securitySection() {
  // Until the host has answered, nothing is claimed about where passwords are.
  const hint = secretStore === null ? ''
    : text(secretStore === 'keyring' ? 'settings.securityHint' : 'settings.securityHintMemory');
  const sites = state.sites.length === 0 ? empty('settings.noConnections') : state.sites.map((site) =>
    listRow(escapeHtml(site.name), null,
      iconButton('forget-password', site.id, 'settings.forgetPasswordHover', 'lockPassword', 13))).join('');
  // A keyring that stayed locked hides the saved passwords: say so, and offer to ask again.
  const locked = state.sites.some((site) => site.passwordLocked) ? block(
    `<div class="settings-hint text-red" data-role="keyring-locked">${text('settings.keyringLocked')}</div>` +
    `<button type="button" class="btn btn-ghost" data-action="unlock-keyring">${text('settings.unlockKeyring')}</button>`) : '';
  return title('settings.navSecurity') +
    block(`<div class="settings-hint" data-role="security-hint" data-secret-store="${escapeHtml(secretStore ?? '')}">${hint}</div>`) +
    block(switchRow('data-action="toggle-trust-new-hosts"', state.settings.trustNewHosts, 'settings.trustNewHosts',
      'settings.trustNewHostsHint')) +
    locked +
    block(sites) +
    block(`<button type="button" class="btn btn-ghost text-red" data-action="forget-all">${text('settings.forgetAll')}</button>`);
}

function transfersSection() {
  const s = state.settings;
  return title('settings.navTransfers') +
    block(`${labelled('settings.concurrentTitle', 'settings.concurrentHint')}` +
      segmented('set-max-concurrent', CONCURRENCY.map((n) => [n, String(n)]), s.maxConcurrent, 'settings-seg-concurrent')) +
    block(`${labelled('settings.autoRemoveTitle', 'settings.autoRemoveHint')}` +
      segmented('set-auto-clear', AUTO_CLEAR.map(([secs, key]) => [secs, t(key)]), s.autoClearCompletedSecs, 'settings-seg-autoclear')) +
    block(switchRow('data-action="toggle-preserve-times"', s.preserveModifiedTimes, 'settings.preserveTimes',
      'settings.preserveTimesHint')) +
    block(`${labelled('conflict.settingTitle', 'conflict.settingHint')}` +
      segmented('set-transfer-conflict', CONFLICT_MODES.map((mode) => [mode, t(`conflict.${mode}`)]), s.transferConflict,
        'settings-seg-conflict'));
}

function aboutSection() {
  const licence = `${ICONS_LICENSE.name} © ${ICONS_LICENSE.author} — ${ICONS_LICENSE.license}`;
  const database = dataDir === null ? '…' : `${dataDir.replace(/\/+$/, '')}/tamsel.db`;
  const row = (key, value, role) =>
    `<div class="settings-value-row"><span class="k">${text(key)}</span><span class="v" data-role="${role}">${escapeHtml(value)}</span></div>`;
  return title('settings.navAbout') +
    block(row('settings.version', APP_VERSION, 'version') + row('settings.license', licence, 'license') +
      `<div class="settings-hint settings-licence-url">${escapeHtml(ICONS_LICENSE.url)}</div>` +
      row('settings.database', database, 'database')) +
    block(`<button type="button" class="btn btn-ghost" data-action="reveal-database">${iconMarkup('folder', 14)}` +
      `<span>${text('settings.revealInFolder')}</span></button>`);
}

const DRAW = {
  general: generalSection,
  appearance: appearanceSection,
  connections: connectionsSection,
  history: historySection,
  security: securitySection,
  transfers: transfersSection,
  about: aboutSection,
};

function drawNav() {
  shown.box.querySelector('[data-role="nav"]').innerHTML = SECTIONS.map((s) =>
    `<button type="button" class="settings-nav-item${s.id === section ? ' active' : ''}" data-section="${s.id}">` +
    `${iconMarkup(s.icon, 14)}<span>${text(s.label)}</span></button>`).join('');
}

function drawContent() {
  const content = shown.box.querySelector('[data-role="content"]');
  content.dataset.shows = section;
  content.innerHTML = DRAW[section]();
}

function drawTitle() {
  shown.box.querySelector('[data-role="title"]').textContent = t('settings.title');
}

/** Redraws after an action that may have finished after the dialog was closed or reopened. */
function redrawIf(built) {
  if (shown === built) drawContent();
}

async function onContentClick(event) {
  const built = shown;
  const panel = event.target.closest('[data-panel-toggle]');
  if (panel) {
    togglePanel(panel.dataset.panelToggle);
    drawContent();
    return;
  }
  const themeCard = event.target.closest('[data-theme-id]');
  if (themeCard) {
    setTheme(themeCard.dataset.themeId);
    drawContent();
    return;
  }
  const item = event.target.closest('.segmented-item[data-value]');
  if (item) {
    const control = item.closest('[data-action]').dataset.action;
    if (control === 'set-transfer-conflict') {
      setTransferConflict(item.dataset.value);
      drawContent();
      return;
    }
    const value = Number(item.dataset.value);
    if (control === 'set-max-concurrent') setMaxConcurrent(value);
    else if (control === 'set-auto-clear') setAutoClearCompletedSecs(value);
    drawContent();
    return;
  }
  const actionEl = event.target.closest('[data-action]');
  if (!actionEl) return;
  const id = actionEl.dataset.id;
  switch (actionEl.dataset.action) {
    case 'toggle-follow-system':
      // Off keeps the theme on screen, now as the user's own choice.
      if (state.settings.followSystemTheme) setTheme(state.settings.theme);
      else await followSystemTheme();
      redrawIf(built);
      break;
    case 'toggle-confirm-delete':
      setConfirmBeforeDelete(!state.settings.confirmBeforeDelete);
      drawContent();
      break;
    case 'toggle-hidden-files':
      setShowHiddenFiles(!state.settings.showHiddenFiles);
      drawContent();
      break;
    case 'toggle-trust-new-hosts':
      setTrustNewHosts(!state.settings.trustNewHosts);
      drawContent();
      break;
    case 'toggle-preserve-times':
      setPreserveModifiedTimes(!state.settings.preserveModifiedTimes);
      drawContent();
      break;
    case 'use-current-folder':
      await useCurrentFolderAsDefault();
      redrawIf(built);
      break;
    case 'reset-folder':
      await resetDefaultFolder();
      redrawIf(built);
      break;
    case 'edit-site':
      openSiteManager(id);
      break;
    case 'delete-site':
      await deleteSite(id);
      redrawIf(built);
      break;
    case 'delete-bookmark':
      await removeBookmark(Number(id));
      redrawIf(built);
      break;
    case 'clear-history':
      confirmingClear = true;
      drawContent();
      break;
    case 'confirm-clear-history':
      await clearHistory();
      confirmingClear = false;
      redrawIf(built);
      break;
    case 'cancel-clear-history':
      confirmingClear = false;
      drawContent();
      break;
    case 'forget-password':
      forgetPassword(id);
      break;
    case 'forget-all':
      forgetAllPasswords();
      break;
    case 'unlock-keyring':
      await unlockKeyring();
      redrawIf(built);
      break;
    case 'reveal-database':
      revealDatabase();
      break;
    default:
      break;
  }
}

function build() {
  shown = openDialog({
    className: 'dialog-settings',
    html: dialogHeader({ icon: 'settings', titleRole: 'title' }) +
      '<div class="settings-body">' +
      '<div class="settings-nav" data-role="nav"></div>' +
      '<div class="settings-content" data-role="content"></div>' +
      '</div>',
    onClose: close,
  });
  const dialog = shown.box;
  dialog.querySelector('.dialog-close').addEventListener('click', close);
  dialog.querySelector('[data-role="nav"]').addEventListener('click', (event) => {
    const item = event.target.closest('[data-section]');
    if (!item) return;
    section = item.dataset.section;
    confirmingClear = false;
    drawNav();
    drawContent();
  });
  const content = dialog.querySelector('[data-role="content"]');
  content.addEventListener('click', onContentClick);
  content.addEventListener('keydown', (event) => {
    const row = event.target instanceof Element && event.target.matches('[role="switch"]') ? event.target : null;
    if (!row || (event.key !== ' ' && event.key !== 'Enter')) return;
    event.preventDefault();
    const key = row.dataset.panelToggle ? `[data-panel-toggle="${row.dataset.panelToggle}"]` : `[data-action="${row.dataset.action}"]`;
    row.click();
    // The content was drawn again: the focus goes to the same switch.
    content.querySelector(key)?.focus();
  });
  content.addEventListener('change', (event) => {
    if (event.target.dataset.action !== 'set-language') return;
    setLanguage(event.target.value);
    drawTitle();
    drawNav();
    drawContent();
  });

  drawTitle();
  drawNav();
  drawContent();

  const built = shown;
  if (secretStore === null) {
    fetchSecretStore().then((store) => {
      secretStore = store;
      if (section === 'security') redrawIf(built);
    }, () => {});
  }
  if (dataDir === null) {
    fetchDataDir().then((dir) => {
      dataDir = dir;
      if (section === 'about') redrawIf(built);
    }, () => {});
  }
}

/** Builds the dialog once per opening, or removes it when it is closed. */
export function renderSettingsDialog() {
  if (!state.showSettingsDialog) {
    shown?.close();
    shown = null;
    return;
  }
  if (!shown) build();
}

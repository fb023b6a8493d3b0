// The toolbar across the top of the workspace.
import { state, notify, activeTab, canUseConnection } from '../store.js';
import { escapeHtml } from '../dom.js';
import { t } from '../i18n.js';
import { iconMarkup } from '../icons.js';
import { shortcutLabel, deleteKeyLabel, isMac } from '../platform.js';
import { taskStateKind } from '../format.js';
import { refreshLocal, refreshRemote } from '../navActions.js';
import { queueUploadMany, queueDownloadMany } from '../transferActions.js';
import { toggleLogPanel } from '../logActions.js';
import { openMkdir, openDelete, openRename } from '../fsActions.js';
import { openNewWindow } from '../layoutActions.js';
import { openNew } from './connectDialog.js';
import { openSettings } from './settingsDialog.js';
import { toggle as toggleHistory } from './historyPopup.js';

let lastSig = null;

/** @returns {number} tasks that are running or waiting to run */
export function pendingCount(tasks) {
  return tasks.filter((task) => {
    const kind = taskStateKind(task.state);
    return kind === 'running' || kind === 'queued';
  }).length;
}

/** @returns {string[]} the names the toolbar's Delete and Rename act on */
export function currentSelection() {
  const names = state.activePane === 'remote' ? activeTab()?.remoteSelected ?? [] : state.local.selected;
  // The synthetic parent entry is a way up, never something to delete or rename.
  return names.filter((name) => name !== '..');
}

function isConnected() {
  return canUseConnection(activeTab());
}

/**
 * Which controls are enabled now.
 * @returns {{upload: boolean, download: boolean, refresh: boolean, newFolder: boolean,
 *   delete: boolean, rename: boolean}}
 */
export function toolbarEnabled() {
  const connected = isConnected();
  const tab = activeTab();
  const selection = currentSelection();
  const sideAvailable = !(state.activePane === 'remote' && !connected);
  return {
    upload: connected && state.local.selected.some((name) => name !== '..'),
    download: connected && (tab?.remoteSelected ?? []).some((name) => name !== '..'),
    refresh: sideAvailable,
    newFolder: sideAvailable,
    delete: selection.length > 0,
    rename: selection.length === 1,
  };
}

const withShortcut = (label, shortcut) => `${label} (${shortcut})`;

function button(classes, action, content, { title = '', enabled = true, extra = '' } = {}) {
  return `<button type="button" class="${classes}" data-action="${action}"` +
    `${title ? ` title="${escapeHtml(title)}"` : ''}${enabled ? '' : ' disabled'}${extra}>${content}</button>`;
}

// Labels fold away in a narrow window (the style sheet's business); the name stays on the button.
const label = (key) => `<span class="btn-label">${escapeHtml(t(key))}</span>`;
const named = (text) => ` aria-label="${escapeHtml(text)}"`;

/** Draws the toolbar into `container`. */
export function renderToolbar(container) {
  const enabled = toolbarEnabled();
  const pending = pendingCount(state.queueTasks);
  const sep = '<div class="btn-sep"></div>';
  container.innerHTML =
    button('btn btn-accent-dim', 'new-connection', iconMarkup('addCircle', 15) + label('toolbar.newConnection'),
      { title: withShortcut(t('toolbar.newConnection'), shortcutLabel('N')), extra: named(t('toolbar.newConnection')) }) +
    sep +
    button('btn btn-ghost', 'upload', iconMarkup('upload', 15) + label('common.upload'),
      { title: t('common.upload'), enabled: enabled.upload, extra: named(t('common.upload')) }) +
    button('btn btn-ghost', 'download', iconMarkup('download', 15) + label('common.download'),
      { title: t('common.download'), enabled: enabled.download, extra: named(t('common.download')) }) +
    sep +
    button(`btn btn-toggle${state.showQueue ? ' active' : ''}`, 'toggle-queue',
      iconMarkup('clock', 15) + label('toolbar.queueLabel') +
      (pending > 0 ? `<span class="btn-count">${escapeHtml(`  ${pending}`)}</span>` : ''),
      { title: t('toolbar.queueLabel'),
        extra: `${named(t('toolbar.queueLabel') + (pending > 0 ? ` ${pending}` : ''))} aria-pressed="${state.showQueue}"` }) +
    button(`btn btn-toggle${state.showLog ? ' active' : ''}`, 'toggle-log', iconMarkup('documentText', 15) + label('log.toggle'),
      { title: t('log.title'), extra: `${named(t('log.title'))} aria-pressed="${state.showLog}"` }) +
    sep +
    button('btn icon-btn btn-ghost', 'refresh', iconMarkup('refresh', 16),
      { title: withShortcut(t('common.refresh'), shortcutLabel('R')), enabled: enabled.refresh }) +
    button('btn icon-btn btn-ghost', 'new-folder', iconMarkup('folderAdd', 16),
      { title: withShortcut(t('common.newFolder'), shortcutLabel('N', { shift: true })), enabled: enabled.newFolder }) +
    button('btn icon-btn btn-ghost', 'delete', iconMarkup('trash', 16),
      { title: withShortcut(t('common.delete'), deleteKeyLabel()), enabled: enabled.delete }) +
    button('btn icon-btn btn-ghost', 'rename', iconMarkup('pen', 16),
      { title: withShortcut(t('common.rename'), isMac ? '⏎' : 'F2'), enabled: enabled.rename }) +
    button('btn icon-btn btn-ghost', 'new-window', iconMarkup('copy', 15), { title: t('toolbar.newWindow') }) +
    '<div class="toolbar-spacer"></div>' +
    button('btn icon-btn btn-ghost', 'settings', iconMarkup('settings', 16),
      { title: withShortcut(t('common.settings'), shortcutLabel(',')) }) +
    button(`btn icon-btn btn-toggle${state.showHistoryPopup ? ' active' : ''}`, 'history', iconMarkup('history', 16),
      { title: t('common.history'), extra: ` data-history-toggle aria-pressed="${state.showHistoryPopup}"` });
  if (!container.dataset.wired) {
    container.dataset.wired = 'true';
    container.addEventListener('click', onClick);
  }
  lastSig = signature();
}

function signature() {
  const tab = activeTab();
  return JSON.stringify([state.activeTabId, state.activePane, tab?.status ?? null, tab?.remoteSelected ?? null,
    state.local.selected, state.showQueue, state.showHistoryPopup, pendingCount(state.queueTasks), state.showLog]);
}

/** Redraws the toolbar when what it shows has changed. */
export function updateToolbarIfNeeded(container) {
  if (signature() !== lastSig) renderToolbar(container);
}

function selectedEntries(entries, names) {
  return entries.filter((entry) => entry.name !== '..' && names.includes(entry.name));
}

function onClick(event) {
  const el = event.target.closest('[data-action]');
  if (!el || el.disabled) return;
  const enabled = toolbarEnabled();
  const tab = activeTab();
  switch (el.dataset.action) {
    case 'new-connection':
      openNew();
      break;
    case 'upload': {
      if (!enabled.upload) return;
      const entries = selectedEntries(state.local.entries, state.local.selected);
      if (entries.length > 0) queueUploadMany(tab, entries);
      break;
    }
    case 'download': {
      if (!enabled.download) return;
      const entries = selectedEntries(tab.remoteEntries, tab.remoteSelected);
      if (entries.length > 0) queueDownloadMany(tab, entries);
      break;
    }
    case 'toggle-queue':
      state.showQueue = !state.showQueue;
      notify();
      break;
    case 'toggle-log':
      toggleLogPanel();
      break;
    case 'refresh': {
      if (!enabled.refresh) return;
      if (state.activePane === 'remote' && tab) refreshRemote(tab);
      else refreshLocal();
      break;
    }
    case 'new-folder':
      if (!enabled.newFolder) return;
      state.opTarget = state.activePane;
      openMkdir();
      break;
    case 'delete': {
      const names = currentSelection();
      if (names.length === 0) return;
      state.opTarget = state.activePane;
      openDelete(names);
      break;
    }
    case 'rename': {
      const names = currentSelection();
      if (names.length !== 1) return;
      state.opTarget = state.activePane;
      openRename(names[0]);
      break;
    }
    case 'new-window':
      openNewWindow();
      break;
    case 'settings':
      openSettings();
      break;
    case 'history':
      toggleHistory(el);
      break;
    default:
      break;
  }
}

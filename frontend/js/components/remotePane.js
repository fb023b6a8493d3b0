// A remote pane: one connection's folder as a file table, with its status, context menu and a
// refresh button.
import { state, notify, canUseConnection } from '../store.js';
import { t } from '../i18n.js';
import { escapeHtml } from '../dom.js';
import { iconMarkup } from '../icons.js';
import { navigateRemote, openRemoteEntry, refreshRemote, goToRemotePath } from '../navActions.js';
import { reconnectTab } from '../connectActions.js';
import { queueDownload, queueDownloadMany, downloadTo } from '../transferActions.js';
import { handleDropOnRemote } from '../dropActions.js';
import { copyPath, openRename, openDelete } from '../fsActions.js';
import { statusGlyph, STATUS_KEYS } from './tabs.js';
import { buildPaneView, paneView, updatePaneView, dragItems, hiddenFilesMenuItem } from './paneView.js';

// Rename and Delete act on the connection of the pane they were chosen in.
function targetThisPane(tab) {
  state.activePane = 'remote';
  state.lastRemoteTabId = tab.id;
  state.opTarget = 'remote';
}

/**
 * The context menu of a remote pane.
 * @param {object} tab the pane's tab
 * @param {object} entry the clicked entry
 * @param {object[]} selected the selected entries in table order
 */
export function remoteMenuItems(tab, entry, selected) {
  if (selected.length > 1) {
    const items = [{
      label: `${t('common.delete')} (${selected.length})`, icon: 'trash', danger: true,
      action: () => { targetThisPane(tab); openDelete(selected.map((e) => e.name)); },
    }];
    const files = selected.filter((e) => e.name !== '..');
    if (files.length > 0) {
      items.push('sep', {
        label: `${t('panels.downloadToLocal')} (${files.length})`, icon: 'download',
        action: () => queueDownloadMany(tab, files),
      }, {
        label: `${t('panels.downloadTo')} (${files.length})`, icon: 'download',
        action: () => downloadTo(tab, files),
      });
    }
    return items;
  }
  const items = [
    { label: t('common.open'), icon: 'folder', action: () => openRemoteEntry(tab, entry.name) },
    { label: t('common.rename'), icon: 'pen', action: () => { targetThisPane(tab); openRename(entry.name); } },
    { label: t('common.delete'), icon: 'trash', danger: true,
      action: () => { targetThisPane(tab); openDelete([entry.name]); } },
    'sep',
    { label: t('common.copyPath'), icon: 'copy', action: () => copyPath(entry.path) },
  ];
  if (entry.name !== '..') {
    items.push({ label: t('panels.downloadToLocal'), icon: 'download', action: () => queueDownload(tab, entry) },
      { label: t('panels.downloadTo'), icon: 'download', action: () => downloadTo(tab, [entry]) });
  }
  return items;
}

// Each pane body remembers its tab, so listeners built once always act on the current one.
const tabsOfPanes = new WeakMap();

/** Builds a remote pane into a pane body. */
export function renderRemotePane(container, tab) {
  tabsOfPanes.set(container, tab);
  const current = () => tabsOfPanes.get(container);
  buildPaneView(container, {
    labelHtml: `<span class="path-bar-label"></span><span class="status-dot"></span>`,
    footerButtonHtml: `<button type="button" class="btn icon-btn btn-ghost" data-action="refresh" ` +
      `title="${escapeHtml(t('common.refresh'))}">${iconMarkup('refresh', 13)}</button>`,
    onFooterButton: () => {
      if (!current().loading) refreshRemote(current());
    },
    onDrop: (payload) => handleDropOnRemote(current(), payload, current().remotePath),
  });
  container.dataset.pane = 'remote';
  paneView(container).notice.addEventListener('click', (event) => {
    const target = event.target instanceof Element ? event.target : null;
    if (target?.closest('[data-action="reconnect"]')) reconnectTab(current());
  });
  updateRemotePane(container, tab);
}

// The line above the table while the connection is down: why, and a Reconnect button (which
// waits while a reconnection runs).
function updateNotice(view, tab) {
  const lost = tab.status === 'lost';
  const key = lost ? JSON.stringify([tab.lostReason ?? '', !!tab.reconnecting, t('panels.connectionLost')]) : null;
  if (view.noticeKey === key) return;
  view.noticeKey = key;
  view.notice.classList.toggle('is-hidden', !lost);
  if (!lost) {
    view.notice.replaceChildren();
    return;
  }
  const reason = tab.lostReason ? t('panels.connectionLostWhy', { reason: tab.lostReason }) : t('panels.connectionLost');
  view.notice.innerHTML = `<span class="pane-notice-text">${escapeHtml(reason)}</span>` +
    `<button type="button" class="btn btn-accent" data-action="reconnect"${tab.reconnecting ? ' disabled' : ''}>` +
    `${escapeHtml(tab.reconnecting ? t('panels.reconnecting') : t('panels.reconnect'))}</button>`;
}

/** Brings a remote pane up to date. */
export function updateRemotePane(container, tab) {
  const view = paneView(container);
  if (!view) {
    renderRemotePane(container, tab);
    return;
  }
  tabsOfPanes.set(container, tab);
  if (container.dataset.tabId !== tab.id) container.dataset.tabId = tab.id;

  const label = t('panels.remoteLabel', { host: tab.params?.host ?? '' });
  if (view.label.textContent !== label) view.label.textContent = label;
  const [glyph, , dotClass] = statusGlyph(tab.status);
  const dotClassName = `status-dot ${dotClass}`;
  if (view.dot.className !== dotClassName) view.dot.className = dotClassName;
  if (view.dot.textContent !== glyph) view.dot.textContent = glyph;
  const statusText = t(STATUS_KEYS[tab.status] ?? 'status.disconnected');
  if (view.dot.getAttribute('aria-label') !== statusText) {
    view.dot.setAttribute('role', 'img');
    view.dot.setAttribute('aria-label', statusText);
    view.dot.title = statusText;
  }
  updateNotice(view, tab);

  updatePaneView(view, {
    path: tab.remotePath,
    onNavigate: (path) => navigateRemote(tab, path),
    onGoTo: (typed) => goToRemotePath(tab, typed),
    loading: !!tab.loading,
    table: {
      label: t('panels.filesRemote', { host: tab.params?.host ?? '' }),
      entries: tab.remoteEntries,
      selected: tab.remoteSelected,
      anchor: tab.remoteSelectAnchor,
      sort: tab.sort,
      onSort: (sort) => { tab.sort = sort; notify(); },
      onSelect: (names, anchor) => {
        tab.remoteSelected = names;
        tab.remoteSelectAnchor = anchor;
        state.activePane = 'remote';
        state.lastRemoteTabId = tab.id;
        notify();
      },
      onFocus: () => {
        if (state.activePane === 'remote' && state.lastRemoteTabId === tab.id) return;
        state.activePane = 'remote';
        state.lastRemoteTabId = tab.id;
        notify();
      },
      onOpen: (name) => openRemoteEntry(tab, name),
      onHoverOpen: (entry) => openRemoteEntry(tab, entry.name),
      dragPayload: (entry) => (canUseConnection(tab)
        ? { source: 'remote', connectionId: tab.id, items: dragItems(tab.remoteEntries, tab.remoteSelected, entry) }
        : null),
      onDropOnEntry: (entry, payload) => handleDropOnRemote(tab, payload, entry.path),
      contextMenuItems: (entry, selected) => {
        state.activePane = 'remote';
        state.lastRemoteTabId = tab.id;
        notify();
        return [...remoteMenuItems(tab, entry, selected), 'sep', hiddenFilesMenuItem()];
      },
    },
  });
}

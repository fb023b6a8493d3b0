// The Local pane: the local folder as a file table, with its context menu and a bookmark button.
import { state, notify, activeTab, canUseConnection } from '../store.js';
import { t } from '../i18n.js';
import { escapeHtml } from '../dom.js';
import { iconMarkup } from '../icons.js';
import { navigateLocal, openLocalEntry, goToLocalPath } from '../navActions.js';
import { addBookmark } from '../bookmarkActions.js';
import { queueUpload, queueUploadMany } from '../transferActions.js';
import { handleDropOnLocal } from '../dropActions.js';
import { copyPath, openRename, openDelete } from '../fsActions.js';
import { buildPaneView, paneView, updatePaneView, dragItems, hiddenFilesMenuItem } from './paneView.js';

const lastSegment = (path) => String(path ?? '').split('/').filter((part) => part !== '').pop();

/** The remote target tab when its connection can be used, else null. */
function connectedTarget() {
  const tab = activeTab();
  return canUseConnection(tab) ? tab : null;
}

/**
 * The context menu of the Local pane.
 * @param {object} entry the clicked entry
 * @param {object[]} selected the selected entries in table order
 */
export function localMenuItems(entry, selected) {
  const target = connectedTarget();
  if (selected.length > 1) {
    const items = [{
      label: `${t('common.delete')} (${selected.length})`, icon: 'trash', danger: true,
      action: () => { state.opTarget = 'local'; openDelete(selected.map((e) => e.name)); },
    }];
    const files = selected.filter((e) => e.name !== '..');
    if (files.length > 0 && target) {
      items.push('sep', {
        label: `${t('panels.uploadToServer')} (${files.length})`, icon: 'upload',
        action: () => queueUploadMany(target, files),
      });
    }
    return items;
  }
  const items = [
    { label: t('common.open'), icon: 'folder', action: () => openLocalEntry(entry.name) },
    { label: t('common.rename'), icon: 'pen', action: () => { state.opTarget = 'local'; openRename(entry.name); } },
    { label: t('common.delete'), icon: 'trash', danger: true,
      action: () => { state.opTarget = 'local'; openDelete([entry.name]); } },
    'sep',
  ];
  if (entry.kind === 'dir') {
    items.push({ label: t('panels.addToBookmarks'), icon: 'star', action: () => addBookmark(entry.name, entry.path) });
  }
  items.push({ label: t('common.copyPath'), icon: 'copy', action: () => copyPath(entry.path) });
  if (entry.name !== '..' && target) {
    items.push('sep', { label: t('panels.uploadToServer'), icon: 'upload', action: () => queueUpload(target, entry) });
  }
  return items;
}

/** Builds the Local pane into a pane body. @param {HTMLElement} container */
export function renderLocalPane(container) {
  buildPaneView(container, {
    labelHtml: `<span class="path-bar-label">${escapeHtml(t('panels.localLabel'))}</span>`,
    footerButtonHtml: `<button type="button" class="btn icon-btn btn-ghost" data-action="bookmark" ` +
      `title="${escapeHtml(t('panels.bookmarkThisFolder'))}">${iconMarkup('star', 13)}</button>`,
    onFooterButton: () => addBookmark(lastSegment(state.local.path) ?? t('panels.bookmarkDefault'), state.local.path),
    onDrop: (payload) => handleDropOnLocal(payload, state.local.path),
  });
  container.dataset.pane = 'local';
  updateLocalPane(container);
}

/** Brings the Local pane up to date. @param {HTMLElement} container */
export function updateLocalPane(container) {
  const view = paneView(container);
  if (!view) {
    renderLocalPane(container);
    return;
  }
  const local = state.local;
  updatePaneView(view, {
    path: local.path,
    onNavigate: navigateLocal,
    onGoTo: goToLocalPath,
    table: {
      label: t('panels.filesLocal'),
      entries: local.entries,
      selected: local.selected,
      anchor: local.selectAnchor,
      sort: local.sort,
      onSort: (sort) => { local.sort = sort; notify(); },
      onSelect: (names, anchor) => {
        local.selected = names;
        local.selectAnchor = anchor;
        state.activePane = 'local';
        notify();
      },
      onFocus: () => {
        if (state.activePane === 'local') return;
        state.activePane = 'local';
        notify();
      },
      onOpen: (name) => openLocalEntry(name),
      onHoverOpen: (entry) => openLocalEntry(entry.name),
      dragPayload: (entry) => ({ source: 'local', items: dragItems(local.entries, local.selected, entry) }),
      onDropOnEntry: (entry, payload) => handleDropOnLocal(payload, entry.path),
      contextMenuItems: (entry, selected) => [...localMenuItems(entry, selected), 'sep', hiddenFilesMenuItem()],
    },
  });
}

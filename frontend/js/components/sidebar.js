// The sidebar: quick-access folders, the root, and the local bookmarks.
import { state } from '../store.js';
import { escapeHtml } from '../dom.js';
import { t } from '../i18n.js';
import { iconMarkup, QUICK_ACCESS_ICONS } from '../icons.js';
import { showContextMenu } from '../contextMenu.js';
import { navigateLocal } from '../navActions.js';
import { removeBookmark } from '../bookmarkActions.js';

let lastSig = null;

function row(icon, labelText, path, { active, bookmarkId } = {}) {
  // A title as well as the text: below 1100 px the sidebar shows icons only.
  return `<button type="button" class="row${active ? ' active' : ''}" data-path="${escapeHtml(path)}"` +
    ` title="${escapeHtml(labelText)}"${active ? ' aria-current="true"' : ''}` +
    `${bookmarkId === undefined ? '' : ` data-bookmark-id="${escapeHtml(bookmarkId)}"`}>` +
    `<span class="icon">${iconMarkup(icon, 15)}</span><span class="row-label">${escapeHtml(labelText)}</span></button>`;
}

// The quick-access entries keep their English names (the folders' own names); shown translated.
const placeName = (name) => {
  const key = `places.${name.toLowerCase()}`;
  const text = t(key);
  return text === key ? name : text;
};

const sectionTitle = (key) => `<div class="sidebar-section-title">${escapeHtml(t(key))}</div>`;
const divider = '<div class="sidebar-divider"></div>';

function signature() {
  return JSON.stringify([state.local.path, t('panels.sidebarRoot'), state.sidebar.bookmarks.map((b) => [b.id, b.path]),
    state.sidebar.quickAccess.map((q) => q.path)]);
}

/** Draws the sidebar into `container`. */
export function renderSidebar(container) {
  const here = state.local.path;
  const quick = state.sidebar.quickAccess.filter((entry) => entry.path !== '').map((entry) =>
    row(QUICK_ACCESS_ICONS[entry.name] ?? 'folder', placeName(entry.name), entry.path, { active: here === entry.path })).join('');
  const bookmarks = state.sidebar.bookmarks;
  container.innerHTML =
    '<div class="sidebar-logo"><div class="sidebar-logo-badge">T</div><div class="sidebar-logo-text">Tamsel</div></div>' +
    sectionTitle('panels.localLabel') + quick +
    divider + sectionTitle('panels.sidebarDrives') +
    row('ssd', t('panels.sidebarRoot'), '/', { active: here === '/' }) +
    (bookmarks.length === 0 ? '' : divider + sectionTitle('panels.sidebarBookmarks') +
      bookmarks.map((b) => row('star', b.name, b.path, { active: here === b.path, bookmarkId: b.id })).join('')) +
    '<div class="sidebar-spacer"></div><div class="sidebar-footer">Tamsel v0.2</div>';
  if (!container.dataset.wired) {
    container.dataset.wired = 'true';
    container.addEventListener('click', (event) => {
      const target = event.target.closest('[data-path]');
      if (target) navigateLocal(target.dataset.path);
    });
    container.addEventListener('contextmenu', (event) => {
      const target = event.target.closest('[data-bookmark-id]');
      if (!target) return;
      event.preventDefault();
      const id = Number(target.dataset.bookmarkId);
      showContextMenu(event.clientX, event.clientY, [{
        label: t('panels.sidebarRemoveBookmark'),
        icon: 'trash',
        danger: true,
        action: () => removeBookmark(id),
      }]);
    });
  }
  lastSig = signature();
}

/** Redraws the sidebar when what it shows has changed. */
export function updateSidebarIfNeeded(container) {
  if (signature() !== lastSig) renderSidebar(container);
}

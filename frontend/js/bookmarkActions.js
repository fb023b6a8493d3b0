// The sidebar's bookmarks of local folders, kept by the host.
import { state, notify, setStatus } from './store.js';
import { listBookmarks, addBookmark as sendAddBookmark, removeBookmark as sendRemoveBookmark } from './ipc.js';
import { t } from './i18n.js';

/**
 * Loads the bookmarks into the sidebar; a failure leaves none. The caller redraws.
 * @returns {Promise<void>}
 */
export async function loadBookmarks() {
  try {
    state.sidebar.bookmarks = await listBookmarks();
  } catch {
    state.sidebar.bookmarks = [];
  }
}

/**
 * Bookmarks a local folder unless a bookmark of that path exists.
 * @param {string} name
 * @param {string} path
 * @returns {Promise<void>}
 */
export async function addBookmark(name, path) {
  if (state.sidebar.bookmarks.some((bookmark) => bookmark.path === path)) {
    setStatus(t('panels.alreadyBookmarked'));
    return;
  }
  let id;
  try {
    id = await sendAddBookmark(name, path);
  } catch {
    return;
  }
  state.sidebar.bookmarks.push({ id, name, path });
  setStatus(t('panels.bookmarkAdded'));
}

/**
 * @param {number} id
 * @returns {Promise<boolean>} whether the host removed the bookmark
 */
export async function removeBookmark(id) {
  try {
    await sendRemoveBookmark(id);
  } catch {
    return false;
  }
  state.sidebar.bookmarks = state.sidebar.bookmarks.filter((bookmark) => bookmark.id !== id);
  notify();
  return true;
}

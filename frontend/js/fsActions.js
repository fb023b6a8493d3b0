// Operations on the entries of either side: New folder, Rename and Delete, from opening their
// dialog (state.dialog; components/opDialogs.js draws it) to the host's answer, and copying a path.
// The side is `state.opTarget`, set by whoever opens a dialog; on the remote side the connection
// is the remote target tab.
import { state, notify, setStatus, activeTab } from './store.js';
import { withReplaceQuestion } from './replaceActions.js';
import { localMkdir, localRename, localDelete, remoteMkdir, remoteRename, remoteDelete, remoteCount } from './ipc.js';
import { t } from './i18n.js';
import { errorText } from './format.js';
import { joinPath } from './paths.js';
import { refreshLocal, refreshRemote } from './navActions.js';
import { remoteFolderChanged } from './folderRefresh.js';

// ---- The operation dialogs ----

/** Opens the New folder dialog. */
export function openMkdir() {
  state.dialog = { kind: 'mkdir', value: '' };
  notify();
}

/** Opens the Rename dialog for an entry name. @param {string} name */
export function openRename(name) {
  state.dialog = { kind: 'rename', oldName: name, value: name };
  notify();
}

/**
 * Asks to delete entries, or deletes them at once when confirmation is off. Remote folders go
 * with everything in them, so the question waits for the count of what they hold.
 * @param {string[]} names
 */
export function openDelete(names) {
  if (!state.settings.confirmBeforeDelete) {
    doDelete(names).then(notify);
    return;
  }
  const dialog = { kind: 'delete', names };
  state.dialog = dialog;
  const side = opSide();
  const folders = side?.tab
    ? side.entries.filter((e) => e.kind === 'dir' && e.name !== '..' && names.includes(e.name))
    : [];
  if (folders.length > 0) {
    dialog.counting = true;
    countInside(side.tab.id, folders, names.length).then((items) => {
      if (state.dialog !== dialog) return;
      state.dialog = { ...dialog, counting: false, items };
      notify();
    });
  }
  notify();
}

// How many entries a delete removes: the chosen ones and everything below the folders among
// them; null when a count fails (the question then says nothing of the number).
async function countInside(connectionId, folders, chosen) {
  let items = chosen;
  try {
    for (const folder of folders) {
      const { files, folders: inside } = await remoteCount(connectionId, folder.path);
      items += files + inside;
    }
  } catch {
    return null;
  }
  return items;
}

/** Closes the open operation dialog. */
export function closeDialog() {
  state.dialog = null;
  notify();
}

/**
 * Submits the open dialog as its OK or Delete button does: a blank new folder name keeps the
 * dialog open; a blank or unchanged new name only closes it.
 * @returns {Promise<void>} settles when the operation has finished
 */
export async function submitDialog() {
  const dialog = state.dialog;
  if (!dialog) return;
  if (dialog.kind === 'mkdir') {
    const name = String(dialog.value ?? '').trim();
    if (name === '') return;
    closeDialog();
    await doMkdir(name);
  } else if (dialog.kind === 'rename') {
    const name = String(dialog.value ?? '').trim();
    closeDialog();
    if (name === '' || name === dialog.oldName) return;
    await doRename(dialog.oldName, name);
  } else if (dialog.kind === 'delete') {
    if (dialog.counting) return;
    closeDialog();
    await doDelete(dialog.names);
  }
  notify();
}

// ---- The operations ----

// The side the operation dialogs act on, or null when the remote side has no tab.
function opSide() {
  if (state.opTarget === 'remote') {
    const tab = activeTab();
    return tab ? { tab, folder: tab.remotePath, entries: tab.remoteEntries } : null;
  }
  return { tab: null, folder: state.local.path, entries: state.local.entries };
}

// The other tabs of the same server that show the folder list it again too.
function refreshSide(side) {
  if (!side.tab) return refreshLocal();
  remoteFolderChanged(side.tab, side.folder);
  return refreshRemote(side.tab);
}

/** Creates a folder in the side's current folder. @param {string} name */
export async function doMkdir(name) {
  const side = opSide();
  if (!side) return;
  const path = joinPath(side.folder, name);
  try {
    if (side.tab) await remoteMkdir(side.tab.id, path);
    else await localMkdir(path);
  } catch (error) {
    setStatus(t('panels.newFolderFailed', { error: errorText(error) }));
    return;
  }
  state.statusMessage = t('panels.folderCreated');
  await refreshSide(side);
}

/**
 * Renames an entry of the side's current folder; the target stays in that folder.
 * @param {string} oldName
 * @param {string} newName
 */
export async function doRename(oldName, newName) {
  const side = opSide();
  if (!side) return;
  const entry = side.entries.find((e) => e.name === oldName && e.name !== '..');
  if (!entry) return;
  const to = joinPath(side.folder, newName);
  try {
    // An existing entry of the new name is replaced only once the user said so.
    const renamed = await withReplaceQuestion(newName, (overwrite) => (side.tab
      ? remoteRename(side.tab.id, entry.path, to, overwrite)
      : localRename(entry.path, to, overwrite)));
    if (!renamed) return;
  } catch (error) {
    setStatus(t('panels.renameFailed', { error: errorText(error) }));
    return;
  }
  state.statusMessage = t('panels.renamed');
  await refreshSide(side);
}

/** Deletes entries by name, one after the other; failures are counted, not fatal. @param {string[]} names */
export async function doDelete(names) {
  const side = opSide();
  if (!side) return;
  let failures = 0;
  // A folder with much in it takes a while: the status line says what runs.
  setStatus(t('panels.deleting', { n: names.length }));
  for (const name of names) {
    const entry = side.entries.find((e) => e.name === name && e.name !== '..');
    if (!entry) continue;
    try {
      if (side.tab) await remoteDelete(side.tab.id, entry.path);
      else await localDelete(entry.path);
    } catch {
      failures += 1;
    }
  }
  state.statusMessage = failures > 0
    ? t('panels.deleteFailedCount', { n: failures })
    : t('panels.deleted', { n: names.length });
  await refreshSide(side);
}

/** Writes a path to the clipboard when the webview offers one. @param {string} path */
export async function copyPath(path) {
  try {
    await navigator.clipboard.writeText(path);
  } catch {
    // No clipboard here (or refused): claiming "copied" would be wrong.
    return;
  }
  setStatus(t('panels.pathCopied'));
}

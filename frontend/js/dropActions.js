// What a drop of files does (the drag itself is dnd.js): onto the local side a server's files are
// downloaded and local ones moved; onto a remote pane local files are uploaded and the same
// connection's files moved.
import { state, notify, setStatus } from './store.js';
import { localMoveInto, remoteRename } from './ipc.js';
import { t } from './i18n.js';
import { parentPath, joinPath } from './paths.js';
import { refreshLocal, refreshRemote } from './navActions.js';
import { uploadInto, downloadInto } from './transferActions.js';
import { withReplaceQuestion } from './replaceActions.js';

const normalDir = (dir) => String(dir ?? '').replace(/\/+$/, '') || '/';

/**
 * The dropped items that a move into destDir would change: not already in destDir, not destDir
 * itself and not a folder that holds destDir.
 * @param {{path: string}[]} items
 * @param {string} destDir
 * @returns {{path: string}[]}
 */
export function movableItems(items, destDir) {
  const dest = normalDir(destDir);
  return items.filter((item) => {
    if (parentPath(item.path) === dest) return false;
    const own = normalDir(item.path);
    return dest !== own && !dest.startsWith(`${own}/`);
  });
}

// A payload comes from a drag's data: only items with a text path and name are taken.
function payloadItems(payload) {
  const items = Array.isArray(payload?.items) ? payload.items : [];
  return items.filter((item) => item && typeof item.path === 'string' && typeof item.name === 'string');
}

// Moves one item after the other, then lists the folder again and reports. An item whose name is
// taken at the destination is asked about; one the user keeps is neither moved nor a failure.
async function moveAll(moving, moveOne, refresh) {
  let failures = 0;
  for (const item of moving) {
    try {
      await withReplaceQuestion(item.name, (overwrite) => moveOne(item, overwrite));
    } catch {
      failures += 1;
    }
  }
  await refresh();
  state.statusMessage = failures > 0
    ? t('panels.moveFailedCount', { n: failures })
    : t('panels.moved', { n: moving.length });
  notify();
}

/**
 * A drop of files onto the local side: downloads from a server, moves from the Local pane.
 * @param {object} payload the drag payload ({source, connectionId?, items})
 * @param {string} destDir the local folder dropped on
 * @returns {Promise<void>}
 */
export async function handleDropOnLocal(payload, destDir) {
  const items = payloadItems(payload);
  if (items.length === 0) return;
  if (payload.source === 'remote') {
    const tab = state.tabs.find((candidate) => candidate.id === payload.connectionId);
    if (!tab) {
      setStatus(t('panels.noActiveConnection'));
      return;
    }
    await downloadInto(tab, items, destDir);
    return;
  }
  const moving = movableItems(items, destDir);
  if (moving.length === 0) return;
  await moveAll(moving, (item, overwrite) => localMoveInto(item.path, destDir, overwrite), refreshLocal);
}

/**
 * A drop of files onto a remote pane: uploads from local, moves within the same connection.
 * @param {object} tab the pane's connection tab
 * @param {object} payload the drag payload ({source, connectionId?, items})
 * @param {string} destDir the remote folder dropped on
 * @returns {Promise<void>}
 */
export async function handleDropOnRemote(tab, payload, destDir) {
  const items = payloadItems(payload);
  if (items.length === 0) return;
  if (payload.source !== 'remote') {
    await uploadInto(tab, items, destDir);
    return;
  }
  if (payload.connectionId !== tab.id) {
    setStatus(t('panels.cannotMoveCrossConnection'));
    return;
  }
  const moving = movableItems(items, destDir);
  if (moving.length === 0) return;
  setStatus(moving.length === 1
    ? t('panels.movingFile', { name: moving[0].name })
    : t('panels.movingFiles', { n: moving.length }));
  await moveAll(moving, (item, overwrite) => remoteRename(tab.id, item.path, joinPath(destDir, item.name), overwrite),
    () => refreshRemote(tab));
}

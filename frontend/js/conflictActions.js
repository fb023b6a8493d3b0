// Transfers whose target exists: the host's questions wait in `state.transferConflicts`, oldest
// first, and the dialog shows one at a time. A question goes away when answered here, when the
// host says it is over, or when its task stops running (paused, cancelled, removed).
import { state, notify } from './store.js';
import {
  resolveConflict, onTransferConflict, onTransferConflictClosed, onTransferStateChanged, onTransferRemoved,
} from './ipc.js';

export const CONFLICT_CHOICES = ['overwrite', 'newer', 'resume', 'skip', 'rename'];

/** Queues a question the host sent (a repeat is ignored). @param {object} conflict the event's payload */
export function addConflict(conflict) {
  if (!conflict || typeof conflict.conflictId !== 'string') return;
  if (state.transferConflicts.some((c) => c.conflictId === conflict.conflictId)) return;
  state.transferConflicts.push(conflict);
  notify();
}

function dropWhere(gone) {
  const before = state.transferConflicts.length;
  state.transferConflicts = state.transferConflicts.filter((c) => !gone(c));
  if (state.transferConflicts.length !== before) notify();
}

/** Puts a question away unanswered. @param {string} conflictId */
export function dropConflict(conflictId) {
  dropWhere((c) => c.conflictId === conflictId);
}

/** Puts away every question of a task. @param {string} taskId */
export function dropConflictsOf(taskId) {
  dropWhere((c) => c.taskId === taskId);
}

/** Whether the question's task is a folder job (so "Apply to all" means something). */
export function conflictOfFolder(conflict) {
  return Boolean(state.queueTasks.find((task) => task.id === conflict?.taskId)?.isFolder);
}

/**
 * Answers a question. An answer for all settles the task's other questions too (the host decides
 * them the same way). A question the host has ended meanwhile answers "not found": no error here.
 * @param {string} conflictId
 * @param {'overwrite'|'newer'|'resume'|'skip'|'rename'|'cancel'} choice
 * @param {boolean} applyToAll
 */
export async function decideConflict(conflictId, choice, applyToAll = false) {
  const conflict = state.transferConflicts.find((c) => c.conflictId === conflictId);
  if (!conflict || conflict.sending) return;
  conflict.sending = true;
  notify();
  try {
    await resolveConflict(conflictId, choice, applyToAll);
  } catch {
    // Ended meanwhile.
  }
  if (applyToAll && choice !== 'cancel') dropConflictsOf(conflict.taskId);
  else dropConflict(conflictId);
}

/** Cancels the task of the question on show (Escape). @returns {boolean} whether one was shown */
export function cancelShownConflict() {
  const conflict = state.transferConflicts[0];
  if (!conflict) return false;
  decideConflict(conflict.conflictId, 'cancel');
  return true;
}

/** Follows the host's questions from now on. */
export function followTransferConflicts() {
  onTransferConflict(addConflict);
  onTransferConflictClosed(dropConflict);
  onTransferStateChanged(({ id, state: taskState }) => {
    if (taskState !== 'running') dropConflictsOf(id);
  });
  onTransferRemoved(({ id }) => dropConflictsOf(id));
}

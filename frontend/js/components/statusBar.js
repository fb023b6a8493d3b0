// The status bar: the last status text, the total transfer speed and the connection count.
import { state } from '../store.js';
import { escapeHtml } from '../dom.js';
import { t } from '../i18n.js';
import { iconMarkup } from '../icons.js';
import { formatSize, taskStateKind } from '../format.js';

let lastSig = null;

/** @returns {number} bytes per second over the running tasks; a missing speed counts as 0 */
export function totalSpeed(tasks) {
  return tasks.reduce((sum, task) =>
    (taskStateKind(task.state) === 'running' ? sum + (Number(task.speed) || 0) : sum), 0);
}

/** @returns {{connected: number, total: number}} */
export function connectionCount(tabs) {
  return { connected: tabs.filter((tab) => tab.status === 'connected').length, total: tabs.length };
}

function signature() {
  return JSON.stringify([state.statusMessage, state.tabs.map((tab) => tab.status),
    state.queueTasks.map((task) => task.speed),
    // A task that stops running keeps its last speed, which must then leave the sum.
    state.queueTasks.map((task) => taskStateKind(task.state) === 'running')]);
}

/** Draws the status bar into `container`. */
export function renderStatusBar(container) {
  const speed = totalSpeed(state.queueTasks);
  const { connected, total } = connectionCount(state.tabs);
  let right = '';
  if (speed > 0) right += `<span class="text-green mono" data-role="speed">${escapeHtml(`${formatSize(speed)}/s`)}</span>`;
  if (total > 0) {
    right += `<span class="${connected > 0 ? 'text-green' : 'text-hint'} status-connections" data-role="connections">` +
      `${connected > 0 ? iconMarkup('lockPassword', 11) : ''} ${connected}/${total}</span>`;
  } else {
    right += `<span class="text-hint" data-role="connections">${escapeHtml(t('status.notConnected'))}</span>`;
  }
  container.innerHTML = `<span class="status-text" data-role="status">${escapeHtml(state.statusMessage)}</span>` +
    `<div class="status-bar-right">${right}</div>`;
  lastSig = signature();
}

/** Redraws the status bar when what it shows has changed. */
export function updateStatusBarIfNeeded(container) {
  if (signature() !== lastSig) renderStatusBar(container);
}

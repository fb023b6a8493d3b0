// The status bar: the last status text, the total transfer speed and the connection count.
import { state } from '../store.js';
import { escapeHtml } from '../dom.js';
import { t } from '../i18n.js';
import { iconMarkup } from '../icons.js';
import { formatSize, taskStateKind } from '../format.js';
import { toggleLogPanel } from '../logActions.js';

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
    state.queueTasks.map((task) => taskStateKind(task.state) === 'running'), state.showLog]);
}

/** Draws the status bar into `container`. */
export function renderStatusBar(container) {
  // The status text is a live region: it must stay the same element for its changes to be read.
  let text = container.querySelector('[data-role="status"]');
  let right = container.querySelector('.status-bar-right');
  let logToggle = container.querySelector('[data-action="toggle-log"]');
  if (!text || !right || !logToggle) {
    container.innerHTML = '<span class="status-text" data-role="status" role="status" aria-live="polite"></span>' +
      '<div class="status-bar-right"></div>' +
      `<button type="button" class="btn btn-ghost btn-toggle status-log-toggle" data-action="toggle-log" title="${escapeHtml(t('log.title'))}">` +
      `${iconMarkup('documentText', 11)}<span>${escapeHtml(t('log.toggle'))}</span></button>`;
    text = container.querySelector('[data-role="status"]');
    right = container.querySelector('.status-bar-right');
    logToggle = container.querySelector('[data-action="toggle-log"]');
    logToggle.addEventListener('click', () => toggleLogPanel());
  }
  logToggle.classList.toggle('active', state.showLog);
  logToggle.setAttribute('aria-pressed', String(state.showLog));
  if (text.textContent !== state.statusMessage) text.textContent = state.statusMessage;

  const speed = totalSpeed(state.queueTasks);
  const { connected, total } = connectionCount(state.tabs);
  let html = '';
  if (speed > 0) {
    html += `<span class="text-green mono" data-role="speed" title="${escapeHtml(t('status.transferRate'))}">` +
      `${escapeHtml(`${formatSize(speed)}/s`)}</span>`;
  }
  if (total > 0) {
    html += `<span class="${connected > 0 ? 'text-green' : 'text-hint'} status-connections" data-role="connections" ` +
      `title="${escapeHtml(t('status.connections', { connected, total }))}">` +
      `${connected > 0 ? iconMarkup('lockPassword', 11) : ''} ${connected}/${total}</span>`;
  } else {
    html += `<span class="text-hint" data-role="connections">${escapeHtml(t('status.notConnected'))}</span>`;
  }
  right.innerHTML = html;
  lastSig = signature();
}

/** Redraws the status bar when what it shows has changed. */
export function updateStatusBarIfNeeded(container) {
  if (signature() !== lastSig) renderStatusBar(container);
}

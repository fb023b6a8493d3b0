// The queue panel: a header with the number of transfers and the total speed or the done count,
// and, expanded, one row per task with progress, state and its buttons.
import { state, notify } from '../store.js';
import { t } from '../i18n.js';
import { escapeHtml } from '../dom.js';
import { iconMarkup } from '../icons.js';
import { formatSize, taskStateKind, taskStateDetail, progressPct } from '../format.js';
import { pauseTransfer, resumeTransfer, cancelTransfer, removeTransfer } from '../transferActions.js';

const BADGES = {
  queued: ['queue.stateQueued', 'text-hint'],
  paused: ['queue.statePaused', 'text-yellow'],
  cancelled: ['queue.stateCancelled', 'text-hint'],
  completed: ['queue.stateComplete', 'text-green'],
  failed: ['queue.stateFailed', 'text-red'],
  retrying: ['queue.stateRetrying', 'text-hint'],
};

/** What the panel shows of a task list: the header's figures. */
export function queueCounts(tasks) {
  let pending = 0;
  let speed = 0;
  let done = 0;
  let failed = 0;
  for (const task of tasks) {
    const kind = taskStateKind(task.state);
    if (kind === 'running' || kind === 'queued') pending += 1;
    if (kind === 'running') speed += Number(task.speed ?? 0) || 0;
    if (kind === 'completed') done += 1;
    if (kind === 'failed') failed += 1;
  }
  return { n: pending > 0 ? pending : tasks.length, speed, done, failed, total: tasks.length };
}

/** The panel's signature: it is rebuilt only when this text changes. */
export function computeSig() {
  return JSON.stringify([state.showQueue, state.queueTasks.map((task) =>
    [task.id, task.transferredBytes, task.speed, JSON.stringify(task.state)])]);
}

let lastSig = null;
// What a progress event cannot change: while it stays the same, rows are updated in place.
let lastShape = null;
let lastRight = null;

function shapeOf() {
  return JSON.stringify([state.showQueue, state.queueTasks.map((task) =>
    [task.id, task.kind, task.fileName, JSON.stringify(task.state)])]);
}

function badge(task, kind) {
  if (kind === 'running') {
    if (task.speed > 0) return [`${formatSize(task.speed)}/s`, 'text-green'];
    return [t(task.kind === 'upload' ? 'queue.stateUploading' : 'queue.stateDownloading'), 'text-accent'];
  }
  const [key, colour] = BADGES[kind] ?? BADGES.queued;
  return [t(key), colour];
}

function actionButton(action, icon, id) {
  return `<button type="button" class="btn icon-btn btn-ghost queue-task-btn" data-action="${action}" ` +
    `data-id="${escapeHtml(id)}">${iconMarkup(icon, 13)}</button>`;
}

function actions(kind, id) {
  if (kind === 'running') return actionButton('pause', 'pauseCircle', id) + actionButton('cancel', 'closeCircle', id);
  if (kind === 'paused' || kind === 'queued') {
    return actionButton('resume', 'playCircle', id) + actionButton('cancel', 'closeCircle', id);
  }
  return actionButton('remove', 'closeCircle', id);
}

function rowMarkup(task) {
  const kind = taskStateKind(task.state);
  const detail = taskStateDetail(task.state);
  const tooltip = kind === 'failed' && detail !== null && detail !== undefined && detail !== ''
    ? ` title="${escapeHtml(detail)}"` : '';
  const pct = progressPct(task);
  const [label, colour] = badge(task, kind);
  return `<div class="queue-task" data-id="${escapeHtml(task.id)}">` +
    `<span class="icon icon--important">${iconMarkup(task.kind === 'upload' ? 'upload' : 'download', 15)}</span>` +
    `<span class="queue-task-name"${tooltip}>${escapeHtml(task.fileName)}</span>` +
    `<div class="progress"><div class="progress-fill ${escapeHtml(kind)}" data-pct="${pct}"></div></div>` +
    `<span class="queue-task-pct mono">${Math.round(pct)}%</span>` +
    `<span class="queue-task-state ${colour}">${escapeHtml(label)}</span>` +
    `<div class="queue-task-actions">${actions(kind, task.id)}</div></div>`;
}

function headerRight(counts) {
  if (counts.speed > 0) return `<span class="text-green mono">${escapeHtml(formatSize(counts.speed))}/s</span>`;
  if (counts.total === 0) return '';
  let html = `<span class="text-dim">${escapeHtml(t('queue.doneSuffix', { done: counts.done, total: counts.total }))}</span>`;
  if (counts.failed > 0) {
    html += `<span class="text-red queue-failed">${escapeHtml(t('queue.failedSuffix', { n: counts.failed }))}</span>`;
  }
  return html;
}

const ACTIONS = { pause: pauseTransfer, resume: resumeTransfer, cancel: cancelTransfer, remove: removeTransfer };

const wired = new WeakSet();

function wire(container) {
  if (wired.has(container)) return;
  wired.add(container);
  container.addEventListener('click', (event) => {
    const target = event.target instanceof Element ? event.target : null;
    const button = target?.closest('button[data-action]');
    if (button && container.contains(button)) {
      event.stopPropagation();
      const action = button.dataset.action;
      if (Object.hasOwn(ACTIONS, action)) ACTIONS[action](button.dataset.id);
      return;
    }
    if (target?.closest('.queue-header')) {
      state.showQueue = !state.showQueue;
      notify();
    }
  });
}

/** Rebuilds the whole panel. @param {HTMLElement} container the queue-panel element */
export function renderQueuePanel(container) {
  wire(container);
  const tasks = state.queueTasks;
  const counts = queueCounts(tasks);
  container.classList.toggle('expanded', state.showQueue && tasks.length > 0);
  // Progress events rebuild the panel several times a second; the list keeps its scroll place.
  const scrollTop = container.querySelector('.queue-list')?.scrollTop ?? 0;
  lastRight = headerRight(counts);
  const list = tasks.length === 0
    ? `<div class="popover-empty">${escapeHtml(t('queue.empty'))}</div>`
    : tasks.map(rowMarkup).join('');
  container.innerHTML =
    `<div class="queue-header" data-role="header">${iconMarkup(state.showQueue ? 'altArrowDown' : 'altArrowUp', 13)}` +
    `<span class="queue-header-title">${escapeHtml(t('queue.title', { n: counts.n }))}</span>` +
    `<div class="queue-header-right">${lastRight}</div></div>` +
    `<div class="queue-list" data-role="list">${list}</div>`;
  // Widths go through the style object: the page's policy refuses inline style markup.
  for (const fill of container.querySelectorAll('.progress-fill')) fill.style.width = `${fill.dataset.pct}%`;
  if (scrollTop > 0) container.querySelector('.queue-list').scrollTop = scrollTop;
  lastSig = computeSig();
  lastShape = shapeOf();
}

// The figures a progress event changes: percentages, bars, speeds and the header's right side.
function patchFigures(container) {
  const tasks = state.queueTasks;
  const rows = container.querySelectorAll('.queue-task');
  if (rows.length !== tasks.length) return false;
  tasks.forEach((task, i) => {
    const row = rows[i];
    const pct = progressPct(task);
    const fill = row.querySelector('.progress-fill');
    const width = `${pct}%`;
    if (fill.style.width !== width) fill.style.width = width;
    const pctEl = row.querySelector('.queue-task-pct');
    const pctText = `${Math.round(pct)}%`;
    if (pctEl.textContent !== pctText) pctEl.textContent = pctText;
    const [label, colour] = badge(task, taskStateKind(task.state));
    const badgeEl = row.querySelector('.queue-task-state');
    if (badgeEl.textContent !== label) badgeEl.textContent = label;
    const badgeClass = `queue-task-state ${colour}`;
    if (badgeEl.className !== badgeClass) badgeEl.className = badgeClass;
  });
  const html = headerRight(queueCounts(tasks));
  if (html !== lastRight) {
    container.querySelector('.queue-header-right').innerHTML = html;
    lastRight = html;
  }
  return true;
}

/**
 * Brings the panel up to date when its signature changed. A change of figures only (a progress
 * event) is written into the existing rows; anything else rebuilds the panel.
 */
export function updateQueuePanelIfNeeded(container) {
  const sig = computeSig();
  if (sig === lastSig && container.childElementCount > 0) return;
  if (container.childElementCount > 0 && shapeOf() === lastShape && patchFigures(container)) {
    lastSig = sig;
    return;
  }
  renderQueuePanel(container);
}

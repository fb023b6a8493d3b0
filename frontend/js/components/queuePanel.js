// The queue panel: a header with the number of transfers and the total speed or the done count,
// and, expanded, one row per task with progress, state and its buttons.
import { state, notify } from '../store.js';
import { t } from '../i18n.js';
import { escapeHtml } from '../dom.js';
import { iconMarkup } from '../icons.js';
import { formatSize, formatDuration, taskStateKind, taskStateDetail, progressPct } from '../format.js';
import {
  pauseTransfer, resumeTransfer, cancelTransfer, removeTransfer, toggleJobProblems,
} from '../transferActions.js';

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

const validEta = (secs) => typeof secs === 'number' && Number.isFinite(secs) && secs >= 0;

/**
 * Seconds until the queue is through: the larger of the longest time left of a running task and
 * the bytes still to move (running and queued tasks of known size) over the total speed.
 * @param {object[]} tasks
 * @returns {number|null} null while nothing runs with a known speed or time left
 */
export function queueTimeLeft(tasks) {
  let longest = null;
  let bytes = 0;
  let speed = 0;
  for (const task of tasks) {
    const kind = taskStateKind(task.state);
    if (kind === 'running') {
      speed += Number(task.speed ?? 0) || 0;
      if (validEta(task.etaSecs)) longest = Math.max(longest ?? 0, task.etaSecs);
    }
    if (kind === 'running' || kind === 'queued') {
      const left = (Number(task.totalBytes) || 0) - (Number(task.transferredBytes) || 0);
      if (left > 0) bytes += left;
    }
  }
  const byRate = speed > 0 && bytes > 0 ? bytes / speed : null;
  if (longest === null && byRate === null) return null;
  return Math.round(Math.max(longest ?? 0, byRate ?? 0));
}

/** The time left a running task shows, or an empty text. */
export function taskTimeLeft(task) {
  if (taskStateKind(task.state) !== 'running' || !validEta(task.etaSecs)) return '';
  return t('queue.timeLeft', { time: formatDuration(task.etaSecs) });
}

/** The panel's signature: it is rebuilt only when this text changes. */
export function computeSig() {
  return JSON.stringify([state.showQueue, state.queueTasks.map((task) =>
    [task.id, task.transferredBytes, task.speed, task.etaSecs, JSON.stringify(task.state), ...jobFigures(task)])]);
}

// What a folder job's row shows beyond a file's.
const jobFigures = (task) => (task.isFolder
  ? [task.totalBytes, task.filesTotal, task.filesDone, task.filesFailed, task.filesSkipped, !!task.problemsOpen,
    task.problemsSeq ?? 0] : []);

const problemCount = (task) => (Number(task.filesFailed) || 0) + (Number(task.filesSkipped) || 0);

/** A folder job's files done of its files, and its failed and skipped ones; empty for a file. */
export function jobFilesText(task) {
  if (!task.isFolder) return '';
  let text = t('queue.filesCount', { done: task.filesDone ?? 0, total: task.filesTotal ?? 0 });
  if (task.filesFailed > 0) text += ` · ${t('queue.failedSuffix', { n: task.filesFailed })}`;
  if (task.filesSkipped > 0) text += ` · ${t('queue.skippedCount', { n: task.filesSkipped })}`;
  return text;
}

/** A folder job's bytes moved of its bytes found so far; empty for a file. */
export function jobBytesText(task) {
  if (!task.isFolder) return '';
  return t('queue.bytesOf', { done: formatSize(task.transferredBytes ?? 0), total: formatSize(task.totalBytes ?? 0) });
}

let lastSig = null;
// What a progress event cannot change: while it stays the same, rows are updated in place.
let lastShape = null;
let lastRight = null;

function shapeOf() {
  return JSON.stringify([state.showQueue, state.queueTasks.map((task) =>
    [task.id, task.kind, task.fileName, JSON.stringify(task.state),
      task.isFolder ? [problemCount(task) > 0, !!task.problemsOpen, task.problemsSeq ?? 0] : null])]);
}

function badge(task, kind) {
  if (kind === 'running') {
    if (task.speed > 0) return [`${formatSize(task.speed)}/s`, 'text-green'];
    return [t(task.kind === 'upload' ? 'queue.stateUploading' : 'queue.stateDownloading'), 'text-accent'];
  }
  // A single file whose existing target was left alone.
  if (kind === 'completed' && !task.isFolder && task.filesSkipped > 0) return [t('conflict.skipped'), 'text-hint'];
  const [key, colour] = BADGES[kind] ?? BADGES.queued;
  return [t(key), colour];
}

function actionButton(action, icon, task) {
  const name = escapeHtml(t(`queue.${action}`, { name: task.fileName }));
  return `<button type="button" class="btn icon-btn btn-ghost queue-task-btn" data-action="${action}" ` +
    `data-id="${escapeHtml(task.id)}" title="${name}" aria-label="${name}">${iconMarkup(icon, 13)}</button>`;
}

function actions(kind, task) {
  // A task waiting for its retry stops as a running one does.
  if (kind === 'running' || kind === 'retrying') {
    return actionButton('pause', 'pauseCircle', task) + actionButton('cancel', 'closeCircle', task);
  }
  if (kind === 'paused' || kind === 'queued') {
    return actionButton('resume', 'playCircle', task) + actionButton('cancel', 'closeCircle', task);
  }
  return actionButton('remove', 'closeCircle', task);
}

// The toggle of a job's list of files that did not go, while it has any.
function problemsToggle(task) {
  if (!task.isFolder || problemCount(task) === 0) return '';
  const name = escapeHtml(t(task.problemsOpen ? 'queue.hideProblems' : 'queue.showProblems', { name: task.fileName }));
  return `<button type="button" class="btn icon-btn btn-ghost queue-task-btn queue-problems-toggle" data-action="problems" ` +
    `data-id="${escapeHtml(task.id)}" title="${name}" aria-label="${name}" aria-expanded="${!!task.problemsOpen}">` +
    `${iconMarkup(task.problemsOpen ? 'altArrowUp' : 'altArrowDown', 13)}</button>`;
}

function problemsMarkup(task) {
  if (!task.isFolder || !task.problemsOpen || problemCount(task) === 0) return '';
  const problems = Array.isArray(task.problems) ? task.problems : [];
  const items = problems.map((problem) =>
    `<li class="queue-problem"><span class="queue-problem-kind ${problem.skipped ? 'text-yellow' : 'text-red'}">` +
    `${escapeHtml(t(problem.skipped ? 'queue.problemSkipped' : 'queue.problemFailed'))}</span>` +
    `<span class="queue-problem-path mono">${escapeHtml(problem.path)}</span>` +
    `<span class="queue-problem-reason text-dim">${escapeHtml(problem.reason)}</span></li>`).join('');
  return `<ul class="queue-problems" data-id="${escapeHtml(task.id)}" aria-label="${escapeHtml(t('queue.problemsOf', { name: task.fileName }))}">` +
    `${items}</ul>`;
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
    problemsToggle(task) +
    `<span class="queue-task-name"${tooltip}>${escapeHtml(task.fileName)}</span>` +
    (task.isFolder
      ? `<span class="queue-task-files mono">${escapeHtml(jobFilesText(task))}</span>` +
        `<span class="queue-task-bytes mono">${escapeHtml(jobBytesText(task))}</span>`
      : '') +
    `<div class="progress"><div class="progress-fill ${escapeHtml(kind)}" data-pct="${pct}"></div></div>` +
    `<span class="queue-task-pct mono">${Math.round(pct)}%</span>` +
    `<span class="queue-task-eta mono">${escapeHtml(taskTimeLeft(task))}</span>` +
    `<span class="queue-task-state ${colour}">${escapeHtml(label)}</span>` +
    `<div class="queue-task-actions">${actions(kind, task)}</div></div>` + problemsMarkup(task);
}

function headerRight(counts, timeLeft) {
  if (counts.speed > 0) {
    const eta = timeLeft === null ? ''
      : `<span class="text-dim queue-eta" data-role="time-left">${escapeHtml(t('queue.timeLeft', { time: formatDuration(timeLeft) }))}</span>`;
    return `<span class="text-green mono" title="${escapeHtml(t('queue.totalSpeed'))}">${escapeHtml(formatSize(counts.speed))}/s</span>${eta}`;
  }
  if (counts.total === 0) return '';
  let html = `<span class="text-dim">${escapeHtml(t('queue.doneSuffix', { done: counts.done, total: counts.total }))}</span>`;
  if (counts.failed > 0) {
    html += `<span class="text-red queue-failed">${escapeHtml(t('queue.failedSuffix', { n: counts.failed }))}</span>`;
  }
  return html;
}

const ACTIONS = {
  pause: pauseTransfer, resume: resumeTransfer, cancel: cancelTransfer, remove: removeTransfer, problems: toggleJobProblems,
};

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
  // The header is a button for the keyboard too.
  container.addEventListener('keydown', (event) => {
    if (!(event.target instanceof Element) || !event.target.matches('.queue-header')) return;
    if (event.key !== 'Enter' && event.key !== ' ') return;
    event.preventDefault();
    state.showQueue = !state.showQueue;
    notify();
  });
}

// A rebuild replaces every element; the keyboard focus goes back to the same control, or to the
// same task's first button when that control is gone (Pause became Resume).
function focusedControl(container) {
  const active = document.activeElement;
  if (!(active instanceof Element) || !container.contains(active)) return null;
  if (active.matches('.queue-header')) return { header: true };
  return { action: active.dataset.action, id: active.dataset.id };
}

function restoreFocus(container, control) {
  if (!control) return;
  const css = (text) => (typeof CSS !== 'undefined' && CSS.escape ? CSS.escape(text) : text);
  const target = control.header ? container.querySelector('.queue-header')
    : container.querySelector(`[data-action="${css(control.action)}"][data-id="${css(control.id)}"]`) ??
      container.querySelector(`.queue-task[data-id="${css(control.id)}"] button`) ??
      container.querySelector('.queue-header');
  target?.focus();
}

/** Rebuilds the whole panel. @param {HTMLElement} container the queue-panel element */
export function renderQueuePanel(container) {
  wire(container);
  const tasks = state.queueTasks;
  const counts = queueCounts(tasks);
  container.classList.toggle('expanded', state.showQueue && tasks.length > 0);
  // Progress events rebuild the panel several times a second; the list keeps its scroll place.
  const scrollTop = container.querySelector('.queue-list')?.scrollTop ?? 0;
  const focused = focusedControl(container);
  lastRight = headerRight(counts, queueTimeLeft(tasks));
  const list = tasks.length === 0
    ? `<div class="popover-empty">${escapeHtml(t('queue.empty'))}</div>`
    : tasks.map(rowMarkup).join('');
  container.innerHTML =
    `<div class="queue-header" data-role="header" role="button" tabindex="0" aria-expanded="${state.showQueue && tasks.length > 0}">` +
    `${iconMarkup(state.showQueue ? 'altArrowDown' : 'altArrowUp', 13)}` +
    `<span class="queue-header-title">${escapeHtml(t('queue.title', { n: counts.n }))}</span>` +
    `<div class="queue-header-right">${lastRight}</div></div>` +
    `<div class="queue-list" data-role="list">${list}</div>`;
  // Widths go through the style object: the page's policy refuses inline style markup.
  for (const fill of container.querySelectorAll('.progress-fill')) fill.style.width = `${fill.dataset.pct}%`;
  if (scrollTop > 0) container.querySelector('.queue-list').scrollTop = scrollTop;
  restoreFocus(container, focused);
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
    const etaEl = row.querySelector('.queue-task-eta');
    const etaText = taskTimeLeft(task);
    if (etaEl.textContent !== etaText) etaEl.textContent = etaText;
    if (task.isFolder) {
      for (const [selector, text] of [['.queue-task-files', jobFilesText(task)], ['.queue-task-bytes', jobBytesText(task)]]) {
        const el = row.querySelector(selector);
        if (el && el.textContent !== text) el.textContent = text;
      }
    }
    const [label, colour] = badge(task, taskStateKind(task.state));
    const badgeEl = row.querySelector('.queue-task-state');
    if (badgeEl.textContent !== label) badgeEl.textContent = label;
    const badgeClass = `queue-task-state ${colour}`;
    if (badgeEl.className !== badgeClass) badgeEl.className = badgeClass;
  });
  const html = headerRight(queueCounts(tasks), queueTimeLeft(tasks));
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

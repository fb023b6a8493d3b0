// The connection log panel: docked along the bottom of the window over every screen and dialog
// (so the connect dialog's "Show log" lands in view), resizable by its top edge. Only the lines in
// view are in the document, so a full log of 5,000 lines costs no more than a screenful. While
// scrolled to the end it follows new lines.
import { state } from '../store.js';
import { t } from '../i18n.js';
import { escapeHtml } from '../dom.js';
import { iconMarkup } from '../icons.js';
import {
  shownLogLines, logConnectionId, logLineParts, toggleLogPanel, clearShownLog, copyShownLog, setLogHeight, loadShownLog,
} from '../logActions.js';

export const LOG_LINE_HEIGHT = 18;
// Lines drawn beyond the visible ones, above and below, so a short scroll shows no gap.
const OVERSCAN = 12;
// Where the view has no size yet (before layout, or in a test page): lines drawn at most.
const FALLBACK_ROWS = 40;

let panel = null;
let lastSig = null;
// Whether the view stays at the newest line as lines come.
let following = true;
let lastWindow = null;
let lastConnection = null;

function connectionLabel(id) {
  const tab = state.tabs.find((candidate) => candidate.id === id);
  return tab?.label || tab?.params?.host || '';
}

function build() {
  const el = document.createElement('section');
  el.className = 'log-panel';
  el.dataset.role = 'log-panel';
  el.setAttribute('aria-label', t('log.title'));
  const button = (action, icon, key) =>
    `<button type="button" class="btn icon-btn btn-ghost" data-action="${action}" title="${escapeHtml(t(key))}" ` +
    `aria-label="${escapeHtml(t(key))}">${iconMarkup(icon, 14)}</button>`;
  el.innerHTML =
    `<div class="log-resize-handle" data-role="log-resize" title="${escapeHtml(t('log.resize'))}"></div>` +
    '<div class="log-header">' +
    `<span class="icon icon--important">${iconMarkup('documentText', 14)}</span>` +
    `<span class="log-title">${escapeHtml(t('log.title'))}</span>` +
    '<span class="log-subject text-dim" data-role="log-subject"></span>' +
    '<div class="spacer"></div>' +
    button('log-copy', 'copy', 'log.copyAll') +
    button('log-clear', 'trash', 'log.clear') +
    button('log-close', 'close', 'log.close') +
    '</div>' +
    '<div class="log-lines mono" data-role="log-lines" tabindex="0" role="log">' +
    '<div class="log-spacer" data-role="log-spacer"></div>' +
    '<div class="log-window" data-role="log-window"></div>' +
    '</div>';
  el.addEventListener('click', (event) => {
    const action = event.target.closest?.('[data-action]')?.dataset.action;
    if (action === 'log-copy') copyShownLog();
    else if (action === 'log-clear') clearShownLog();
    else if (action === 'log-close') toggleLogPanel();
  });
  const lines = el.querySelector('[data-role="log-lines"]');
  lines.addEventListener('scroll', () => {
    following = atEnd(lines);
    drawWindow(lines, shownLogLines(), true);
  });
  el.querySelector('[data-role="log-resize"]').addEventListener('pointerdown', startResize);
  return el;
}

function atEnd(lines) {
  return lines.scrollTop + lines.clientHeight >= lines.scrollHeight - LOG_LINE_HEIGHT;
}

function startResize(event) {
  if (event.button !== 0) return;
  event.preventDefault();
  const startY = event.clientY;
  const startHeight = state.logHeight;
  const move = (e) => setLogHeight(startHeight + (startY - e.clientY));
  const up = () => {
    window.removeEventListener('pointermove', move);
    window.removeEventListener('pointerup', up);
    document.body.classList.remove('log-resizing');
  };
  document.body.classList.add('log-resizing');
  window.addEventListener('pointermove', move);
  window.addEventListener('pointerup', up);
}

function lineMarkup(line) {
  const { time, session, mark, text } = logLineParts(line);
  return `<div class="log-line log-line--${escapeHtml(String(line.kind))}" data-role="log-line" data-seq="${Number(line.seq)}">` +
    `<span class="log-time">${escapeHtml(time)}</span>` +
    `<span class="log-session">${escapeHtml(session)}</span>` +
    `<span class="log-mark">${escapeHtml(mark)}</span>` +
    `<span class="log-text">${escapeHtml(text)}</span></div>`;
}

// Draws the lines in view; `onlyIfMoved`: nothing when the same lines are in view already.
function drawWindow(lines, shown, onlyIfMoved = false) {
  const height = lines.clientHeight;
  const rows = height > 0 ? Math.ceil(height / LOG_LINE_HEIGHT) : FALLBACK_ROWS;
  const top = following && height === 0 ? Math.max(0, shown.length - rows) : Math.floor(lines.scrollTop / LOG_LINE_HEIGHT);
  const first = Math.max(0, top - OVERSCAN);
  const end = Math.min(shown.length, top + rows + OVERSCAN);
  const key = `${first}:${end}:${shown.length}:${shown[first]?.seq ?? 0}`;
  if (onlyIfMoved && key === lastWindow) return;
  lastWindow = key;
  const view = lines.querySelector('[data-role="log-window"]');
  view.style.transform = `translateY(${first * LOG_LINE_HEIGHT}px)`;
  view.innerHTML = shown.slice(first, end).map(lineMarkup).join('');
}

function signature(shown) {
  const id = logConnectionId();
  const last = shown.length > 0 ? shown[shown.length - 1].seq : 0;
  return JSON.stringify([state.showLog, state.logHeight, id, connectionLabel(id), shown.length, last, shown[0]?.seq ?? 0]);
}

function draw(shown) {
  const root = document.documentElement;
  root.style.setProperty('--log-panel-h', `${state.logHeight}px`);
  panel.style.height = `${state.logHeight}px`;
  const id = logConnectionId();
  panel.querySelector('[data-role="log-subject"]').textContent = id ? connectionLabel(id) : t('log.noConnection');
  const lines = panel.querySelector('[data-role="log-lines"]');
  const spacer = panel.querySelector('[data-role="log-spacer"]');
  spacer.style.height = `${shown.length * LOG_LINE_HEIGHT}px`;
  panel.classList.toggle('log-panel--empty', shown.length === 0);
  if (shown.length === 0) {
    lines.querySelector('[data-role="log-window"]').innerHTML =
      `<div class="log-empty text-hint" data-role="log-empty">${escapeHtml(t('log.empty'))}</div>`;
    lines.querySelector('[data-role="log-window"]').style.transform = '';
    lastWindow = null;
    following = true;
    return;
  }
  if (following) lines.scrollTop = Math.max(0, shown.length * LOG_LINE_HEIGHT - lines.clientHeight);
  drawWindow(lines, shown);
}

/** Shows, updates or removes the panel according to `state.showLog`; called on every render. */
export function renderLogPanel() {
  if (!state.showLog) {
    if (panel) {
      panel.remove();
      panel = null;
      document.body.classList.remove('log-open');
    }
    lastSig = null;
    return;
  }
  // Another connection's log starts at its newest line, with what the host kept of it.
  const id = logConnectionId();
  if (id !== lastConnection) {
    lastConnection = id;
    following = true;
  }
  loadShownLog();
  const shown = shownLogLines();
  const sig = signature(shown);
  // Built again when the language changed, so its texts follow.
  if (panel && panel.dataset.language !== state.settings.language) {
    panel.remove();
    panel = null;
  }
  if (!panel) {
    panel = build();
    panel.dataset.language = state.settings.language;
    document.body.append(panel);
    document.body.classList.add('log-open');
    following = true;
    lastSig = null;
  }
  if (sig === lastSig) return;
  lastSig = sig;
  draw(shown);
}

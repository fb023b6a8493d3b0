// The pane grid: panes side by side in the order of state.layout.panes, resize handles between
// them, tab drops that split or replace panes, and pane headers that swap panes when dropped on
// another one. The grid is rebuilt only when the list of panes or a pane's content kind changes;
// otherwise each pane is updated in place and keeps its elements and scroll position. What a
// drop or a close does to the layout is layoutActions.js.
import { state, notify } from '../store.js';
import { iconMarkup } from '../icons.js';
import { t } from '../i18n.js';
import { getDraggedTabId, HOVER_OPEN_DELAY, NO_TAB_DRAG } from '../dnd.js';
import { insertPane, dropTabOnPane, closePane, swapPanes } from '../layoutActions.js';
import { renderLocalPane, updateLocalPane } from './localPane.js';
import { renderRemotePane, updateRemotePane } from './remotePane.js';

const TAB_TYPE = 'tab-id';
const PANE_TYPE = 'pane-id';
const ZONE_EDGE = 0.22;
const HANDLE_WIDTH = '1px';
const MIN_SHARE = 0.1;
const MAX_SHARE = 0.9;

const kindOf = (pane) => pane.tabId ?? 'local';
const tabById = (id) => state.tabs.find((tab) => tab.id === id) ?? null;

// ---- Grid geometry ----

/**
 * New flex values after moving handle i by the share d of the grid width.
 * @param {number[]} fractions each pane's share when the resize started (they add up to 1)
 * @param {number} i index of the pane left of the handle
 * @param {number} d pointer movement as a share of the grid width
 * @returns {number[]|null} the new values, or null when the move is ignored
 */
export function resizedFlex(fractions, i, d) {
  const clamp = (v) => Math.min(MAX_SHARE, Math.max(MIN_SHARE, v));
  const left = clamp(fractions[i] + d);
  const right = clamp(fractions[i + 1] - d);
  if (left + right < 2 * MIN_SHARE) return null;
  const next = fractions.map((f, j) => (j === i ? left : j === i + 1 ? right : f));
  const scale = fractions.reduce((a, b) => a + b, 0) / next.reduce((a, b) => a + b, 0);
  return next.map((f) => f * scale);
}

/** The drop zone under a point of a cell. */
export function zoneAt(rect, x, y) {
  const rx = rect.width > 0 ? (x - rect.left) / rect.width : 0.5;
  const ry = rect.height > 0 ? (y - rect.top) / rect.height : 0.5;
  if (rx < ZONE_EDGE) return 'left';
  if (rx > 1 - ZONE_EDGE) return 'right';
  if (ry < ZONE_EDGE) return 'top';
  if (ry > 1 - ZONE_EDGE) return 'bottom';
  return 'center';
}

// ---- The grid ----

// Pane id -> {kind, body, label}; refilled whenever the grid is rebuilt.
const paneRefs = new Map();

function shares() {
  const panes = state.layout.panes;
  for (const pane of panes) if (!(pane.flex > 0)) pane.flex = 1;
  const sum = panes.reduce((total, pane) => total + pane.flex, 0);
  return panes.map((pane) => pane.flex / sum);
}

const appliedColumns = new WeakMap();

function applyColumns(grid, fractions = shares()) {
  const columns = fractions.map((f) => `minmax(0, ${f}fr)`).join(` ${HANDLE_WIDTH} `);
  // Renders come with every progress event; an unchanged grid is left alone.
  if (appliedColumns.get(grid) === columns) return;
  appliedColumns.set(grid, columns);
  grid.style.gridTemplateColumns = columns;
}

function paneLabel(pane) {
  if (pane.tabId === null) return t('panels.localTab');
  return tabById(pane.tabId)?.label ?? '?';
}

// ---- Dragging tabs and pane headers onto cells ----

const drag = { pending: null, open: null, timer: null, x: 0, y: 0 };

function dragTypes(event) {
  return Array.from(event.dataTransfer?.types ?? []);
}

function closeOpenCell() {
  if (!drag.open) return;
  drag.open.classList.remove('drop-active');
  delete drag.open.dataset.dropZone;
  drag.open = null;
}

function clearPending() {
  clearTimeout(drag.timer);
  drag.timer = null;
  drag.pending?.classList.remove('drop-pending');
  drag.pending = null;
}

function resetDrop() {
  clearPending();
  closeOpenCell();
  document.querySelectorAll('.pane-cell.drop-active').forEach((cell) => {
    cell.classList.remove('drop-active');
    delete cell.dataset.dropZone;
  });
}

function openCell(cell, zone) {
  if (drag.open !== cell) closeOpenCell();
  drag.open = cell;
  cell.classList.add('drop-active');
  cell.dataset.dropZone = zone;
}

function cellZone(cell) {
  return zoneAt(cell.getBoundingClientRect(), drag.x, drag.y);
}

function onCellDragOver(cell, event) {
  const types = dragTypes(event);
  if (types.includes(PANE_TYPE)) {
    if (cell.classList.contains('pane-dragging')) return;
    event.preventDefault();
    event.dataTransfer.dropEffect = 'move';
    openCell(cell, 'swap');
    return;
  }
  if (!types.includes(TAB_TYPE)) return;
  const pane = state.layout.panes.find((p) => p.id === cell.dataset.paneId);
  const dragged = getDraggedTabId();
  if (pane && dragged !== NO_TAB_DRAG && kindOf(pane) === (dragged ?? 'local')) return;
  event.preventDefault();
  event.dataTransfer.dropEffect = 'move';
  drag.x = event.clientX;
  drag.y = event.clientY;
  if (drag.open === cell) {
    cell.dataset.dropZone = cellZone(cell);
    return;
  }
  if (drag.pending === cell) return;
  clearPending();
  closeOpenCell();
  drag.pending = cell;
  cell.classList.add('drop-pending');
  drag.timer = setTimeout(() => {
    if (drag.pending !== cell) return;
    clearPending();
    if (cell.isConnected) openCell(cell, cellZone(cell));
  }, HOVER_OPEN_DELAY);
}

function onCellDragLeave(cell, event) {
  const to = event.relatedTarget;
  if (to instanceof Node && cell.contains(to)) return;
  if (drag.pending === cell) clearPending();
  if (drag.open === cell) closeOpenCell();
}

// A tab id from the drag data, as null for Local; undefined when no such tab is open here.
function droppedTab(event) {
  const raw = event.dataTransfer.getData(TAB_TYPE);
  if (raw === 'local') return null;
  return tabById(raw) ? raw : undefined;
}

function onCellDrop(cell, event) {
  const types = dragTypes(event);
  if (types.includes(PANE_TYPE)) {
    event.preventDefault();
    event.stopPropagation();
    const wasOpen = drag.open === cell;
    resetDrop();
    if (!wasOpen) return;
    swapPanes(event.dataTransfer.getData(PANE_TYPE), cell.dataset.paneId);
    notify();
    return;
  }
  if (!types.includes(TAB_TYPE)) return;
  event.preventDefault();
  event.stopPropagation();
  const wasOpen = drag.open === cell;
  const zone = cell.dataset.dropZone;
  resetDrop();
  if (!wasOpen) return;
  const tabId = droppedTab(event);
  if (tabId === undefined) return;
  const index = state.layout.panes.findIndex((pane) => pane.id === cell.dataset.paneId);
  dropTabOnPane(tabId, index, zone);
  notify();
}

function onGridDragOver(event) {
  if (!dragTypes(event).includes(TAB_TYPE)) return;
  if (event.target instanceof Element && event.target.closest('.pane-cell')) return;
  event.preventDefault();
  event.dataTransfer.dropEffect = 'move';
}

function onGridDrop(event) {
  if (!dragTypes(event).includes(TAB_TYPE)) return;
  if (event.target instanceof Element && event.target.closest('.pane-cell')) return;
  event.preventDefault();
  resetDrop();
  const tabId = droppedTab(event);
  if (tabId === undefined) return;
  insertPane(tabId, state.layout.panes.length);
  notify();
}

if (typeof window !== 'undefined') window.addEventListener('dragend', resetDrop, true);

// ---- Resizing ----

function startResize(grid, handle, event) {
  if (event.button !== 0) return;
  event.preventDefault();
  const i = Number(handle.dataset.index);
  const start = { x: event.clientX, width: grid.getBoundingClientRect().width, fractions: shares() };
  const body = document.body;
  const saved = { cursor: body.style.cursor, userSelect: body.style.userSelect };
  body.style.cursor = 'col-resize';
  body.style.userSelect = 'none';
  handle.classList.add('dragging');

  const onMove = (move) => {
    if (!(start.width > 0)) return;
    const next = resizedFlex(start.fractions, i, (move.clientX - start.x) / start.width);
    if (!next) return;
    state.layout.panes.forEach((pane, j) => { pane.flex = next[j]; });
    applyColumns(grid, next);
  };
  const onUp = () => {
    window.removeEventListener('mousemove', onMove);
    window.removeEventListener('mouseup', onUp);
    body.style.cursor = saved.cursor;
    body.style.userSelect = saved.userSelect;
    handle.classList.remove('dragging');
  };
  window.addEventListener('mousemove', onMove);
  window.addEventListener('mouseup', onUp);
}

// ---- Building ----

function buildCell(pane) {
  const cell = document.createElement('div');
  cell.className = 'pane-cell';
  cell.dataset.paneId = pane.id;

  const header = document.createElement('div');
  header.className = 'pane-header';
  header.draggable = true;
  const label = document.createElement('span');
  label.className = 'pane-label';
  label.textContent = paneLabel(pane);
  const close = document.createElement('button');
  close.type = 'button';
  close.className = 'pane-close-btn';
  close.title = t('panels.closePane');
  close.setAttribute('aria-label', t('panels.closePane'));
  close.dataset.action = 'close-pane';
  close.innerHTML = iconMarkup('close', 13);
  close.addEventListener('click', () => {
    closePane(pane.id);
    notify();
  });
  header.append(label, close);
  header.addEventListener('dragstart', (event) => {
    if (event.target !== header) return;
    event.dataTransfer.effectAllowed = 'move';
    event.dataTransfer.setData(PANE_TYPE, pane.id);
    cell.classList.add('pane-dragging');
  });
  header.addEventListener('dragend', () => cell.classList.remove('pane-dragging'));

  const body = document.createElement('div');
  body.className = 'pane-body';
  cell.append(header, body);
  for (const zone of ['left', 'right', 'top', 'bottom', 'center', 'swap']) {
    const el = document.createElement('div');
    el.className = `pane-zone pane-zone--${zone}`;
    el.dataset.zone = zone;
    cell.append(el);
  }

  cell.addEventListener('dragover', (event) => onCellDragOver(cell, event));
  cell.addEventListener('dragleave', (event) => onCellDragLeave(cell, event));
  cell.addEventListener('drop', (event) => onCellDrop(cell, event));

  paneRefs.set(pane.id, { kind: kindOf(pane), body, label });
  if (pane.tabId === null) {
    renderLocalPane(body);
  } else {
    const tab = tabById(pane.tabId);
    if (tab) renderRemotePane(body, tab);
  }
  return cell;
}

/** Builds the pane grid into the tab-panes element. @param {HTMLElement} container */
export function renderPanes(container) {
  resetDrop();
  container.replaceChildren();
  paneRefs.clear();
  const grid = document.createElement('div');
  grid.className = 'pane-grid';
  state.layout.panes.forEach((pane, i) => {
    if (i > 0) {
      const handle = document.createElement('div');
      handle.className = 'pane-resize-handle';
      handle.dataset.index = String(i - 1);
      handle.addEventListener('mousedown', (event) => startResize(grid, handle, event));
      grid.append(handle);
    }
    grid.append(buildCell(pane));
  });
  grid.addEventListener('dragover', onGridDragOver);
  grid.addEventListener('drop', onGridDrop);
  container.append(grid);
  applyColumns(grid);
}

/** Brings the grid up to date in place, or rebuilds it when the panes changed. */
export function updatePanes(container) {
  const grid = container.querySelector(':scope > .pane-grid');
  const panes = state.layout.panes;
  const cells = grid ? [...grid.children].filter((el) => el.classList.contains('pane-cell')) : [];
  const changed = !grid || cells.length !== panes.length ||
    panes.some((pane, i) => cells[i].dataset.paneId !== pane.id || paneRefs.get(pane.id)?.kind !== kindOf(pane));
  if (changed) {
    renderPanes(container);
    return;
  }
  applyColumns(grid);
  for (const pane of panes) {
    const ref = paneRefs.get(pane.id);
    const text = paneLabel(pane);
    if (ref.label.textContent !== text) ref.label.textContent = text;
    if (pane.tabId === null) {
      updateLocalPane(ref.body);
    } else {
      const tab = tabById(pane.tabId);
      if (tab) updateRemotePane(ref.body, tab);
    }
  }
}

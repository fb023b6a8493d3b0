// The file table: sorted entries (folders on top, ".." first), virtualised rows, selection by
// click, Ctrl/Cmd-click and Shift-click, double-click to open, context menu, drag and drop, and
// the keyboard: a focus row moved by the arrows, Home/End and PageUp/PageDown, Shift and
// Ctrl+Space for the selection, Enter to open and type-to-find. For screen readers it is an ARIA
// grid whose focus row is its active descendant, so that rows can come and go as it scrolls.
// It knows nothing of local or remote files: the pane hands it entries, selection, sort and
// callbacks on every render.
import { t } from '../i18n.js';
import { iconMarkup, fileIconFor } from '../icons.js';
import { formatSize, formatTime } from '../format.js';
import { escapeHtml } from '../dom.js';
import { isMac } from '../platform.js';
import { makeDraggable, makeDropTarget } from '../dnd.js';
import { showContextMenu } from '../contextMenu.js';
import { keyAction, findByTyping, shownColumns } from '../tableKeys.js';

/** Height of one row in pixels; the style sheet's --row-h is the same. */
export const ROW_HEIGHT = 32;
/** Rows kept above and below the visible ones. */
export const OVERSCAN = 10;
/** A pause in typing this long starts a new type-to-find text, in ms. */
export const TYPE_PAUSE = 1000;
// Row margins, paddings and borders around a row's cells (2 × 8 + 2 × 16 + 2 × 1).
const ROW_CHROME = 50;
let tableCount = 0;

const COLUMNS = [
  ['name', 'panels.colName'],
  ['modified', 'panels.colModified'],
  ['kind', 'panels.colType'],
  ['size', 'panels.colSize'],
];

const isDir = (entry) => entry.kind === 'dir';

/**
 * Sorts a listing for display: the first ".." leads, folders come before links and files in
 * both directions, and equal entries keep the host's order.
 * @param {object[]} entries FileEntry records in the host's order
 * @param {{col: string, dir: string}} sort
 * @returns {object[]} a new array
 */
export function sortEntries(entries, sort) {
  const sign = sort?.dir === 'desc' ? -1 : 1;
  const col = sort?.col;
  // Keys are computed once per entry, not once per comparison, and the sort moves indices:
  // a 100,000-entry folder must not cost a comparison-time toLowerCase or 100,000 records.
  const n = entries.length;
  const keys = new Array(n);
  const dirs = [];
  const others = [];
  let parent = -1;
  for (let i = 0; i < n; i++) {
    const entry = entries[i];
    if (parent === -1 && entry.name === '..') {
      parent = i;
      continue;
    }
    if (col === 'size') keys[i] = Number(entry.size ?? 0);
    else if (col === 'modified') keys[i] = Number(entry.modified ?? 0);
    else if (col === 'kind') keys[i] = String(entry.kind ?? '');
    else keys[i] = String(entry.name ?? '').toLowerCase();
    (isDir(entry) ? dirs : others).push(i);
  }
  // localeCompare rather than an Intl.Collator object: engines give it a fast path for the
  // default locale. Ties keep the host's order because the sort is stable.
  const compare = col === 'size' || col === 'modified'
    ? (i, j) => (keys[i] - keys[j]) * sign
    : (i, j) => keys[i].localeCompare(keys[j]) * sign;
  dirs.sort(compare);
  others.sort(compare);
  const sorted = new Array(n);
  let k = 0;
  if (parent !== -1) sorted[k++] = entries[parent];
  for (const i of dirs) sorted[k++] = entries[i];
  for (const i of others) sorted[k++] = entries[i];
  return sorted;
}

/**
 * The selection after a click on a row.
 * @param {string[]} selectable the sorted names without ".."
 * @param {string[]} selected
 * @param {string|null} anchor
 * @param {string} name the clicked row's name
 * @param {{shift?: boolean, ctrl?: boolean}} mods ctrl stands for Ctrl or Cmd
 * @returns {{selected: string[], anchor: string|null}}
 */
export function selectionAfterClick(selectable, selected, anchor, name, { shift = false, ctrl = false } = {}) {
  if (name === '..') return { selected: [], anchor: null };
  if (shift && anchor !== null && anchor !== undefined) {
    const from = selectable.indexOf(anchor);
    const to = selectable.indexOf(name);
    if (from !== -1 && to !== -1) {
      const [lo, hi] = from <= to ? [from, to] : [to, from];
      return { selected: selectable.slice(lo, hi + 1), anchor };
    }
  }
  if (ctrl && !shift) {
    const set = new Set(selected);
    if (set.has(name)) set.delete(name);
    else set.add(name);
    return { selected: selectable.filter((n) => set.has(n)), anchor: name };
  }
  return { selected: [name], anchor: name };
}

/** The visible row range [start, end) for a scroll position. */
export function visibleRange(count, scrollTop, height) {
  const start = Math.max(0, Math.floor(scrollTop / ROW_HEIGHT) - OVERSCAN);
  const end = Math.min(count, Math.ceil((scrollTop + height) / ROW_HEIGHT) + OVERSCAN);
  return [start, Math.max(start, end)];
}

// Per container: the elements and what they were drawn from.
const tables = new WeakMap();

function typeLabel(entry) {
  if (isDir(entry)) return t('panels.typeDir');
  if (entry.kind === 'symlink') return t('panels.typeLink');
  return t('panels.typeFile');
}

function iconFor(entry) {
  if (entry.name === '..') return ['arrowUp', 'icon--inactive'];
  if (isDir(entry)) return ['folder', 'icon--important'];
  if (entry.kind === 'symlink') return ['link', 'icon--important'];
  return fileIconFor(entry.name);
}

const rowId = (cache, index) => `${cache.id}-row-${index}`;

function rowMarkup(cache, entry, index, selected, focused) {
  const [icon, tier] = iconFor(entry);
  const nameClass = entry.name === '..' ? 'text-hint' : 'text-primary';
  const classes = `file-row${selected ? ' selected' : ''}${focused ? ' focused' : ''}`;
  return `<div class="${classes}" data-index="${index}" role="row" id="${rowId(cache, index)}" ` +
    `aria-rowindex="${index + 2}" aria-selected="${selected}">` +
    `<div class="file-row-name" role="gridcell"><span class="file-row-icon ${tier}">${iconMarkup(icon, 15)}</span>` +
    `<span class="file-row-name-text ${nameClass}">${escapeHtml(entry.name)}</span></div>` +
    `<div class="file-row-modified mono" role="gridcell">${escapeHtml(formatTime(entry.modified))}</div>` +
    `<div class="file-row-type" role="gridcell">${escapeHtml(typeLabel(entry))}</div>` +
    `<div class="file-row-size mono" role="gridcell">${escapeHtml(formatSize(entry.size))}</div></div>`;
}

function renderHeader(cache) {
  const { col, dir } = cache.options.sort ?? {};
  const key = `${col}|${dir}`;
  if (cache.headerKey === key) return;
  cache.headerKey = key;
  cache.header.innerHTML = COLUMNS.map(([name, label]) => {
    const active = name === col;
    const arrow = active ? `<span aria-hidden="true">${dir === 'desc' ? ' ↓' : ' ↑'}</span>` : '';
    const sort = active ? ` aria-sort="${dir === 'desc' ? 'descending' : 'ascending'}"` : '';
    return `<div class="sort-cell sort-cell--${name}" role="columnheader"${sort}>` +
      `<button type="button" class="sort-header${active ? ' active' : ''}" data-col="${name}">` +
      `${escapeHtml(t(label))}${arrow}</button></div>`;
  }).join('');
}

function wireRow(cache, row, entry) {
  if (entry.name !== '..') {
    const nameCell = row.firstElementChild;
    makeDraggable(nameCell, entry, () => cache.options.dragPayload?.(entry) ?? null);
  }
  if (entry.name === '..' || isDir(entry)) {
    makeDropTarget(row, {
      onDrop: (payload) => cache.options.onDropOnEntry?.(entry, payload),
      onHoverChange: (on) => row.classList.toggle('drag-hover', on),
      onHoverHold: () => cache.options.onHoverOpen?.(entry),
    });
  }
}

function drawVisible(cache) {
  const { body, spacer, rows, sorted } = cache;
  const [start, end] = visibleRange(sorted.length, body.scrollTop, body.clientHeight);
  for (const [index, row] of rows) {
    if (index < start || index >= end) {
      row.remove();
      rows.delete(index);
    }
  }
  const missing = [];
  for (let i = start; i < end; i++) if (!rows.has(i)) missing.push(i);
  if (missing.length === 0) {
    showFocus(cache);
    return;
  }
  const template = document.createElement('template');
  template.innerHTML = missing.map((i) =>
    rowMarkup(cache, sorted[i], i, cache.selectedSet.has(sorted[i].name), i === cache.focus)).join('');
  const created = [...template.content.children];
  created.forEach((row, k) => {
    const index = missing[k];
    // Positions go through the style object: the page's policy refuses inline style markup.
    row.style.top = `${index * ROW_HEIGHT}px`;
    rows.set(index, row);
    wireRow(cache, row, sorted[index]);
  });
  spacer.append(template.content);
  showFocus(cache);
}

// ---- The focus row ----

// The focus row is an index into `sorted`, kept by name across new listings of the same folder.
function setFocus(cache, index) {
  cache.focus = index;
  cache.focusName = index >= 0 ? cache.sorted[index]?.name ?? null : null;
}

function showFocus(cache) {
  for (const [index, row] of cache.rows) row.classList.toggle('focused', index === cache.focus);
  const row = cache.rows.get(cache.focus);
  if (row) cache.wrap.setAttribute('aria-activedescendant', row.id);
  else cache.wrap.removeAttribute('aria-activedescendant');
}

// Scrolls the focus row into view and draws it at once, so that it can be the active descendant.
function revealFocus(cache) {
  const { body, focus } = cache;
  if (focus < 0) return;
  const top = focus * ROW_HEIGHT;
  if (top < body.scrollTop) body.scrollTop = top;
  else if (top + ROW_HEIGHT > body.scrollTop + body.clientHeight) body.scrollTop = top + ROW_HEIGHT - body.clientHeight;
  drawVisible(cache);
}

const pageRows = (cache) => Math.max(1, Math.floor(cache.body.clientHeight / ROW_HEIGHT) - 1);

function applyKey(cache, result) {
  setFocus(cache, result.focus);
  revealFocus(cache);
  if (result.selected !== undefined) cache.options.onSelect?.(result.selected, result.anchor ?? null);
  if (result.open !== undefined) cache.options.onOpen?.(result.open);
}

// A printable character without Ctrl, Alt or Cmd continues the type-to-find text.
function typedCharacter(event) {
  if (event.ctrlKey || event.altKey || event.metaKey) return null;
  return [...event.key].length === 1 ? event.key : null;
}

function onKeyDown(cache, event) {
  if (event.target !== cache.wrap || event.isComposing) return;
  const names = cache.sorted.map((entry) => entry.name);
  const ctrl = event.ctrlKey || event.metaKey;
  const now = Date.now();
  const typing = cache.typed.text !== '' && now - cache.typed.at < TYPE_PAUSE;

  const char = typedCharacter(event);
  // Space belongs to a name being typed; otherwise it selects.
  if (char !== null && (char !== ' ' || typing)) {
    cache.typed = { text: (typing ? cache.typed.text : '') + char, at: now };
    const found = findByTyping(names, cache.focus, cache.typed.text);
    event.preventDefault();
    event.stopPropagation();
    if (found >= 0) applyKey(cache, keyAction({ names, focus: found, selected: [], anchor: null }, { key: ' ' }, 1));
    return;
  }
  // On mac Enter renames (the workspace shortcut) and Cmd+Down opens, as in the Finder.
  let key = event.key;
  if (isMac && key === 'Enter') return;
  if (isMac && event.metaKey && key === 'ArrowDown') key = 'Enter';
  const result = keyAction(
    { names, focus: cache.focus, selected: cache.options.selected ?? [], anchor: cache.options.anchor ?? null },
    { key, shift: event.shiftKey, ctrl: ctrl && key !== 'Enter' }, pageRows(cache));
  if (!result) return;
  event.preventDefault();
  event.stopPropagation();
  cache.typed = { text: '', at: 0 };
  applyKey(cache, result);
}

function onFocus(cache, event) {
  if (event.target !== cache.wrap) return;
  if (cache.focus < 0 && cache.sorted.length > 0) {
    const selected = new Set(cache.options.selected ?? []);
    const first = cache.sorted.findIndex((entry) => selected.has(entry.name));
    setFocus(cache, first >= 0 ? first : 0);
  }
  revealFocus(cache);
  cache.options.onFocus?.();
}

// ---- Columns that give way ----

function fitColumns(cache) {
  const width = cache.body.clientWidth - ROW_CHROME;
  if (!(width > 0)) return;
  const shown = shownColumns(width);
  const key = shown.join(' ');
  if (cache.columnsKey === key) return;
  cache.columnsKey = key;
  cache.wrap.classList.toggle('hide-kind', !shown.includes('kind'));
  cache.wrap.classList.toggle('hide-modified', !shown.includes('modified'));
}

function rowEntry(cache, target) {
  const row = target instanceof Element ? target.closest('.file-row') : null;
  if (!row || !cache.spacer.contains(row)) return null;
  const entry = cache.sorted[Number(row.dataset.index)];
  return entry ? { row, entry } : null;
}

// The sorted names without "..", made when a click first needs them.
function selectableNames(cache) {
  cache.selectable ??= cache.sorted.filter((entry) => entry.name !== '..').map((entry) => entry.name);
  return cache.selectable;
}

function onRowClick(cache, event) {
  const hit = rowEntry(cache, event.target);
  if (!hit) return;
  setFocus(cache, Number(hit.row.dataset.index));
  showFocus(cache);
  const { selected, anchor } = cache.options;
  const next = selectionAfterClick(selectableNames(cache), selected ?? [], anchor ?? null, hit.entry.name, {
    shift: event.shiftKey,
    ctrl: event.ctrlKey || event.metaKey,
  });
  cache.options.onSelect?.(next.selected, next.anchor);
}

function onRowDoubleClick(cache, event) {
  const hit = rowEntry(cache, event.target);
  if (hit) cache.options.onOpen?.(hit.entry.name);
}

// The context-menu key on the table opens the menu of the focus row, under that row.
function focusRowHit(cache, event) {
  if (event.target !== cache.wrap || cache.focus < 0) return null;
  revealFocus(cache);
  const row = cache.rows.get(cache.focus);
  const entry = cache.sorted[cache.focus];
  if (!row || !entry) return null;
  const rect = row.getBoundingClientRect();
  return { row, entry, x: rect.left + 24, y: rect.bottom };
}

function onRowContextMenu(cache, event) {
  const hit = rowEntry(cache, event.target) ?? focusRowHit(cache, event);
  if (!hit || hit.entry.name === '..') return;
  event.preventDefault();
  setFocus(cache, cache.sorted.indexOf(hit.entry));
  showFocus(cache);
  const name = hit.entry.name;
  let names = cache.options.selected ?? [];
  if (!names.includes(name)) {
    names = [name];
    cache.options.onSelect?.(names, name);
  }
  const chosen = new Set(names);
  const selectedEntries = cache.sorted.filter((entry) => entry.name !== '..' && chosen.has(entry.name));
  const items = cache.options.contextMenuItems?.(hit.entry, selectedEntries);
  const [x, y] = hit.x === undefined ? [event.clientX, event.clientY] : [hit.x, hit.y];
  if (items && items.length > 0) showContextMenu(x, y, items);
}

function build(container) {
  container.replaceChildren();
  container.classList.add('file-table-wrap');
  container.setAttribute('role', 'grid');
  container.setAttribute('aria-multiselectable', 'true');
  container.tabIndex = 0;
  const header = document.createElement('div');
  header.className = 'file-table-header';
  header.setAttribute('role', 'row');
  header.setAttribute('aria-rowindex', '1');
  const body = document.createElement('div');
  body.className = 'file-table-body';
  body.setAttribute('role', 'rowgroup');
  const spacer = document.createElement('div');
  spacer.className = 'file-table-spacer';
  spacer.setAttribute('role', 'presentation');
  body.append(spacer);
  container.append(header, body);

  tableCount += 1;
  const cache = {
    id: `file-table-${tableCount}`,
    wrap: container,
    header, body, spacer,
    focus: -1,
    focusName: null,
    typed: { text: '', at: 0 },
    columnsKey: null,
    rows: new Map(),
    sorted: [],
    selectable: [],
    selectedSet: new Set(),
    entries: null,
    sortKey: null,
    path: undefined,
    headerKey: null,
    options: {},
    frame: 0,
  };

  header.addEventListener('click', (event) => {
    const button = event.target instanceof Element ? event.target.closest('.sort-header') : null;
    if (!button) return;
    const col = button.dataset.col;
    const current = cache.options.sort ?? {};
    const dir = current.col === col ? (current.dir === 'asc' ? 'desc' : 'asc') : 'asc';
    cache.options.onSort?.({ col, dir });
  });
  body.addEventListener('scroll', () => {
    if (cache.frame) return;
    cache.frame = requestAnimationFrame(() => {
      cache.frame = 0;
      drawVisible(cache);
    });
  });
  body.addEventListener('click', (event) => onRowClick(cache, event));
  body.addEventListener('dblclick', (event) => onRowDoubleClick(cache, event));
  container.addEventListener('contextmenu', (event) => onRowContextMenu(cache, event));
  container.addEventListener('keydown', (event) => onKeyDown(cache, event));
  container.addEventListener('focus', (event) => onFocus(cache, event));
  // The body's size is known only once the pane is laid out, and changes with the window.
  if (typeof ResizeObserver === 'function') {
    new ResizeObserver(() => {
      fitColumns(cache);
      drawVisible(cache);
    }).observe(body);
  }
  tables.set(container, cache);
  return cache;
}

/**
 * Builds the table in the container on the first call and brings it up to date afterwards.
 * The rows are drawn again whenever the listing (a new entries array) or the sort changes; the
 * scroll position goes back to the top only when the sort or the shown folder (`path`) changes,
 * so a refresh of the same folder keeps the user's place.
 * @param {HTMLElement} container
 * @param {{entries: object[], selected: string[], anchor: string|null, sort: {col: string, dir: string},
 *   path?: string, onSort?: Function, onSelect?: Function, onOpen?: Function, onHoverOpen?: Function,
 *   dragPayload?: Function, onDropOnEntry?: Function, contextMenuItems?: Function}} options
 */
export function renderFileTable(container, options) {
  const cache = tables.get(container) ?? build(container);
  cache.options = options;
  if (options.label !== undefined && container.getAttribute('aria-label') !== options.label) {
    container.setAttribute('aria-label', options.label);
  }
  renderHeader(cache);

  const entries = options.entries ?? [];
  const sortKey = `${options.sort?.col}|${options.sort?.dir}`;
  cache.selectedSet = new Set(options.selected ?? []);

  if (entries !== cache.entries || sortKey !== cache.sortKey) {
    const newFolder = options.path !== cache.path;
    const toTop = sortKey !== cache.sortKey || newFolder;
    const previousPath = cache.path;
    cache.entries = entries;
    cache.sortKey = sortKey;
    cache.path = options.path;
    cache.sorted = sortEntries(entries, options.sort);
    cache.selectable = null;
    for (const row of cache.rows.values()) row.remove();
    cache.rows.clear();
    cache.spacer.style.height = `${cache.sorted.length * ROW_HEIGHT}px`;
    container.setAttribute('aria-rowcount', String(cache.sorted.length + 1));
    if (toTop) cache.body.scrollTop = 0;
    placeFocus(cache, newFolder ? previousPath : undefined);
    drawVisible(cache);
    if (cache.focus >= 0 && document.activeElement === container) revealFocus(cache);
    return;
  }
  for (const [index, row] of cache.rows) {
    const selected = cache.selectedSet.has(cache.sorted[index].name);
    row.classList.toggle('selected', selected);
    row.setAttribute('aria-selected', String(selected));
  }
}

// After a new listing the focus row keeps its name; in a new folder it starts on the folder the
// user came up from, else on the first row while the table has the keyboard focus.
function placeFocus(cache, previousPath) {
  let name = cache.focusName;
  if (previousPath !== undefined) {
    name = null;
    const from = String(previousPath ?? '').replace(/\/+$/, '');
    const here = String(cache.path ?? '').replace(/\/+$/, '');
    const cut = from.lastIndexOf('/');
    if (cut >= 0 && (from.slice(0, cut) || '') === here) name = from.slice(cut + 1);
  }
  let index = name === null ? -1 : cache.sorted.findIndex((entry) => entry.name === name);
  if (index < 0 && document.activeElement === cache.wrap && cache.sorted.length > 0) {
    index = previousPath !== undefined ? 0 : Math.min(Math.max(cache.focus, 0), cache.sorted.length - 1);
  }
  setFocus(cache, index);
}

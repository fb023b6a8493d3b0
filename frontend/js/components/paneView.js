// The frame shared by the Local pane and the remote panes: path bar with breadcrumbs (which turn
// into a text field on a click beside them or Ctrl+L), file table, footer with count and size,
// and the pane as a drop target. Each pane body keeps its elements for its whole life; updates
// touch only what changed.
import { t } from '../i18n.js';
import { escapeHtml } from '../dom.js';
import { formatSize } from '../format.js';
import { makeDropTarget } from '../dnd.js';
import { renderBreadcrumbs } from './breadcrumbs.js';
import { renderFileTable } from './fileTable.js';
import { state } from '../store.js';
import { isHiddenName, setShowHiddenFiles } from '../settingsActions.js';

const views = new WeakMap();

/**
 * Builds the pane frame into a pane body.
 * @param {HTMLElement} container the pane body
 * @param {{labelHtml: string, footerButtonHtml: string, onFooterButton: () => void,
 *   onDrop: (payload: object) => void}} parts labelHtml and footerButtonHtml are already escaped
 */
export function buildPaneView(container, { labelHtml, footerButtonHtml, onFooterButton, onDrop }) {
  container.innerHTML =
    `<div class="path-bar">${labelHtml}<div class="breadcrumbs" data-role="breadcrumbs"></div>` +
    `<input class="path-input is-hidden" type="text" data-role="path-input" spellcheck="false" autocomplete="off" ` +
    `aria-label="${escapeHtml(t('panels.pathLabel'))}">` +
    '<div class="path-bar-right" data-role="loading"></div>' +
    '<div class="path-error is-hidden" data-role="path-error" role="alert"></div></div>' +
    '<div class="pane-notice is-hidden" data-role="notice" role="status"></div>' +
    '<div class="file-table-wrap" data-role="table"></div>' +
    '<div class="pane-footer"><span class="text-dim" data-role="count"></span>' +
    '<span class="text-hint" data-role="size"></span>' +
    `<div class="pane-footer-right">${footerButtonHtml}</div></div>`;
  const q = (role) => container.querySelector(`[data-role="${role}"]`);
  const view = {
    breadcrumbs: q('breadcrumbs'),
    loading: q('loading'),
    table: q('table'),
    count: q('count'),
    size: q('size'),
    label: container.querySelector('.path-bar-label'),
    dot: container.querySelector('.status-dot'),
    path: null,
    footerKey: null,
    footerEntries: null,
    loadingShown: null,
    notice: q('notice'),
    noticeKey: null,
    pathInput: q('path-input'),
    pathError: q('path-error'),
    onGoTo: null,
  };
  wirePathEditing(container, view);
  // A long path shows its end, the folder the pane is in, at every width.
  if (typeof ResizeObserver === 'function') {
    new ResizeObserver(() => { view.breadcrumbs.scrollLeft = view.breadcrumbs.scrollWidth; }).observe(view.breadcrumbs);
  }
  container.querySelector('.pane-footer-right button')?.addEventListener('click', onFooterButton);
  makeDropTarget(container, {
    onDrop,
    onHoverChange: (on) => container.classList.toggle('drag-over', on),
  });
  views.set(container, view);
  return view;
}

// ---- Typing a path ----

function showPathError(view, text) {
  view.pathError.textContent = text;
  view.pathError.classList.toggle('is-hidden', text === '');
  if (text === '') view.pathInput.removeAttribute('aria-invalid');
  else view.pathInput.setAttribute('aria-invalid', 'true');
}

function stopEditing(view) {
  view.editing = false;
  showPathError(view, '');
  view.pathInput.classList.add('is-hidden');
  view.breadcrumbs.classList.remove('is-hidden');
}

/**
 * Turns the path bar into a text field holding the folder shown, all of it selected.
 * @param {HTMLElement} container a pane body built by buildPaneView
 */
export function startPathEdit(container) {
  const view = views.get(container);
  if (!view) return;
  view.editing = true;
  view.pathInput.value = view.path ?? '/';
  view.breadcrumbs.classList.add('is-hidden');
  view.pathInput.classList.remove('is-hidden');
  view.pathInput.focus();
  view.pathInput.select();
}

async function submitPath(view) {
  const typed = view.pathInput.value;
  const attempt = (view.attempt ?? 0) + 1;
  view.attempt = attempt;
  const outcome = await view.onGoTo?.(typed);
  // A later Enter, Escape or a click away has taken over meanwhile.
  if (view.attempt !== attempt || !view.editing) return;
  if (!outcome || outcome.ok) {
    const hadFocus = document.activeElement === view.pathInput;
    stopEditing(view);
    if (hadFocus) view.table.focus();
    return;
  }
  // The typed text stays, so that it can be corrected.
  showPathError(view, t('panels.pathFailed', { error: outcome.error }));
}

function wirePathEditing(container, view) {
  const bar = container.querySelector('.path-bar');
  // A click beside the segments edits the path; a click on a segment goes there.
  bar.addEventListener('click', (event) => {
    const target = event.target instanceof Element ? event.target : null;
    if (!target || view.editing || target.closest('button, input, .path-bar-right')) return;
    startPathEdit(container);
  });
  view.pathInput.addEventListener('keydown', (event) => {
    if (event.isComposing) return;
    if (event.key === 'Enter') {
      event.preventDefault();
      submitPath(view);
    } else if (event.key === 'Escape') {
      event.preventDefault();
      event.stopPropagation();
      view.attempt = (view.attempt ?? 0) + 1;
      stopEditing(view);
      view.table.focus();
    }
  });
  view.pathInput.addEventListener('input', () => showPathError(view, ''));
  view.pathInput.addEventListener('blur', () => {
    if (!view.editing) return;
    view.attempt = (view.attempt ?? 0) + 1;
    stopEditing(view);
  });
}

/** @returns {object|undefined} the view built into this pane body */
export function paneView(container) {
  return views.get(container);
}

/** Number of entries other than ".." and the sum of their sizes (null counting 0). */
export function footerFigures(entries) {
  let count = 0;
  let bytes = 0;
  for (const entry of entries) {
    if (entry.name === '..') continue;
    count += 1;
    if (typeof entry.size === 'number') bytes += entry.size;
  }
  return { count, bytes };
}

/** The switch of hidden names that ends the context menu of both panes. */
export function hiddenFilesMenuItem() {
  const shown = state.settings.showHiddenFiles;
  return {
    label: t(shown ? 'panels.hideHiddenFiles' : 'panels.showHiddenFiles'),
    icon: shown ? 'eyeClosed' : 'eye',
    action: () => setShowHiddenFiles(!shown),
  };
}

/**
 * The listing as the table shows it: without hidden names unless they are shown. The same array
 * comes back while neither changes, so the table does not sort again.
 */
function shownEntries(view, entries) {
  const showHidden = state.settings.showHiddenFiles;
  if (view.allEntries !== entries || view.hiddenShown !== showHidden) {
    view.allEntries = entries;
    view.hiddenShown = showHidden;
    view.shownEntries = showHidden ? entries : entries.filter((entry) => !isHiddenName(entry.name));
  }
  return view.shownEntries;
}

/**
 * Brings the pane frame up to date.
 * @param {object} view from buildPaneView
 * @param {{path: string, onNavigate: (path: string) => void,
 *   onGoTo?: (typed: string) => Promise<{ok: boolean, error?: string}>, table: object, loading?: boolean}} data
 *   onGoTo: goes to a path typed into the path bar
 */
export function updatePaneView(view, { path, onNavigate, onGoTo, table, loading = false }) {
  view.onGoTo = onGoTo;
  const shownPath = path || '/';
  if (view.path !== shownPath) {
    view.path = shownPath;
    renderBreadcrumbs(view.breadcrumbs, shownPath, (target) => view.onNavigate(target));
    view.breadcrumbs.scrollLeft = view.breadcrumbs.scrollWidth;
  }
  view.onNavigate = onNavigate;

  if (view.loadingShown !== loading) {
    view.loadingShown = loading;
    view.loading.innerHTML = loading
      ? `<span>${escapeHtml(t('panels.loading'))}</span><span class="spinner"></span>`
      : '';
  }

  const entries = shownEntries(view, table.entries ?? []);
  renderFileTable(view.table, { ...table, entries, path: shownPath });

  if (view.footerEntries !== entries || view.footerKey !== loading) {
    view.footerEntries = entries;
    view.footerKey = loading;
    const { count, bytes } = footerFigures(entries);
    view.count.textContent = loading ? t('panels.loading') : t('panels.countItems', { n: count });
    view.size.textContent = bytes > 0 ? `(${formatSize(bytes)})` : '';
  }
}

/**
 * The dragged entries for a drag that starts on `entry`: all selected entries in listing order
 * when it is one of several selected, otherwise the entry alone. Items carry their size.
 * @returns {{path: string, name: string, kind: string, size: number|null}[]}
 */
export function dragItems(entries, selected, entry) {
  let chosen = [entry];
  if (selected.length > 1 && selected.includes(entry.name)) {
    const names = new Set(selected);
    chosen = entries.filter((e) => e.name !== '..' && names.has(e.name));
  }
  return chosen.map(({ path, name, kind, size }) => ({ path, name, kind, size: size ?? null }));
}

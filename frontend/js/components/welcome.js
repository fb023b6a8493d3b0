// The welcome screen, shown while no connection tab is open.
import { state } from '../store.js';
import { escapeHtml } from '../dom.js';
import { t } from '../i18n.js';
import { iconMarkup } from '../icons.js';
import { shortcutLabel } from '../platform.js';
import { connectFromSite, protocolLabel } from '../connectActions.js';
import { openNew, connectOrAsk } from './connectDialog.js';
import { openSettings } from './settingsDialog.js';
import { openSiteManagerNew } from './siteManager.js';
import { renderHistoryRows } from './historyList.js';
import { showLogOf } from '../logActions.js';

const CARD_ROWS = 6;
let lastSig = null;

/** Builds the welcome screen into `container`. */
export function renderWelcome(container) {
  container.innerHTML =
    '<div class="welcome">' +
    '<div class="welcome-hero">' +
    `<div class="welcome-logo">${iconMarkup('folder', 34)}</div>` +
    '<div class="welcome-title">Tamsel</div>' +
    `<div class="welcome-subtitle">${escapeHtml(t('welcome.subtitle'))}</div>` +
    '</div>' +
    '<div class="welcome-actions">' +
    `<button type="button" class="btn btn-accent welcome-cta" data-action="new-connection">${iconMarkup('addCircle', 15)}` +
    `<span>${escapeHtml(t('welcome.newConnection'))}</span><kbd class="kbd kbd-on-accent">${escapeHtml(shortcutLabel('N'))}</kbd></button>` +
    `<button type="button" class="btn btn-ghost" data-action="open-settings">${iconMarkup('settings', 15)}` +
    `<span>${escapeHtml(t('common.settings'))}</span><kbd class="kbd">${escapeHtml(shortcutLabel(','))}</kbd></button>` +
    '</div>' +
    '<div class="welcome-status" data-role="status" role="status" aria-live="polite"></div>' +
    '<div class="welcome-columns">' +
    '<div class="welcome-card" data-role="sites">' +
    `<div class="welcome-card-title">${iconMarkup('star', 12)}<span>${escapeHtml(t('welcome.savedSites'))}</span></div>` +
    '<div data-role="sites-list"></div>' +
    '<div class="welcome-card-foot">' +
    `<button type="button" class="btn btn-ghost welcome-manage" data-action="manage-sites">${escapeHtml(t('siteManager.manageSites'))}</button>` +
    '</div></div>' +
    '<div class="welcome-card" data-role="recent">' +
    `<div class="welcome-card-title">${iconMarkup('history', 12)}<span>${escapeHtml(t('welcome.recentConnections'))}</span></div>` +
    '<div data-role="recent-list"></div>' +
    '</div></div></div>';

  container.addEventListener('click', (event) => {
    const siteRow = event.target.closest('[data-site-id]');
    if (siteRow) {
      const site = state.sites.find((s) => s.id === siteRow.dataset.siteId);
      if (site) connectOrAsk(connectFromSite(site));
      return;
    }
    const action = event.target.closest('[data-action]')?.dataset.action;
    if (action === 'new-connection') openNew();
    else if (action === 'open-settings') openSettings();
    else if (action === 'manage-sites') openSiteManagerNew();
    else if (action === 'show-log' && state.connectFailure) showLogOf(state.connectFailure.connectionId);
  });
  lastSig = null;
  updateWelcome(container);
}

function drawStatus(el) {
  if (state.connectLoading) {
    el.innerHTML = '<span class="spinner"></span>';
  } else if (state.connectError) {
    el.innerHTML = `<span class="text-red welcome-error">${escapeHtml(state.connectError)}</span>` +
      (state.connectFailure?.error === state.connectError
        ? ` <button type="button" class="btn btn-ghost welcome-show-log" data-action="show-log">${escapeHtml(t('log.showLog'))}</button>`
        : '');
  } else {
    el.replaceChildren();
  }
}

function drawSites(el, sites) {
  el.innerHTML = sites.map((site) =>
    `<button type="button" class="recent-row" data-site-id="${escapeHtml(site.id)}">` +
    `<span class="icon icon--important">${iconMarkup('serverSquare', 13)}</span>` +
    `<span class="recent-label">${escapeHtml(site.name)}</span>` +
    `<span class="proto-badge">${escapeHtml(protocolLabel(site.protocol))}</span>` +
    '</button>').join('');
}

/** Redraws the status line and the two cards when what they show has changed. */
export function updateWelcome(container) {
  const sites = state.sites.slice(0, CARD_ROWS);
  const recent = state.history.slice(0, CARD_ROWS);
  const sig = JSON.stringify([state.connectLoading, state.connectError, sites, recent]);
  if (sig === lastSig) return;
  lastSig = sig;

  drawStatus(container.querySelector('[data-role="status"]'));
  container.querySelector('[data-role="sites"]').classList.toggle('is-hidden', sites.length === 0);
  drawSites(container.querySelector('[data-role="sites-list"]'), sites);
  container.querySelector('[data-role="recent"]').classList.toggle('is-hidden', recent.length === 0);
  renderHistoryRows(container.querySelector('[data-role="recent-list"]'), recent);
}

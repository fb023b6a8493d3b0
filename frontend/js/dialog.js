// The modal dialog shell that every dialog uses: an overlay on the document body holding one
// dialog box. It keeps Tab inside the box, asks the dialog to close on a press on the overlay and
// on Escape, puts the focus in on opening and back on closing, and disables the box's busy
// controls while a call is in flight. What a dialog shows and does stays with its component.
import { escapeHtml } from './dom.js';
import { iconMarkup } from './icons.js';
import { t } from './i18n.js';

const FOCUSABLE = 'a[href], button, input, select, textarea, [tabindex]';

// Open dialogs, the last opened last.
const stack = [];
let dialogCount = 0;

/**
 * @typedef {object} DialogHandle
 * @property {HTMLElement} overlay the overlay element on the document body
 * @property {HTMLElement} box the dialog box inside it
 * @property {boolean} isOpen false once closed
 * @property {boolean} busy whether the busy controls are disabled now
 * @property {(on: boolean) => void} setBusy disables (or enables again) the busy controls and
 *   shows (or removes) a spinner in the box's [data-role="spinner"] element
 * @property {() => void} close removes the overlay and gives the focus back; later calls do nothing
 */

/**
 * Opens a modal dialog on the document body.
 * @param {{
 *   className: string,
 *   html: string,
 *   role?: string,
 *   onClose: () => void,
 *   initialFocus?: string | ((box: HTMLElement) => void),
 *   busyControls?: string,
 * }} options
 *   className: the box's classes after "dialog" ("dialog-sm"); html: the box's markup;
 *   role: the overlay's data-role; onClose: asked to close the dialog (a press on the overlay
 *   outside the box, Escape inside it), it may refuse; initialFocus: a selector of the element
 *   to focus once the dialog is shown (the box when absent or not found), or a function that
 *   focuses by itself; busyControls: a selector of the controls that setBusy disables
 * @returns {DialogHandle}
 */
export function openDialog({ className, html, role, onClose, initialFocus, busyControls }) {
  const overlay = document.createElement('div');
  overlay.className = 'overlay';
  if (role) overlay.dataset.role = role;
  const box = document.createElement('div');
  box.className = `dialog ${className}`;
  box.setAttribute('role', 'dialog');
  box.setAttribute('aria-modal', 'true');
  // Focusable itself, so that a dialog without fields still holds the focus.
  box.tabIndex = -1;
  box.innerHTML = html;
  // The title names the dialog for screen readers.
  const title = box.querySelector('.dialog-title');
  if (title) {
    dialogCount += 1;
    title.id ||= `dialog-title-${dialogCount}`;
    box.setAttribute('aria-labelledby', title.id);
  }
  overlay.append(box);

  const handle = {
    overlay,
    box,
    isOpen: true,
    busy: false,
    onClose,
    returnTo: document.activeElement,
    setBusy(on) {
      handle.busy = Boolean(on);
      if (busyControls) {
        for (const control of box.querySelectorAll(busyControls)) control.disabled = handle.busy;
      }
      const spinner = box.querySelector('[data-role="spinner"]');
      if (spinner && handle.busy !== Boolean(spinner.firstChild)) {
        spinner.innerHTML = handle.busy ? '<span class="spinner"></span>' : '';
      }
    },
    close() {
      if (!handle.isOpen) return;
      handle.isOpen = false;
      const index = stack.indexOf(handle);
      if (index !== -1) stack.splice(index, 1);
      const hadFocus = overlay.contains(document.activeElement);
      overlay.remove();
      const back = handle.returnTo;
      const focusLost = hadFocus || document.activeElement === null || document.activeElement === document.body;
      if (focusLost && back instanceof HTMLElement && back !== document.body && back.isConnected) back.focus();
    },
  };

  overlay.addEventListener('mousedown', (event) => {
    if (event.target === overlay) onClose();
  });
  // Presses inside the box are the box's own business, never the overlay's.
  box.addEventListener('mousedown', (event) => event.stopPropagation());

  stack.push(handle);
  document.body.append(overlay);
  const focusIn = (tries) => {
    if (!handle.isOpen || box.contains(document.activeElement)) return;
    // Laid out first: WebKit ignores focus() on an element it has not styled yet, which a busy
    // page may not have done by now.
    void box.offsetWidth;
    if (typeof initialFocus === 'function') {
      initialFocus(box);
    } else {
      const target = initialFocus ? box.querySelector(initialFocus) : null;
      (target ?? box).focus();
    }
    if (tries > 1 && !box.contains(document.activeElement) && typeof requestAnimationFrame === 'function') {
      requestAnimationFrame(() => focusIn(tries - 1));
    }
  };
  setTimeout(() => focusIn(3), 0);
  return handle;
}

/**
 * The header row of a dialog: icon, title and, unless left out, the close button.
 * @param {{icon: string, title?: string, titleRole?: string, iconSize?: number, iconClass?: string,
 *   closable?: boolean}} options title is plain text (escaped here); titleRole marks a title
 *   that the dialog fills in later
 * @returns {string} markup
 */
export function dialogHeader({ icon, title = '', titleRole, iconSize = 16, iconClass = 'icon icon--important', closable = true }) {
  return '<div class="dialog-header">' +
    `<span class="${iconClass}">${iconMarkup(icon, iconSize)}</span>` +
    `<div class="dialog-title"${titleRole ? ` data-role="${titleRole}"` : ''}>${escapeHtml(title)}</div>` +
    (closable ? `<button type="button" class="dialog-close" data-action="close" title="${escapeHtml(t('common.close'))}" ` +
      `aria-label="${escapeHtml(t('common.close'))}">${iconMarkup('close', 16)}</button>` : '') +
    '</div>';
}

function isHidden(element) {
  if (element.closest('[hidden], .is-hidden, .hidden')) return true;
  return typeof element.checkVisibility === 'function' && !element.checkVisibility();
}

/**
 * The elements of a box that Tab reaches, in document order.
 * @param {HTMLElement} box
 * @returns {HTMLElement[]}
 */
export function tabStops(box) {
  return [...box.querySelectorAll(FOCUSABLE)].filter((el) => el.tabIndex >= 0 && !el.disabled && !isHidden(el));
}

// Tab and Shift+Tab wrap around inside the top dialog. A focus that is on no stop (lost when its
// element was redrawn or disabled, or on the box itself) goes to the first or the last stop.
function trapTab(top, event) {
  const stops = tabStops(top.box);
  if (stops.length === 0) {
    event.preventDefault();
    top.box.focus();
    return;
  }
  const at = stops.indexOf(document.activeElement);
  if (event.shiftKey ? at <= 0 : at === -1 || at === stops.length - 1) {
    event.preventDefault();
    stops[event.shiftKey ? stops.length - 1 : 0].focus();
  }
}

// Escape inside a dialog asks that dialog to close. When it did, the key ends here; when it
// refused (a connection attempt is running), the key goes on to the page's own Escape handling,
// which may close another overlay.
function escapeFrom(event) {
  const target = event.target instanceof Node ? event.target : null;
  const owner = target && [...stack].reverse().find((handle) => handle.overlay.contains(target));
  if (!owner) return;
  owner.onClose();
  if (!owner.isOpen) event.stopPropagation();
}

function onKeyDown(event) {
  if (stack.length === 0 || event.isComposing) return;
  if (event.key === 'Tab') trapTab(stack[stack.length - 1], event);
  else if (event.key === 'Escape') escapeFrom(event);
}

if (typeof document !== 'undefined') document.addEventListener('keydown', onKeyDown);

// The context menu widget: one menu at a time, hung off the document body.
import { iconMarkup } from './icons.js';

const EDGE = 8;
let current = null;

/** Closes the open context menu, if any. */
export function closeContextMenu() {
  if (!current) return;
  const { menu, onPointerDown, onKeyDown, returnTo } = current;
  current = null;
  window.removeEventListener('mousedown', onPointerDown, true);
  window.removeEventListener('keydown', onKeyDown, true);
  const hadFocus = menu.contains(document.activeElement);
  menu.remove();
  // The keyboard goes back where the menu was opened from.
  if (hadFocus && returnTo instanceof HTMLElement && returnTo.isConnected) returnTo.focus();
}

/**
 * Shows a context menu at the pointer, kept 8 px inside the window.
 * @param {number} x
 * @param {number} y
 * @param {Array<'sep'|{label: string, icon?: string, danger?: boolean, action: () => void}>} items
 */
export function showContextMenu(x, y, items) {
  closeContextMenu();

  const menu = document.createElement('div');
  menu.className = 'context-menu';
  menu.setAttribute('role', 'menu');
  for (const item of items) {
    if (item === 'sep') {
      const sep = document.createElement('div');
      sep.className = 'context-menu-sep';
      sep.setAttribute('role', 'separator');
      menu.append(sep);
      continue;
    }
    const button = document.createElement('button');
    button.type = 'button';
    button.className = item.danger ? 'context-menu-item danger' : 'context-menu-item';
    button.setAttribute('role', 'menuitem');
    if (item.icon) button.insertAdjacentHTML('beforeend', iconMarkup(item.icon, 14));
    const label = document.createElement('span');
    label.textContent = item.label;
    button.append(label);
    button.addEventListener('click', () => {
      closeContextMenu();
      item.action?.();
    });
    menu.append(button);
  }

  document.body.append(menu);
  const left = Math.min(x, window.innerWidth - menu.offsetWidth - EDGE);
  const top = Math.min(y, window.innerHeight - menu.offsetHeight - EDGE);
  menu.style.left = `${Math.max(0, left)}px`;
  menu.style.top = `${Math.max(0, top)}px`;

  const onPointerDown = (event) => {
    if (!menu.contains(event.target)) closeContextMenu();
  };
  // Escape closes only the menu, not the dialog it may sit on; the arrows, Home and End move
  // between the items, Tab leaves the menu.
  const onKeyDown = (event) => {
    if (event.key === 'Escape') {
      event.stopPropagation();
      closeContextMenu();
      return;
    }
    if (event.key === 'Tab') {
      closeContextMenu();
      return;
    }
    const buttons = [...menu.querySelectorAll('.context-menu-item')];
    const at = buttons.indexOf(document.activeElement);
    const next = { ArrowDown: at + 1, ArrowUp: at - 1, Home: 0, End: buttons.length - 1 }[event.key];
    if (next === undefined || buttons.length === 0) return;
    event.preventDefault();
    event.stopPropagation();
    buttons[(next + buttons.length) % buttons.length].focus();
  };
  current = { menu, onPointerDown, onKeyDown, returnTo: document.activeElement };
  // At once: the press or key that opened the menu is over by now (a menu opens on its
  // contextmenu event), and a busy page runs input before a deferred start, so Escape would
  // reach the dialog the menu was opened from instead.
  window.addEventListener('mousedown', onPointerDown, true);
  window.addEventListener('keydown', onKeyDown, true);
  menu.querySelector('.context-menu-item')?.focus();
}

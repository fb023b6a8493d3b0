import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createPage, fakeBridge, settle } from './harness.js';

async function menuPage({ width = 160, height = 90 } = {}) {
  const page = createPage({ bridge: fakeBridge() });
  const { window } = page;
  // jsdom does no layout: give the menu a size and the window a known extent.
  Object.defineProperty(window.HTMLElement.prototype, 'offsetWidth', { configurable: true, get() { return this.classList.contains('context-menu') ? width : 0; } });
  Object.defineProperty(window.HTMLElement.prototype, 'offsetHeight', { configurable: true, get() { return this.classList.contains('context-menu') ? height : 0; } });
  window.innerWidth = 800;
  window.innerHeight = 600;
  return { page, menu: await page.load('contextMenu.js') };
}

const menus = (page) => page.document.querySelectorAll('.context-menu');

test('items become buttons with icon and literal label; separators become lines', async () => {
  const { page, menu } = await menuPage();
  const ran = [];
  menu.showContextMenu(10, 20, [
    { label: 'Open <b>', icon: 'folder', action: () => ran.push('open') },
    'sep',
    { label: 'Delete', icon: 'trash', danger: true, action: () => ran.push('delete') },
    { label: 'No icon', action: () => ran.push('plain') },
  ]);
  const [el] = menus(page);
  assert.deepEqual([...el.children].map((c) => c.className),
    ['context-menu-item', 'context-menu-sep', 'context-menu-item danger', 'context-menu-item']);
  const first = el.children[0];
  assert.equal(first.textContent, 'Open <b>');
  assert.equal(first.querySelector('svg.icon').getAttribute('width'), '14');
  assert.equal(el.children[3].querySelector('svg'), null);
  assert.equal(el.style.left, '10px');
  assert.equal(el.style.top, '20px');

  el.children[2].click();
  assert.deepEqual(ran, ['delete']);
  assert.equal(menus(page).length, 0, 'closed before the action ran');
});

test('the menu stays 8 px inside the window', async () => {
  const { page, menu } = await menuPage({ width: 200, height: 120 });
  menu.showContextMenu(790, 590, [{ label: 'x', action() {} }]);
  const [el] = menus(page);
  assert.equal(el.style.left, `${800 - 200 - 8}px`);
  assert.equal(el.style.top, `${600 - 120 - 8}px`);
});

test('one menu at a time; a press outside or Escape closes it at once, a press inside does not', async () => {
  const { page, menu } = await menuPage();
  const { window, document } = page;
  const items = [{ label: 'a', action() {} }];
  menu.showContextMenu(0, 0, items);
  menu.showContextMenu(5, 5, items);
  assert.equal(menus(page).length, 1);

  // No turn passes in between: a busy page runs input before timers.
  menus(page)[0].firstElementChild.dispatchEvent(new window.MouseEvent('mousedown', { bubbles: true }));
  assert.equal(menus(page).length, 1);
  document.body.dispatchEvent(new window.MouseEvent('mousedown', { bubbles: true }));
  assert.equal(menus(page).length, 0);

  menu.showContextMenu(0, 0, items);
  let reachedWindow = false;
  const onKey = () => { reachedWindow = true; };
  window.addEventListener('keydown', onKey);
  document.body.dispatchEvent(new window.KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
  assert.equal(menus(page).length, 0);
  assert.equal(reachedWindow, false, 'Escape closes the menu only, not the dialog below it');
  document.body.dispatchEvent(new window.KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
  assert.equal(reachedWindow, true, 'with no menu open Escape reaches the page again');
  window.removeEventListener('keydown', onKey);
  await settle(1);
  document.body.dispatchEvent(new window.MouseEvent('mousedown', { bubbles: true }));
  assert.equal(menus(page).length, 0, 'a closed menu leaves no listener behind');
});

test('the keyboard moves through the items from the first one; Escape gives the focus back', async () => {
  const { page, menu } = await menuPage();
  const { document, window } = page;
  const opener = document.createElement('button');
  document.body.append(opener);
  opener.focus();
  menu.showContextMenu(10, 20, [{ label: 'One', action: () => {} }, 'sep', { label: 'Two', action: () => {} }, { label: 'Three', action: () => {} }]);
  await settle();
  const focused = () => document.activeElement?.textContent;
  const press = (key) => window.dispatchEvent(new window.KeyboardEvent('keydown', { key, bubbles: true, cancelable: true }));
  assert.equal(focused(), 'One');
  for (const [key, want] of [['ArrowDown', 'Two'], ['ArrowDown', 'Three'], ['ArrowDown', 'One'], ['ArrowUp', 'Three'], ['Home', 'One'], ['End', 'Three']]) {
    press(key);
    assert.equal(focused(), want, key);
  }
  press('Escape');
  assert.equal(menus(page).length, 0);
  assert.equal(document.activeElement, opener);
});

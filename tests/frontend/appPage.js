// Boots the whole interface (main.js and every module that exists) in a fresh jsdom page over a
// scripted bridge, with helpers to act on it as a user would.
import { createPage, fakeBridge, settle } from './harness.js';

/** Answers for boot and the commands the chrome calls when a test does not care about them. */
export const QUIET = {
  list_history: () => [],
  list_tasks: () => [],
  list_sites: () => [],
  list_bookmarks: () => [],
  platform_info: () => ({ os: 'linux', desktop: null, session: null, secretStore: 'keyring' }),
  get_pref: () => null,
  set_pref: () => null,
  set_max_concurrent: () => null,
  local_home_dir: () => '/home/u',
  local_list: () => [],
  app_data_dir: () => '/home/u/.local/share/tamsel',
};

/**
 * @param {{handlers?: object, modules?: Record<string, string>, userAgent?: string}} [options]
 *   handlers are added to QUIET (and override it)
 */
export async function bootApp({ handlers = {}, modules = {}, userAgent } = {}) {
  const bridge = fakeBridge({ ...QUIET, ...handlers });
  const page = createPage({ bridge, modules, userAgent });
  await page.load('main.js');
  const store = await page.load('store.js');
  await settle();
  const { document, window } = page;
  const $ = (selector) => document.querySelector(selector);
  const $$ = (selector) => [...document.querySelectorAll(selector)];
  return {
    page,
    bridge,
    store,
    state: store.state,
    document,
    window,
    $,
    $$,
    /** The arguments of every call of one command, in order. */
    sent: (cmd) => bridge.calls.filter(([name]) => name === cmd).map(([, args]) => JSON.parse(JSON.stringify(args))),
    click(target) {
      const el = typeof target === 'string' ? $(target) : target;
      if (!el) throw new Error(`nothing to click: ${target}`);
      el.dispatchEvent(new window.MouseEvent('mousedown', { bubbles: true }));
      el.dispatchEvent(new window.MouseEvent('click', { bubbles: true }));
    },
    type(target, value) {
      const el = typeof target === 'string' ? $(target) : target;
      el.value = value;
      el.dispatchEvent(new window.Event('input', { bubbles: true }));
    },
    key(target, key, init = {}) {
      const el = typeof target === 'string' ? $(target) : target;
      el.dispatchEvent(new window.KeyboardEvent('keydown', { key, bubbles: true, cancelable: true, ...init }));
    },
    rightClick(target, x = 10, y = 10) {
      const el = typeof target === 'string' ? $(target) : target;
      const event = new window.MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: x, clientY: y });
      el.dispatchEvent(event);
      return event.defaultPrevented;
    },
    settle,
  };
}

/** A promise with its resolve and reject, for commands that a test answers later. */
export function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => { resolve = res; reject = rej; });
  return { promise, resolve, reject };
}

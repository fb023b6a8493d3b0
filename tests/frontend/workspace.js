// A jsdom page holding the workspace modules (panes, tabs, queue, dialogs, shortcuts) over a
// scripted bridge, with the DOM events a user's mouse and keyboard would send. Modules load one
// after the other, without main's boot, so each test sets up exactly the state it needs.
import { createPage, fakeBridge, settle, plain } from './harness.js';

export { settle, plain };

/** A FileEntry as the host sends it. */
export function entry(name, kind = 'file', { dir = '/home/u', size = kind === 'dir' ? null : 100, modified = 1700000000 } = {}) {
  return { name, path: `${dir.replace(/\/+$/, '')}/${name}`, kind, size, modified, permissions: null };
}

/** Answers for transfers: enqueues get growing ids ("task-1", ...), listings are empty. */
export function transferHandlers(extra = {}) {
  let next = 0;
  return {
    enqueue_transfer: () => `task-${++next}`,
    local_list: () => [],
    remote_list: () => [],
    ...extra,
  };
}

/** A connected tab object as the connect flow makes it. */
export function tab(id, { host = 'example.org', path = '/', entries = [], status = 'connected' } = {}) {
  return {
    id, label: `u@${host}`, params: { id, host, port: 22, username: 'u', protocol: 'sftp' }, status,
    remotePath: path, remoteEntries: entries, remoteSelected: [], remoteSelectAnchor: null, loading: false,
    sort: { col: 'name', dir: 'asc' },
  };
}

const MODULES = ['store.js', 'ipc.js', 'dnd.js', 'paths.js', 'layoutActions.js', 'navActions.js', 'bookmarkActions.js',
  'transferActions.js', 'dropActions.js', 'fsActions.js', 'components/fileTable.js',
  'components/breadcrumbs.js', 'components/paneLayout.js', 'components/tabs.js', 'components/localPane.js',
  'components/remotePane.js', 'components/queuePanel.js', 'components/opDialogs.js', 'shortcuts.js'];

/**
 * @param {{handlers?: object, userAgent?: string}} [options] handlers: command -> answer function
 */
export async function workspace({ handlers = {}, userAgent } = {}) {
  const bridge = fakeBridge(handlers);
  const page = createPage({ bridge, userAgent });
  const mods = {};
  for (const rel of MODULES) {
    mods[rel.replace(/^components\//, '').replace(/\.js$/, '')] = await page.load(rel);
  }
  const { window, document } = page;
  const { state, notify } = mods.store;

  // The main screen's role elements, rendered on every notify() as main does.
  const tabbar = document.createElement('div');
  const panes = document.createElement('div');
  const queue = document.createElement('div');
  document.getElementById('screen-root').append(tabbar, panes, queue);
  let mounted = false;
  let renders = 0;
  mods.store.subscribe(() => {
    if (!mounted) return;
    renders += 1;
    mods.tabs.renderTabBar(tabbar);
    mods.paneLayout.updatePanes(panes);
    mods.queuePanel.updateQueuePanelIfNeeded(queue);
    mods.opDialogs.renderOpDialogs();
  });

  const $ = (selector, root = document) => root.querySelector(selector);
  const $$ = (selector, root = document) => [...root.querySelectorAll(selector)];

  function mouse(el, type, init = {}) {
    const event = new window.MouseEvent(type, { bubbles: true, cancelable: true, ...init });
    el.dispatchEvent(event);
    return event;
  }

  /** A DataTransfer stand-in (jsdom has none); `data` maps types to values. */
  function dataTransfer(data = {}) {
    const store = new Map(Object.entries(data));
    return {
      get types() { return [...store.keys()]; },
      getData: (type) => store.get(type) ?? '',
      setData: (type, value) => store.set(type, String(value)),
      dropEffect: 'none',
      effectAllowed: 'all',
    };
  }

  function drag(el, type, transfer, init = {}) {
    const event = new window.Event(type, { bubbles: true, cancelable: true });
    Object.defineProperty(event, 'dataTransfer', { value: transfer });
    for (const [key, value] of Object.entries(init)) Object.defineProperty(event, key, { value });
    el.dispatchEvent(event);
    return event;
  }

  return {
    page, window, document, bridge, state, notify, mods, $, $$, tabbar, panes, queue,
    /** Builds the main screen parts once, as main does when the workspace appears. */
    mount() {
      mounted = true;
      mods.tabs.renderTabBar(tabbar);
      mods.paneLayout.renderPanes(panes);
      mods.queuePanel.renderQueuePanel(queue);
      mods.opDialogs.renderOpDialogs();
    },
    renders: () => renders,
    sent: (cmd) => bridge.calls.filter(([name]) => name === cmd).map(([, args]) => plain(args)),
    click: (el, init) => mouse(el, 'click', init),
    dblclick: (el) => mouse(el, 'dblclick'),
    mousedown: (el, init) => mouse(el, 'mousedown', init),
    contextmenu: (el, init) => mouse(el, 'contextmenu', { clientX: 10, clientY: 10, ...init }),
    key(key, init = {}, target = document.body) {
      const event = new window.KeyboardEvent('keydown', { key, bubbles: true, cancelable: true, ...init });
      target.dispatchEvent(event);
      return event;
    },
    dataTransfer,
    drag,
    /** The names shown by the rows of a pane's table, top to bottom. */
    rowNames(root = document) {
      return $$('.file-row', root)
        .sort((a, b) => Number(a.dataset.index) - Number(b.dataset.index))
        .map((row) => row.querySelector('.file-row-name-text').textContent);
    },
    /** The row element showing a name. */
    row(name, root = document) {
      return $$('.file-row', root).find((row) => row.querySelector('.file-row-name-text').textContent === name);
    },
  };
}

// Loads the interface's modules into a fresh jsdom page: every call gets its own document and its
// own module graph (node's vm modules), so boot and module state start clean each time.
// Modules that a test provides stand in for real ones, and a module given as null is missing;
// a missing module fails like a 404.
import { readFileSync, existsSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import vm from 'node:vm';
import { JSDOM, VirtualConsole, ResourceLoader } from 'jsdom';
import { servedFile } from './generated.js';

export const FRONTEND = resolve(dirname(fileURLToPath(import.meta.url)), '../../frontend');
const JS = join(FRONTEND, 'js');
const BODY = '<!DOCTYPE html><html lang="en"><head></head><body><div id="app"><div id="screen-root"></div></div></body></html>';

export const UA = {
  linux: 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)',
  windows: 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko)',
  mac: 'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko)',
};

/**
 * A stand-in for the webview bridge: commands answer from `handlers` (a function's return value
 * resolves, a throw rejects with the thrown value); unknown commands reject like the host does.
 */
export function fakeBridge(handlers = {}) {
  const listeners = new Map();
  return {
    calls: [],
    invoke(cmd, args) {
      this.calls.push([cmd, args]);
      const handler = handlers[cmd];
      if (!handler) return Promise.reject(`Command ${cmd} not found`);
      try {
        return Promise.resolve(handler(args));
      } catch (err) {
        return Promise.reject(err);
      }
    },
    listen(event, fn) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(fn);
      return () => listeners.get(event).delete(fn);
    },
    emit(event, payload) {
      for (const fn of listeners.get(event) ?? []) fn(payload);
    },
    listenerCount(event) {
      return listeners.get(event)?.size ?? 0;
    },
  };
}

/**
 * @param {{bridge?: object, modules?: Record<string, string>, userAgent?: string, url?: string}} options
 *   modules: module sources keyed by their path under frontend/js ("components/welcome.js"), each
 *   standing in for the real file; null makes that module missing
 */
export function createPage({ bridge, modules = {}, userAgent = UA.linux, url = 'http://127.0.0.1:9/?token=t' } = {}) {
  const errors = [];
  const virtualConsole = new VirtualConsole();
  virtualConsole.on('error', (...args) => errors.push(args.map(String).join(' ')));
  virtualConsole.on('jsdomError', (err) => errors.push(String(err)));
  const resources = new ResourceLoader({ userAgent });
  const dom = new JSDOM(BODY, { runScripts: 'outside-only', pretendToBeVisual: true, url, resources, virtualConsole });
  const window = dom.window;
  if (bridge) window.tamselBridge = bridge;
  const context = dom.getInternalVMContext();
  const cache = new Map();
  const virtual = new Map(Object.entries(modules).map(([rel, src]) => [join(JS, rel), src]));

  function getModule(file) {
    let mod = cache.get(file);
    if (mod) return mod;
    let source = virtual.get(file);
    if (source === undefined || source === null) {
      const served = servedFile(file);
      if (source === null || !existsSync(served)) {
        throw Object.assign(new Error(`Cannot find module '${file}'`), { code: 'ERR_MODULE_NOT_FOUND' });
      }
      source = readFileSync(served, 'utf8');
    }
    mod = new vm.SourceTextModule(source, {
      context,
      identifier: pathToFileURL(file).href,
      importModuleDynamically: async (specifier, referrer) => {
        const target = getModule(resolveFrom(referrer.identifier, specifier));
        await ready(target);
        return target;
      },
    });
    cache.set(file, mod);
    return mod;
  }

  const resolveFrom = (referrerUrl, specifier) => fileURLToPath(new URL(specifier, referrerUrl));
  const linker = (specifier, referrer) => getModule(resolveFrom(referrer.identifier, specifier));

  // One link at a time: two concurrent dynamic imports that share a dependency would otherwise
  // link it twice, which vm refuses ("request for ... is not in cache").
  let linking = Promise.resolve();
  async function ready(mod) {
    const linked = linking.then(() => (mod.status === 'unlinked' ? mod.link(linker) : undefined));
    linking = linked.catch(() => {});
    await linked;
    if (mod.status === 'linked') await mod.evaluate();
    if (mod.status === 'errored') throw mod.error;
  }

  return {
    window,
    document: window.document,
    errors,
    /** Loads (and runs) a module under frontend/js and returns its namespace. */
    async load(rel) {
      const mod = getModule(join(JS, rel));
      await ready(mod);
      return mod.namespace;
    },
    close: () => window.close(),
  };
}

/** Lets pending promise callbacks and zero-delay timers run. */
export async function settle(rounds = 5) {
  for (let i = 0; i < rounds; i++) await new Promise((r) => setTimeout(r, 0));
}

/** A value from the page's realm as plain node data, so deepStrictEqual compares content only. */
export const plain = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));

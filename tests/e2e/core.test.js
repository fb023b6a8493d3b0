import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { tmpdir } from 'node:os';
import { openApp, ipcCall, untilBootEnded, untilAnimationsEnd } from './harness.js';
import { startSuite, stopSuite } from './servers.js';
import { showSpecimen, showSpecimenDialog } from './specimen.js';

const THEMES = {
  ember: { base: '#0b0d11', text: '#eceef2', accent: '#d9804f', onAccent: '#221208', sel: 17 },
  frost: { base: '#f4f6fa', text: '#1a1d23', accent: '#2563b0', onAccent: '#ffffff', sel: 14 },
  midnight: { base: '#0d0e17', text: '#e8eaf2', accent: '#8b7cf7', onAccent: '#110e24', sel: 17 },
  forest: { base: '#0b120e', text: '#e2efe5', accent: '#5bba70', onAccent: '#0c1e10', sel: 17 },
  dawn: { base: '#faf6f3', text: '#2c2420', accent: '#a04833', onAccent: '#ffffff', sel: 14 },
  ash: { base: '#0a0a0c', text: '#f0f2f5', accent: '#c0c4cc', onAccent: '#0a0a0c', sel: 20 },
};
const rgb = (hex) => {
  const n = parseInt(hex.slice(1), 16);
  return `rgb(${n >> 16}, ${(n >> 8) & 255}, ${n & 255})`;
};

let host;
let browser;
before(async () => ({ host, browser } = await startSuite()));
after(() => stopSuite({ host, browser }));

async function booted() {
  const app = await openApp(browser, host);
  await untilBootEnded(app.page);
  await app.page.waitForFunction(() => document.documentElement.dataset.platform === 'linux');
  return app;
}

test('the page boots with no console error, no failed request and no CSP violation', async () => {
  const app = await booted();
  // Nothing to wait for: a late error or request gets a moment to show.
  await app.page.waitForTimeout(200);
  assert.deepEqual(app.problems, []);
  assert.deepEqual(await app.csp(), []);
  const shape = await app.page.evaluate(() => ({
    title: document.title,
    lang: document.documentElement.lang,
    sheets: [...document.styleSheets].map((s) => new URL(s.href).pathname),
    screens: document.querySelectorAll('#screen-root > .screen').length,
    welcome: !document.querySelector('.app-shell'),
  }));
  assert.deepEqual(shape, { title: 'Tamsel', lang: 'en', sheets: ['/css/theme.css', '/css/components.css', '/css/layout.css'], screens: 1, welcome: true });
  await app.page.close();
});

test('a command goes to the host and its answer, or its error value, comes back', async () => {
  const app = await booted();
  const { page } = app;
  assert.deepEqual(await ipcCall(page, 'localHomeDir'), { ok: host.home });
  assert.deepEqual(await ipcCall(page, 'localList', join(host.home, 'missing')),
    { error: { internal: 'No such file or directory (os error 2)' } });
  assert.deepEqual(await ipcCall(page, 'setPref', 'e2e_probe', 'round trip'), { ok: null });
  assert.deepEqual(await ipcCall(page, 'getPref', 'e2e_probe'), { ok: 'round trip' });
  const remote = await ipcCall(page, 'remoteList', 'no-such-connection', '/');
  if (typeof remote.error === 'string') assert.equal(remote.error, 'Command remote_list not found');
  else assert.deepEqual(remote, { error: { notFound: 'connection not found' } });
  const unknown = await page.evaluate(async () => {
    const { invoke } = await import('/js/ipc/transport.js');
    return invoke('no_such_command', {}).catch((e) => e);
  });
  assert.equal(unknown, 'Command no_such_command not found');
  const info = await ipcCall(page, 'platformInfo');
  assert.equal(info.ok.os, 'linux');
  assert.deepEqual(app.problems, []);
  await page.close();
});

test('a host event reaches the page and updates the task it names', async (t) => {
  const app = await booted();
  const { page } = app;
  const outcome = await page.evaluate(async () => {
    const ipc = await import('/js/ipc.js');
    const { state } = await import('/js/store.js');
    let id;
    try {
      id = await ipc.enqueueTransfer('upload', 'no-such-connection', '/nonexistent/a.txt', '/a.txt', 'a.txt', 3);
    } catch (error) {
      return { unavailable: error };
    }
    // Shown at once, as the panes do when they enqueue.
    state.queueTasks.push({ id, kind: 'upload', connectionId: 'no-such-connection', localPath: '/nonexistent/a.txt',
      remotePath: '/a.txt', fileName: 'a.txt', totalBytes: 3, transferredBytes: 0, state: 'queued', speed: null, etaSecs: null });
    return { id };
  });
  if (outcome.unavailable) {
    t.skip(`the host has no transfer queue yet (${JSON.stringify(outcome.unavailable)})`);
    await page.close();
    return;
  }
  const finalState = await page.evaluate(async (id) => {
    const { state } = await import('/js/store.js');
    const deadline = Date.now() + 5000;
    while (Date.now() < deadline) {
      const task = state.queueTasks.find((x) => x.id === id);
      if (!task) return 'removed';
      if (typeof task.state === 'object' || task.state === 'completed') return task.state;
      await new Promise((r) => setTimeout(r, 50));
    }
    return state.queueTasks.find((x) => x.id === id)?.state;
  }, outcome.id);
  assert.equal(typeof finalState, 'object', `the worker's state events arrived: ${JSON.stringify(finalState)}`);
  assert.ok('failed' in finalState);
  await page.close();
});

test('each data-theme value gives the page that theme\'s colours', async () => {
  const app = await booted();
  const { page } = app;
  const read = () => page.evaluate(() => {
    const probe = document.createElement('button');
    probe.className = 'btn btn-accent';
    const row = document.createElement('div');
    row.className = 'file-row selected';
    document.body.append(probe, row);
    const body = getComputedStyle(document.body);
    const out = {
      base: body.backgroundColor,
      text: body.color,
      accent: getComputedStyle(probe).backgroundColor,
      onAccent: getComputedStyle(probe).color,
      selected: getComputedStyle(row).backgroundColor,
      scheme: getComputedStyle(document.documentElement).colorScheme,
    };
    probe.remove();
    row.remove();
    return out;
  });
  // Colours change with a short transition (and boot may still be in one): read once two reads agree.
  const settled = async () => {
    let last = await read();
    for (let i = 0; i < 50; i += 1) {
      await new Promise((r) => setTimeout(r, 60));
      const now = await read();
      if (JSON.stringify(now) === JSON.stringify(last)) return now;
      last = now;
    }
    return last;
  };
  const mixed = (hex, pct) => page.evaluate(([h, p]) => {
    const el = document.createElement('div');
    el.style.backgroundColor = `color-mix(in srgb, ${h} ${p}%, transparent)`;
    document.body.append(el);
    const value = getComputedStyle(el).backgroundColor;
    el.remove();
    return value;
  }, [hex, pct]);

  // The page follows the browser's colour scheme until a theme is picked; the style sheets alone are
  // looked at here.
  await page.evaluate(() => {
    document.documentElement.removeAttribute('data-theme');
    document.documentElement.style.colorScheme = '';
  });
  assert.deepEqual(await settled(), { base: rgb(THEMES.ember.base), text: rgb(THEMES.ember.text),
    accent: rgb(THEMES.ember.accent), onAccent: rgb(THEMES.ember.onAccent), selected: await mixed(THEMES.ember.accent, 17), scheme: 'dark' },
  'no data-theme looks like Ember');
  for (const [name, colours] of Object.entries(THEMES)) {
    await page.evaluate((id) => document.documentElement.setAttribute('data-theme', id), name);
    assert.deepEqual(await settled(), {
      base: rgb(colours.base), text: rgb(colours.text), accent: rgb(colours.accent), onAccent: rgb(colours.onAccent),
      selected: await mixed(colours.accent, colours.sel),
      scheme: name === 'frost' || name === 'dawn' ? 'light' : 'dark',
    }, name);
  }
  assert.deepEqual(await app.csp(), []);
  await page.close();
});

test('a language switch rebuilds the screen in the new language and keeps overlays', async () => {
  const app = await booted();
  const result = await app.page.evaluate(async () => {
    const { state, notify } = await import('/js/store.js');
    const { setLocale, t } = await import('/js/i18n.js');
    const before = document.querySelector('#screen-root > .screen');
    const overlay = document.createElement('div');
    overlay.className = 'overlay';
    document.body.append(overlay);
    setLocale('de');
    state.settings.language = 'de';
    notify();
    const after = document.querySelector('#screen-root > .screen');
    return {
      rebuilt: before !== after && !before.isConnected && after.isConnected,
      screens: document.querySelectorAll('#screen-root > .screen').length,
      overlayKept: overlay.isConnected,
      text: t('common.delete'),
    };
  });
  assert.deepEqual(result, { rebuilt: true, screens: 1, overlayKept: true, text: 'Löschen' });
  assert.deepEqual(app.problems, []);
  await app.page.close();
});

test('screenshots in Ember and Frost', async () => {
  const dir = process.env.TAMSEL_SCREENSHOTS ?? join(tmpdir(), 'tamsel-screenshots');
  mkdirSync(dir, { recursive: true });
  const app = await booted();
  await showSpecimen(app.page);
  for (const [shot, prepare] of [['workspace', async () => {}], ['dialog', () => showSpecimenDialog(app.page)]]) {
    await prepare();
    for (const theme of ['ember', 'frost']) {
      await app.page.evaluate((id) => document.documentElement.setAttribute('data-theme', id), theme);
      await untilAnimationsEnd(app.page);
      const file = join(dir, `${shot}-${theme}.png`);
      await app.page.screenshot({ path: file });
      console.log(`screenshot: ${file}`);
    }
  }
  assert.deepEqual(await app.csp(), []);
  assert.deepEqual(app.problems, []);
  await app.page.close();
});

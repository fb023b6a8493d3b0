// Every screen of the interface against a real --serve host and sshd in Chromium: axe-core finds
// no serious or critical violation, the German interface shows no English text, and screenshots
// at the window's least size and a common one, in a dark and a light theme.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { tmpdir } from 'node:os';
import { ipcCall, ROOT, untilLayoutSettled } from './harness.js';
import { startSuite, stopSuite } from './servers.js';
import { booted, connectSftp, tree, openWorkspace } from './chrome.js';
import en from '../../frontend/js/i18n/en.js';
import de from '../../frontend/js/i18n/de.js';

let host;
let browser;
let sshd;
before(async () => ({ host, browser, sshd } = await startSuite({ sshd: true })));
after(() => stopSuite({ host, browser, sshd }));

const workspace = (size) => openWorkspace({ browser, host, sshd }, 'ansicht', size);

// ---- Every screen, for axe-core and for the German walk ----

const AXE = readFileSync(join(ROOT, 'node_modules/axe-core/axe.min.js'), 'utf8');

async function seriousViolations(page) {
  // Evaluated by the test driver, which the page's script policy does not govern; the page
  // itself never loads axe.
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.evaluate(AXE);
  return page.evaluate(async () => {
    // Colours are read once menus and dialogs have faded in; a spinner turns for ever.
    await Promise.all(document.getAnimations()
      .filter((animation) => animation.effect?.getTiming().iterations !== Infinity)
      .map((animation) => animation.finished.catch(() => {})));
    const result = await window.axe.run(document, { resultTypes: ['violations'] });
    return result.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical')
      .map((v) => `${v.id}: ${v.nodes.slice(0, 3).map((n) => n.target.join(' ')).join(' | ')}`);
  });
}

/**
 * Walks every screen and calls `visit` (name) on each: the welcome screen, the connect dialog,
 * the workspace with both panes, the queue panel, the history popover, the site manager list and
 * form, each settings section, a context menu and the three operation dialogs.
 */
async function walkScreens(page, visit) {
  const escape = () => page.keyboard.press('Escape');
  await visit('welcome');
  await page.locator('.welcome [data-action="new-connection"]').click();
  await page.locator('.overlay .dialog-connect').waitFor();
  await page.locator('.overlay [data-role="save-site"]').check();
  await visit('connect dialog');
  await page.locator('.overlay [data-protocol="ftp"]').click();
  await visit('connect dialog, FTP');
  await escape();
  await connectSftp(page, sshd);
  await page.evaluate(async (folder) => {
    const { state } = await import('/js/store.js');
    const nav = await import('/js/navActions.js');
    await nav.navigateRemote(state.tabs[0], folder);
  }, join(sshd.root, 'ablage'));
  await page.locator('[data-pane="remote"] .file-row').nth(1).click();
  await visit('workspace');
  await page.locator('.queue-header').click();
  await visit('queue panel');
  await page.locator('.toolbar [data-action="history"]').click();
  await page.locator('.popover').waitFor();
  await visit('history popover');
  await page.locator('.toolbar [data-action="history"]').click();
  await page.locator('[data-pane="remote"] .file-row').nth(1).click({ button: 'right' });
  await visit('context menu');
  await escape();
  for (const open of ['openMkdir', 'openRename', 'openDelete']) {
    await page.evaluate(async (fn) => {
      const { state } = await import('/js/store.js');
      const actions = await import('/js/fsActions.js');
      state.opTarget = 'remote';
      const name = state.tabs[0].remoteSelected[0];
      if (fn === 'openMkdir') actions.openMkdir();
      else if (fn === 'openRename') actions.openRename(name);
      else actions.openDelete([name]);
    }, open);
    await page.locator('.overlay .dialog-sm').waitFor();
    await visit(`operation dialog ${open}`);
    await escape();
    await page.locator('.overlay').waitFor({ state: 'detached' });
  }
  await page.evaluate(async () => (await import('/js/components/siteManager.js')).openSiteManagerNew());
  await visit('site manager');
  await page.locator('.overlay [data-action="sm-add"]').click();
  await visit('site manager form');
  await escape();
  await page.locator('.toolbar [data-action="settings"]').click();
  for (const section of ['general', 'appearance', 'connections', 'history', 'security', 'transfers', 'about']) {
    await page.locator(`.overlay [data-section="${section}"]`).click();
    await visit(`settings ${section}`);
  }
  await escape();
}

async function screensPage() {
  tree(join(sshd.root, 'ablage'), { 'zahlen.csv': '1', bilder: null }, sshd);
  const app = await booted(browser, host);
  // A saved site, a recent connection and a finished task, so that no list is empty.
  await ipcCall(app.page, 'saveSite', { id: 'walk-site', name: 'Ablage', protocol: 'sftp', host: '127.0.0.1', port: sshd.port,
    username: sshd.user, password: sshd.password, keyPath: null, folder: null, note: null });
  await app.page.evaluate(async () => {
    const { state, notify } = await import('/js/store.js');
    const { listSites } = await import('/js/ipc.js');
    state.sites = await listSites();
    state.queueTasks.push({ id: 'fertig', kind: 'download', connectionId: 'x', localPath: '/tmp/zahlen.csv', remotePath: '/zahlen.csv',
      fileName: 'zahlen.csv', totalBytes: 10, transferredBytes: 10, state: 'completed', speed: null, etaSecs: null });
    notify();
  });
  return app;
}

test('axe-core finds no serious or critical violation on any screen', async () => {
  const { page, problems } = await screensPage();
  const found = [];
  await walkScreens(page, async (screen) => {
    for (const violation of await seriousViolations(page)) found.push(`${screen}: ${violation}`);
  });
  assert.deepEqual(found, []);
  assert.deepEqual(problems, []);
  await page.close();
});

// Words of the English vocabulary that German does not share. Product, protocol and theme names,
// units and the languages' own names are not English text.
const wordsOf = (text) => (String(text).replace(/\{\w+\}/g, ' ').match(/\p{L}[\p{L}'’]*/gu) ?? []).map((w) => w.toLowerCase());
const vocabulary = (dict) => new Set(Object.values(dict).flatMap((group) => Object.values(group)).flatMap(wordsOf));
const ALLOWED = new Set(['tamsel', 'sftp', 'ftp', 'ftps', 'ssh', 'ember', 'frost', 'midnight', 'forest', 'dawn', 'ash',
  'b', 'kb', 'mb', 'gb', 's', 'english', 'solar', 'icon', 'set', 'cc', 'by', 'license']);
const COMMON = ['the', 'a', 'an', 'and', 'or', 'of', 'to', 'in', 'on', 'for', 'with', 'from', 'is', 'are', 'was', 'not',
  'no', 'yet', 'this', 'that', 'your', 'all', 'error', 'failed', 'close', 'show', 'hide', 'pane', 'window', 'connected', 'created'];
const ENGLISH_ONLY = new Set([...vocabulary(en), ...COMMON].filter((w) => !vocabulary(de).has(w) && !ALLOWED.has(w)));

test('every screen in German shows no English text', async () => {
  const { page, problems } = await screensPage();
  await page.evaluate(async () => (await import('/js/settingsActions.js')).setLanguage('de'));
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'de');
  // Paths and the login name are data, whatever words they hold.
  const data = new Set(wordsOf(`${host.home} ${sshd.root} ${sshd.user}`));
  const found = new Set();
  await walkScreens(page, async (screen) => {
    const texts = await page.evaluate(() => {
      const out = [document.body.innerText];
      for (const el of document.querySelectorAll('[title], [aria-label], [placeholder]')) {
        out.push(el.getAttribute('title') ?? '', el.getAttribute('aria-label') ?? '', el.getAttribute('placeholder') ?? '');
      }
      return out.join('\n');
    });
    for (const word of wordsOf(texts)) if (ENGLISH_ONLY.has(word) && !data.has(word)) found.add(`${screen}: ${word}`);
  });
  assert.deepEqual([...found], []);
  assert.deepEqual(problems, []);
  await page.close();
});

test('screenshots at 900 x 600 and 1280 x 800 in a dark and a light theme', async () => {
  const dir = process.env.TAMSEL_SCREENSHOTS ?? join(tmpdir(), 'tamsel-screenshots');
  mkdirSync(dir, { recursive: true });
  const { page, problems } = await workspace();
  await page.locator('[data-pane="local"] .file-row').nth(2).click();
  await page.locator('.queue-header').click();
  for (const theme of ['ember', 'frost']) {
    await page.evaluate(async (id) => (await import('/js/settingsActions.js')).applyTheme(id), theme);
    for (const [width, height] of [[900, 600], [1280, 800]]) {
      await page.setViewportSize({ width, height });
      await untilLayoutSettled(page);
      const file = join(dir, `everyday-${theme}-${width}x${height}.png`);
      await page.screenshot({ path: file });
      console.log(`screenshot: ${file}`);
    }
  }
  assert.deepEqual(problems, []);
  await page.close();
});

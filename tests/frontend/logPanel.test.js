import { test } from 'node:test';
import assert from 'node:assert/strict';
import { bootApp } from './appPage.js';
import { tab } from './workspace.js';

const line = (seq, text, { kind = 'reply', session = 'pane' } = {}) => ({ seq, time: 1700000000000 + seq, session, kind, text });
const lines = (from, to, prefix = 'line') => Array.from({ length: to - from + 1 }, (_, i) => line(from + i, `${prefix} ${from + i}`));

// The workspace with two connection tabs; the second is the remote target.
async function withTabs(handlers = {}) {
  const app = await bootApp({ handlers: { get_session_log: () => [], disconnect: () => null, ...handlers } });
  app.state.tabs.push(tab('c1', { host: 'one.example.org' }), tab('c2', { host: 'two.example.org' }));
  app.state.activeTabId = 'c2';
  app.state.lastRemoteTabId = 'c2';
  app.store.notify();
  await app.settle();
  return app;
}

const panel = (app) => app.$('[data-role="log-panel"]');
const shownTexts = (app) => app.$$('[data-role="log-line"] .log-text').map((el) => el.textContent);

// Gives the scrolling list a size, as a laid-out page would (jsdom lays nothing out).
function sizeList(app, { client = 180, total = () => app.$('[data-role="log-spacer"]').style.height }) {
  const list = app.$('[data-role="log-lines"]');
  Object.defineProperty(list, 'clientHeight', { configurable: true, get: () => client });
  Object.defineProperty(list, 'scrollHeight', { configurable: true, get: () => parseInt(total(), 10) || 0 });
  return list;
}

test('the panel opens from the toolbar and the status bar, shows the target tab\'s log and follows tab changes', async () => {
  const kept = { c1: [line(1, 'USER ann', { kind: 'command' })], c2: [line(1, '220 two ready'), line(2, 'PASS ****', { kind: 'command' })] };
  const app = await withTabs({ get_session_log: ({ connectionId }) => kept[connectionId] });
  assert.equal(panel(app), null);

  app.click('.toolbar [data-action="toggle-log"]');
  await app.settle();
  assert.ok(panel(app));
  assert.equal(app.$('.toolbar [data-action="toggle-log"]').getAttribute('aria-pressed'), 'true');
  assert.deepEqual(app.sent('get_session_log'), [{ connectionId: 'c2' }]);
  assert.deepEqual(shownTexts(app), ['220 two ready', 'PASS ****']);
  assert.match(app.$('[data-role="log-subject"]').textContent, /two/);
  assert.ok(app.document.body.classList.contains('log-open'), 'the screens make room for it');

  // Lines streamed for another connection stay out of view until its tab is the target.
  app.bridge.emit('session-log', { connectionId: 'c1', lines: [line(2, '331 password please')] });
  app.bridge.emit('session-log', { connectionId: 'c2', lines: [line(3, '230 logged in')] });
  await app.settle();
  assert.deepEqual(shownTexts(app), ['220 two ready', 'PASS ****', '230 logged in']);
  app.state.lastRemoteTabId = 'c1';
  app.state.activeTabId = 'c1';
  app.store.notify();
  await app.settle();
  assert.deepEqual(shownTexts(app), ['USER ann', '331 password please'], 'what was kept, then what was streamed');

  app.click('.status-bar [data-action="toggle-log"]');
  await app.settle();
  assert.equal(panel(app), null);
  assert.equal(app.document.body.classList.contains('log-open'), false);
});

test('only the lines in view are in the document, and the view follows the end only while it is there', async () => {
  const app = await withTabs({ get_session_log: () => lines(1, 1000) });
  app.click('.toolbar [data-action="toggle-log"]');
  await app.settle();
  assert.ok(app.$$('[data-role="log-line"]').length < 100, 'a screenful, not 1,000 rows');
  assert.equal(shownTexts(app).at(-1), 'line 1000');

  const list = sizeList(app, {});
  // At the end: new lines scroll into view.
  list.scrollTop = 1000 * 18 - 180;
  list.dispatchEvent(new app.window.Event('scroll'));
  app.bridge.emit('session-log', { connectionId: 'c2', lines: lines(1001, 1010) });
  await app.settle();
  assert.equal(list.scrollTop, 1010 * 18 - 180);
  assert.equal(shownTexts(app).at(-1), 'line 1010');

  // Scrolled up: the view stays where the user put it.
  list.scrollTop = 0;
  list.dispatchEvent(new app.window.Event('scroll'));
  await app.settle();
  assert.equal(shownTexts(app)[0], 'line 1');
  app.bridge.emit('session-log', { connectionId: 'c2', lines: lines(1011, 1020) });
  await app.settle();
  assert.equal(list.scrollTop, 0);
  assert.equal(shownTexts(app)[0], 'line 1');
  assert.ok(!shownTexts(app).includes('line 1020'));

  // The interface keeps what the host keeps: the last 5,000.
  app.bridge.emit('session-log', { connectionId: 'c2', lines: lines(1021, 5100) });
  await app.settle();
  assert.equal(app.state.sessionLogs.c2.lines.length, 5000);
  assert.equal(app.state.sessionLogs.c2.lines[0].seq, 101);
  assert.ok(app.$$('[data-role="log-line"]').length < 100);
});

test('Clear hides what was shown and keeps what comes after; Copy all copies the shown lines', async () => {
  const app = await withTabs({ get_session_log: () => [line(1, 'USER ann', { kind: 'command' }), line(2, 'oops', { kind: 'error', session: 'lane 1' })] });
  app.click('.toolbar [data-action="toggle-log"]');
  await app.settle();
  const written = [];
  Object.defineProperty(app.window.navigator, 'clipboard', { configurable: true, value: { writeText: async (text) => { written.push(text); } } });

  app.click('[data-role="log-panel"] [data-action="log-copy"]');
  await app.settle();
  assert.equal(written.length, 1);
  const copied = written[0].split('\n');
  assert.equal(copied.length, 2);
  assert.match(copied[0], /^\d\d:\d\d:\d\d\.\d{3} \[pane\] > USER ann$/);
  assert.match(copied[1], /\[lane 1\] ! oops$/);
  assert.equal(app.state.statusMessage, 'Log copied to the clipboard');
  assert.ok(app.$('[data-role="log-line"].log-line--error'), 'errors stand out');

  app.click('[data-role="log-panel"] [data-action="log-clear"]');
  await app.settle();
  assert.deepEqual(shownTexts(app), []);
  assert.ok(app.$('[data-role="log-empty"]'));
  app.bridge.emit('session-log', { connectionId: 'c2', lines: [line(3, '226 done')] });
  await app.settle();
  assert.deepEqual(shownTexts(app), ['226 done']);
  app.click('[data-role="log-panel"] [data-action="log-copy"]');
  await app.settle();
  assert.match(written[1], /226 done$/);
  assert.equal(written[1].includes('USER'), false);

  // Closing the tab forgets its log.
  const layout = await app.page.load('layoutActions.js');
  layout.closeTab('c2');
  await app.settle();
  assert.equal(app.state.sessionLogs.c2, undefined);
});

test('a failed connect offers "Show log", which opens the panel at that attempt\'s log', async () => {
  const app = await bootApp({
    handlers: {
      connect: () => { throw { internal: 'FTP login failed: 530 Login incorrect.' }; },
      get_session_log: ({ connectionId }) => [line(1, 'PASS ****', { kind: 'command' }), line(2, '530 Login incorrect.'),
        line(3, `connect failed for ${connectionId}`, { kind: 'error' })],
    },
  });
  const dialog = await app.page.load('components/connectDialog.js');
  dialog.openNew();
  await app.settle(1);
  // A form that does not check out offers no log.
  app.click('.overlay [data-action="submit"]');
  await app.settle();
  assert.equal(app.$('.overlay [data-action="show-log"]'), null);

  app.type('.overlay [data-field="host"]', 'ftp.example.org');
  app.type('.overlay [data-field="username"]', 'ann');
  app.type('.overlay [data-field="password"]', 'hunter2');
  app.click('.overlay [data-action="submit"]');
  await app.settle();
  const attempt = app.sent('connect')[0].params.id;
  assert.match(app.$('.overlay .error-box').textContent, /530 Login incorrect/);
  app.click('.overlay [data-action="show-log"]');
  await app.settle();
  assert.ok(panel(app), 'the panel opens over the welcome screen, the dialog stays');
  assert.ok(app.$('.overlay [data-role="error"]'));
  assert.deepEqual(app.sent('get_session_log'), [{ connectionId: attempt }]);
  assert.deepEqual(shownTexts(app), ['PASS ****', '530 Login incorrect.', `connect failed for ${attempt}`]);
  assert.equal(app.$$('[data-role="log-line"]').at(-1).classList.contains('log-line--error'), true);
});

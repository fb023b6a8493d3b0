// Links given to `tamsel --serve` against a real sshd: a connection tab at the link's folder, the
// password of the link used and never shown, and a bad link explained.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startHost } from './harness.js';
import { knownHostsLine, startSuite, stopSuite } from './servers.js';
import { booted, pageState, untilState } from './chrome.js';

let browser;
let sshd;
// Each test starts a host of its own, with the links it is given.
before(async () => ({ browser, sshd } = await startSuite({ host: false, sshd: true })));
after(() => stopSuite({ browser, sshd }));

const encodePath = (path) => path.split('/').map(encodeURIComponent).join('/');

test('a link given at start opens a connection tab at its folder, with the link\'s password kept to itself', async () => {
  const folder = join(sshd.root, 'linked folder', 'ünï');
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(folder, 'inside.txt'), 'x');
  sshd.give(join(sshd.root, 'linked folder'));
  const link = `sftp://${encodeURIComponent(sshd.user)}:${encodeURIComponent(sshd.password)}@127.0.0.1:${sshd.port}${encodePath(folder)}`;
  const host = await startHost({ args: [link], knownHosts: knownHostsLine(sshd) });
  try {
    const { page, problems } = await booted(browser, host);
    const tab = await untilState(page, (state) => state.tabs.find((t) => t.status === 'connected'));
    assert.deepEqual([tab.remotePath, tab.params.host, tab.params.port, tab.params.username, tab.params.protocol],
      [folder, '127.0.0.1', sshd.port, sshd.user, 'sftp']);
    await page.locator('[data-pane="remote"] .file-row', { hasText: 'inside.txt' }).waitFor();
    assert.equal(await pageState(page, (state) => state.showConnectDialog), false);
    assert.ok(!(await page.content()).includes(sshd.password), 'the page never shows the password');
    assert.ok(!host.log().includes(sshd.password), 'the host never logs it');
    const history = await pageState(page, (state) => state.history.map((h) => [h.host, h.port, h.username]));
    assert.deepEqual(history, [['127.0.0.1', sshd.port, sshd.user]], 'the connection is in the history');
    assert.deepEqual(problems, []);
  } finally {
    await host.stop();
  }
});

test('a bad link is explained on the error output and in the status bar; the program still starts', async () => {
  const host = await startHost({ args: ['sftp://127.0.0.1:99999/x', 'https://example.invalid/'] });
  try {
    const { page } = await booted(browser, host);
    await untilState(page, (state) => state.statusMessage.startsWith('Cannot open the link'));
    assert.match(host.log(), /tamsel: cannot open the link: the port must be a number from 1 to 65535\n/);
    assert.match(host.log(), /tamsel: cannot open the link: only sftp:\/\/, ftp:\/\/ and ftps:\/\/ links can be opened\n/);
    assert.equal(await pageState(page, (state) => state.statusMessage),
      'Cannot open the link: only sftp://, ftp:// and ftps:// links can be opened');
    assert.equal(await pageState(page, (state) => state.tabs.length), 0);
  } finally {
    await host.stop();
  }
});

// A transfer onto an existing file in Chromium against a real --serve host and sshd: the host
// asks, the dialog shows both files, and "Rename" keeps both.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, rmSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import { startSuite, stopSuite } from './servers.js';
import { openWorkspace, untilState, LONG_NAME } from './chrome.js';

let host;
let browser;
let sshd;
before(async () => ({ host, browser, sshd } = await startSuite({ sshd: true })));
after(() => stopSuite({ host, browser, sshd }));

test('a download onto an existing local file asks, and Rename keeps both files', async () => {
  const { page, problems, local, remote } = await openWorkspace({ browser, host, sshd }, 'konflikt');
  const renamed = join(local, LONG_NAME.replace(/\.pdf$/, ' (1).pdf'));
  try {
    await page.evaluate(async ([r, name]) => {
      const { state } = await import('/js/store.js');
      const { downloadInto } = await import('/js/transferActions.js');
      await downloadInto(state.tabs[0], [{ path: `${r}/${name}`, name, size: 1 }], state.local.path);
    }, [remote, LONG_NAME]);
    const dialog = page.locator('[data-role="conflict-dialog"]');
    await dialog.waitFor();
    assert.equal(await dialog.locator('[data-role="conflict-path"]').textContent(), join(local, LONG_NAME));
    assert.equal(await dialog.locator('[data-role="conflict-source"] [data-role="size"]').textContent(), '1 B');
    assert.equal(await dialog.locator('[data-role="conflict-target"] [data-role="size"]').textContent(), '4.9 KB');
    assert.match(await dialog.locator('[data-role="conflict-target"] [data-role="modified"]').textContent(),
      /^\d\d\.\d\d\.\d{4} \d\d:\d\d$/);
    assert.equal(await dialog.locator('[data-role="apply-to-all"]').count(), 0, 'one file: nothing to apply to');
    await dialog.locator('[data-choice="rename"]').click();
    await dialog.waitFor({ state: 'detached' });
    await untilState(page, (s) => s.queueTasks.length > 0 && s.queueTasks.every((t) => t.state === 'completed'));
    await page.waitForFunction((name) => [...document.querySelectorAll('[data-pane="local"] .file-row')]
      .some((row) => row.textContent.includes(name)), LONG_NAME.replace(/\.pdf$/, ' (1).pdf'), { timeout: 15000 });
    assert.equal(readFileSync(join(local, LONG_NAME), 'utf8'), 'x'.repeat(5000), 'the existing file stays');
    assert.equal(readFileSync(renamed, 'utf8'), 'y', 'the download lands beside it');
    assert.deepEqual(problems, []);
    await page.close();
  } finally {
    if (existsSync(renamed)) rmSync(renamed);
  }
});

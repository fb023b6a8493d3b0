import { test } from 'node:test';
import assert from 'node:assert/strict';
import { plain } from './harness.js';
import { bootApp, deferred } from './appPage.js';

const ART = '+--[ED25519 256]--+\n|        .o=+.    |\n+----[SHA256]-----+';
const NEW_KEY = {
  promptId: 'p1', connectionId: 'c1', kind: 'ssh-host-key', host: 'files.example.org', port: 2222,
  fingerprint: 'SHA256:n4bQgYhMfWWaL+qgxVrQFaO/TxsrC4Is0V1sFbDwCgg', keyType: 'ssh-ed25519', randomart: ART,
  changed: false, previousFingerprint: null,
};
const CHANGED_KEY = { ...NEW_KEY, promptId: 'p2', changed: true, previousFingerprint: 'SHA256:oldoldold' };
const CERTIFICATE = {
  promptId: 'p3', connectionId: 'c3', kind: 'tls-certificate', host: 'nas.local', port: 21,
  fingerprint: 'SHA256:certcertcert', subject: 'CN=<nas>', issuer: 'CN=<nas>', validFrom: '2026-01-01T00:00:00Z',
  validUntil: '2027-01-01T00:00:00Z', problems: ['self-signed certificate'], changed: false, previousFingerprint: null,
};

const dialog = (app) => app.$('[data-role="trust-dialog"]');
const decisions = (app) => app.$$('[data-role="trust-dialog"] [data-decision]').map((b) => b.dataset.decision);

test('a new host key: fingerprint and randomart in a fixed-width font, the answer goes to the host', async () => {
  const app = await bootApp({ handlers: { answer_trust_prompt: () => null } });
  app.bridge.emit('trust-prompt', NEW_KEY);
  await app.settle();
  assert.ok(dialog(app));
  assert.equal(app.$('[data-role="trust-fingerprint"]').textContent, NEW_KEY.fingerprint);
  assert.ok(app.$('[data-role="trust-fingerprint"]').classList.contains('trust-mono'));
  assert.equal(app.$('[data-role="trust-randomart"]').textContent, ART);
  assert.equal(app.$('[data-role="trust-randomart"]').tagName, 'PRE');
  assert.equal(app.$('[data-role="trust-key-type"]').textContent, 'ssh-ed25519');
  assert.match(dialog(app).textContent, /files\.example\.org:2222/);
  assert.deepEqual(decisions(app), ['reject', 'once', 'always']);
  await new Promise((r) => setTimeout(r, 5));
  assert.equal(app.document.activeElement?.dataset.decision, 'reject', 'Enter never trusts by accident');

  app.click('[data-decision="always"]');
  await app.settle();
  assert.deepEqual(app.sent('answer_trust_prompt'), [{ promptId: 'p1', decision: 'always' }]);
  assert.equal(dialog(app), null);
  assert.deepEqual(plain(app.state.trustPrompts), []);
});

test('a changed key warns and offers only Replace or Reject; Escape rejects', async () => {
  const app = await bootApp({ handlers: { answer_trust_prompt: () => null } });
  app.bridge.emit('trust-prompt', CHANGED_KEY);
  await app.settle();
  assert.deepEqual(decisions(app), ['reject', 'replace']);
  assert.equal(dialog(app).querySelector('.dialog').dataset.changed, 'true');
  assert.equal(app.$('[data-role="trust-previous"]').textContent, 'SHA256:oldoldold');
  assert.equal(app.$('[data-decision="replace"]').className.includes('btn-danger'), true);
  app.key(app.document.activeElement ?? app.document.body, 'Escape');
  await app.settle();
  assert.deepEqual(app.sent('answer_trust_prompt'), [{ promptId: 'p2', decision: 'reject' }]);
  assert.equal(dialog(app), null);
});

test('a certificate shows its names, dates and faults as text; prompts queue and close when the host ends them', async () => {
  const app = await bootApp({ handlers: { answer_trust_prompt: () => null } });
  app.bridge.emit('trust-prompt', CERTIFICATE);
  app.bridge.emit('trust-prompt', NEW_KEY);
  app.bridge.emit('trust-prompt', CERTIFICATE);
  await app.settle();
  assert.equal(app.state.trustPrompts.length, 2, 'a repeat is shown once');
  assert.equal(app.$('[data-role="trust-subject"]').textContent, 'CN=<nas>', 'server text is escaped');
  assert.deepEqual(app.$$('[data-role="trust-problems"] li').map((li) => li.textContent), ['self-signed certificate']);
  assert.match(app.$('[data-role="trust-validity"]').textContent, /2026-01-01T00:00:00Z.*2027-01-01T00:00:00Z/);
  assert.equal(app.$('[data-role="trust-randomart"]'), null);
  assert.deepEqual(decisions(app), ['reject', 'once', 'always']);

  // Timed out (or answered in another window): the next one shows, nothing is sent.
  app.bridge.emit('trust-prompt-closed', { promptId: 'p3' });
  await app.settle();
  assert.equal(app.$('[data-role="trust-fingerprint"]').textContent, NEW_KEY.fingerprint);
  app.bridge.emit('trust-prompt-closed', { promptId: 'p1' });
  await app.settle();
  assert.equal(dialog(app), null);
  assert.deepEqual(app.sent('answer_trust_prompt'), []);
});

test('cancelling a connection attempt rejects what it waits for', async () => {
  const connecting = deferred();
  const app = await bootApp({ handlers: { connect: () => connecting.promise, answer_trust_prompt: () => null } });
  const { spawnConnect, cancelConnect } = await app.page.load('connectActions.js');
  const running = spawnConnect({ id: 'c1', label: 'x', protocol: 'sftp', host: 'h', port: 22, username: 'u', password: null, keyPath: null });
  app.bridge.emit('trust-prompt', NEW_KEY);
  app.bridge.emit('trust-prompt', CERTIFICATE);
  await app.settle();
  cancelConnect();
  await app.settle();
  assert.deepEqual(app.sent('answer_trust_prompt'), [{ promptId: 'p1', decision: 'reject' }]);
  assert.deepEqual(plain(app.state.trustPrompts.map((p) => p.promptId)), ['p3'], 'another connection\'s prompt stays');
  connecting.reject({ internal: 'SSH host key not trusted' });
  assert.equal((await running).cancelled, true);
});

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { plain } from './harness.js';
import { bootApp, deferred } from './appPage.js';

const TWO_QUESTIONS = {
  promptId: 'a1', connectionId: 'c1', host: 'files.example.org', port: 2222, username: 'alice',
  name: '<b>Second factor</b>', instruction: 'Look at your token.\nThen type the code.',
  prompts: [{ text: 'One-time code: ', echo: false }, { text: 'Favourite <colour>: ', echo: true }],
};
const OTHER = {
  promptId: 'a2', connectionId: 'c2', host: 'nas.local', port: 22, username: 'bob', name: '', instruction: '',
  prompts: [{ text: 'Verification code: ', echo: false }],
};
const TRUST = {
  promptId: 't1', connectionId: 'c1', kind: 'ssh-host-key', host: 'files.example.org', port: 2222,
  fingerprint: 'SHA256:abc', keyType: 'ssh-ed25519', randomart: '', changed: false, previousFingerprint: null,
};

const dialog = (app) => app.$('[data-role="login-dialog"]');
const answers = (app) => app.$$('[data-role="login-dialog"] [data-answer]');

test('each question is a field, hidden unless the server allows echo; the answers go in order', async () => {
  const app = await bootApp({ handlers: { answer_auth_prompt: () => null } });
  app.bridge.emit('auth-prompt', TWO_QUESTIONS);
  await app.settle();
  assert.ok(dialog(app));
  assert.match(dialog(app).textContent, /alice@files\.example\.org:2222/);
  // The server's words are text, never markup.
  assert.equal(app.$('[data-role="login-name"]').textContent, '<b>Second factor</b>');
  assert.equal(app.$('[data-role="login-instruction"]').textContent, TWO_QUESTIONS.instruction);
  assert.deepEqual(app.$$('[data-role="login-dialog"] .login-question').map((el) => el.textContent),
    ['One-time code: ', 'Favourite <colour>: ']);
  assert.deepEqual(answers(app).map((input) => input.type), ['password', 'text']);
  await new Promise((r) => setTimeout(r, 5));
  assert.equal(app.document.activeElement?.dataset.answer, '0');

  app.type(answers(app)[0], '123456');
  app.type(answers(app)[1], 'blue');
  app.click('[data-action="login-submit"]');
  await app.settle();
  assert.deepEqual(app.sent('answer_auth_prompt'), [{ promptId: 'a1', responses: ['123456', 'blue'] }]);
  assert.equal(dialog(app), null);
  assert.deepEqual(plain(app.state.authPrompts), []);
});

test('Cancel and Escape decline; a prompt the host ended goes away unanswered; a trust question comes first', async () => {
  const app = await bootApp({ handlers: { answer_auth_prompt: () => null, answer_trust_prompt: () => null } });
  app.bridge.emit('trust-prompt', TRUST);
  app.bridge.emit('auth-prompt', TWO_QUESTIONS);
  app.bridge.emit('auth-prompt', OTHER);
  app.bridge.emit('auth-prompt', OTHER);
  await app.settle();
  assert.equal(app.state.authPrompts.length, 2, 'a repeat is queued once');
  assert.equal(dialog(app), null, 'the trust question is shown first');
  app.click('[data-decision="reject"]');
  await app.settle();
  assert.ok(dialog(app));

  app.click('[data-action="login-cancel"]');
  await app.settle();
  assert.deepEqual(app.sent('answer_auth_prompt'), [{ promptId: 'a1', responses: null }]);
  assert.equal(app.$('[data-role="login-dialog"] .login-question').textContent, 'Verification code: ');

  app.key(app.document.activeElement ?? app.document.body, 'Escape');
  await app.settle();
  assert.deepEqual(app.sent('answer_auth_prompt').at(-1), { promptId: 'a2', responses: null });
  assert.equal(dialog(app), null);

  app.bridge.emit('auth-prompt', { ...OTHER, promptId: 'a3' });
  await app.settle();
  assert.ok(dialog(app));
  app.bridge.emit('auth-prompt-closed', { promptId: 'a3' });
  await app.settle();
  assert.equal(dialog(app), null);
  assert.equal(app.sent('answer_auth_prompt').length, 2);
});

test('cancelling a connection attempt declines its questions and leaves another connection\'s', async () => {
  const connecting = deferred();
  const app = await bootApp({ handlers: { connect: () => connecting.promise, answer_auth_prompt: () => null } });
  const { spawnConnect, cancelConnect } = await app.page.load('connectActions.js');
  const running = spawnConnect({ id: 'c1', label: 'x', protocol: 'sftp', host: 'h', port: 22, username: 'u', password: 'p', keyPath: null });
  app.bridge.emit('auth-prompt', TWO_QUESTIONS);
  app.bridge.emit('auth-prompt', OTHER);
  await app.settle();
  cancelConnect();
  await app.settle();
  assert.deepEqual(app.sent('answer_auth_prompt'), [{ promptId: 'a1', responses: null }]);
  assert.deepEqual(plain(app.state.authPrompts.map((p) => p.promptId)), ['a2']);
  connecting.reject({ internal: 'SSH handshake failed: the connection was closed' });
  assert.equal((await running).cancelled, true);
});

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createPage, fakeBridge, settle, plain } from './harness.js';

// A scripted WebSocket: the test opens, answers and closes it by hand.
class FakeSocket {
  static instances = [];
  constructor(url) {
    this.url = url;
    this.readyState = 0;
    this.sent = [];
    FakeSocket.instances.push(this);
  }
  send(frame) {
    if (this.readyState !== 1) throw new Error('send before open');
    this.sent.push(JSON.parse(frame));
  }
  open() { this.readyState = 1; this.onopen?.(); }
  receive(msg) { this.onmessage?.({ data: typeof msg === 'string' ? msg : JSON.stringify(msg) }); }
  close() { this.readyState = 3; this.onerror?.(); this.onclose?.(); }
}

async function socketTransport() {
  const page = createPage({ url: 'http://127.0.0.1:4567/?token=abc123' });
  const mod = await page.load('ipc/transport.js');
  FakeSocket.instances = [];
  return { page, transport: mod.socketTransport('ws://127.0.0.1:4567/ipc?token=abc123', FakeSocket) };
}

test('without a bridge the page talks to its own origin with its token', async () => {
  const page = createPage({ url: 'http://127.0.0.1:4567/?token=abc123' });
  const created = [];
  page.window.WebSocket = class extends FakeSocket { constructor(url) { super(url); created.push(url); } };
  const { invoke } = await page.load('ipc/transport.js');
  invoke('local_home_dir');
  assert.deepEqual(created, ['ws://127.0.0.1:4567/ipc?token=abc123']);
});

test('with a bridge every call goes through it', async () => {
  const bridge = fakeBridge({ get_pref: ({ key }) => `v-${key}` });
  const page = createPage({ bridge });
  page.window.WebSocket = class { constructor() { throw new Error('no socket expected'); } };
  const { invoke } = await page.load('ipc/transport.js');
  assert.equal(await invoke('get_pref', { key: 'k' }), 'v-k');
  assert.deepEqual(plain(bridge.calls), [['get_pref', { key: 'k' }]]);
});

test('calls wait for the socket, then each is answered exactly once by its id', async () => {
  const { transport } = await socketTransport();
  const a = transport.invoke('local_home_dir');
  const b = transport.invoke('local_list', { path: '/nope' });
  const c = transport.invoke('get_pref', { key: 'x' });
  const [ws] = FakeSocket.instances;
  assert.equal(FakeSocket.instances.length, 1);
  ws.open();
  assert.deepEqual(ws.sent.map((f) => [f.cmd, f.args]), [
    ['local_home_dir', {}], ['local_list', { path: '/nope' }], ['get_pref', { key: 'x' }]]);
  const [ida, idb, idc] = ws.sent.map((f) => f.id);
  assert.equal(new Set([ida, idb, idc]).size, 3);

  ws.receive({ id: idb, error: { internal: 'No such file or directory (os error 2)' } });
  ws.receive({ id: ida, ok: '/home/u' });
  ws.receive({ id: ida, ok: '/somewhere/else' }); // a second answer changes nothing
  ws.receive({ id: 999, ok: 'stray' });
  ws.receive('not json');
  ws.receive({ id: idc, ok: null });
  assert.equal(await a, '/home/u');
  await assert.rejects(b, (err) => err.internal === 'No such file or directory (os error 2)');
  assert.equal(await c, null);
});

test('a closed socket fails the waiting calls and the next call opens a new one', async () => {
  const { transport, page } = await socketTransport();
  const pending = transport.invoke('list_sites');
  FakeSocket.instances[0].open();
  FakeSocket.instances[0].close();
  await assert.rejects(pending, (err) => err === 'connection to Tamsel was lost');
  const next = transport.invoke('list_sites');
  assert.equal(FakeSocket.instances.length, 2);
  const ws = FakeSocket.instances[1];
  ws.open();
  ws.receive({ id: ws.sent[0].id, ok: [] });
  assert.deepEqual(plain(await next), []);
  assert.deepEqual(page.errors.filter((e) => !e.includes('unreadable frame')), []);
});

test('events reach every listener of their name until it is removed', async () => {
  const { transport } = await socketTransport();
  const seen = [];
  const stopA = transport.listen('transfer-progress', (p) => seen.push(['a', p.id]));
  transport.listen('transfer-progress', (p) => seen.push(['b', p.id]));
  transport.listen('transfer-state-changed', (p) => seen.push(['s', p.id]));
  const ws = FakeSocket.instances[0];
  ws.open();
  ws.receive({ event: 'transfer-progress', payload: { id: 't1' } });
  stopA();
  ws.receive({ event: 'transfer-progress', payload: { id: 't2' } });
  ws.receive({ event: 'transfer-state-changed', payload: { id: 't3' } });
  ws.receive({ event: 'something-else', payload: { id: 't4' } });
  await settle(1);
  assert.deepEqual(seen, [['a', 't1'], ['b', 't1'], ['b', 't2'], ['s', 't3']]);
});

// How the page reaches the host: the webview's bridge when the window shell provides one,
// otherwise the --serve WebSocket of the page's own origin. Nothing outside ipc knows which.

const LOST = 'connection to Tamsel was lost';

/**
 * Transport over the webview bridge that the window shell defines before the page loads.
 * @param {{invoke: Function, listen: Function}} bridge
 */
export function bridgeTransport(bridge) {
  return {
    invoke: (cmd, args = {}) => bridge.invoke(cmd, args),
    listen: (event, handler) => bridge.listen(event, handler),
  };
}

/**
 * Transport over the --serve WebSocket: requests {id, cmd, args}, answers {id, ok|error},
 * events {event, payload}. The socket opens on first use and again after it closes.
 * @param {string} url
 * @param {typeof WebSocket} SocketImpl
 */
export function socketTransport(url, SocketImpl = globalThis.WebSocket) {
  let socket = null;
  let nextId = 1;
  const outbox = [];
  const pending = new Map();
  const listeners = new Map();

  function failAll(reason) {
    outbox.length = 0;
    const waiting = [...pending.values()];
    pending.clear();
    for (const { reject } of waiting) reject(reason);
  }

  function onMessage(event) {
    let msg;
    try {
      msg = JSON.parse(event.data);
    } catch {
      console.error('ipc: unreadable frame from the host');
      return;
    }
    if (msg === null || typeof msg !== 'object') return;
    if (typeof msg.event === 'string') {
      for (const handler of [...(listeners.get(msg.event) ?? [])]) {
        try {
          handler(msg.payload);
        } catch (err) {
          console.error(`ipc: ${msg.event} handler failed`, err);
        }
      }
      return;
    }
    const waiter = pending.get(msg.id);
    if (!waiter) return;
    pending.delete(msg.id);
    if ('error' in msg) waiter.reject(msg.error);
    else waiter.resolve(msg.ok ?? null);
  }

  function open() {
    const ws = new SocketImpl(url);
    ws.onopen = () => {
      while (outbox.length > 0 && ws.readyState === 1) ws.send(outbox.shift());
    };
    ws.onmessage = onMessage;
    ws.onclose = () => {
      if (socket === ws) socket = null;
      failAll(LOST);
    };
    // An error is always followed by close, which settles the waiting calls.
    ws.onerror = () => {};
    return ws;
  }

  function send(frame) {
    if (!socket) socket = open();
    if (socket.readyState === 1) socket.send(frame);
    else outbox.push(frame);
  }

  return {
    invoke(cmd, args = {}) {
      return new Promise((resolve, reject) => {
        const id = nextId++;
        pending.set(id, { resolve, reject });
        send(JSON.stringify({ id, cmd, args }));
      });
    },
    listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(handler);
      if (!socket) socket = open();
      return () => listeners.get(event)?.delete(handler);
    },
  };
}

function pageSocketUrl() {
  const token = new URLSearchParams(location.search).get('token') ?? '';
  const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
  return `${scheme}//${location.host}/ipc?token=${encodeURIComponent(token)}`;
}

const transport = globalThis.tamselBridge
  ? bridgeTransport(globalThis.tamselBridge)
  : socketTransport(pageSocketUrl());

export const invoke = transport.invoke;
export const listen = transport.listen;

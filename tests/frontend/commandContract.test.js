// The interface's command client and the host's command table agree on every command name and
// argument key, both ways. The host lists its table with the hidden `tamsel --list-commands`
// (TAMSEL_BIN, default build/tamsel); without that executable this test fails.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createPage } from './harness.js';

const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const BIN = resolve(ROOT, process.env.TAMSEL_BIN ?? 'build/tamsel');

// Host commands the interface deliberately never calls.
const HOST_ONLY = {
  save_window_state: 'the host saves each window\'s geometry itself when the window closes',
  load_window_state: 'the host restores the main window\'s geometry itself at start',
};

// Requests of the client that the shell answers, not the command table.
const SHELL_REQUESTS = {
  'plugin:dialog|open': 'the native file dialog, answered by the window shell',
  'plugin:window|close': 'the answer "Quit" to the quit question, answered by the window shell',
};

function hostCommands() {
  assert.ok(existsSync(BIN), `${BIN} is missing: build the host first (or set TAMSEL_BIN)`);
  const listed = JSON.parse(execFileSync(BIN, ['--list-commands'], { encoding: 'utf8', timeout: 30000 }));
  assert.ok(Array.isArray(listed) && listed.length > 0, 'the host lists its commands');
  const commands = new Map();
  for (const { name, runs, args } of listed) {
    assert.ok(['main', 'async'].includes(runs), `${name} runs on the main thread or the run time`);
    assert.ok(!commands.has(name), `${name} is listed once`);
    commands.set(name, args);
  }
  return commands;
}

// Calls every exported function of ipc.js over a transport that only records, and answers
// which keys each command was sent with.
async function clientCommands() {
  const calls = [];
  const bridge = {
    invoke(cmd, args) {
      calls.push([cmd, Object.keys(args ?? {})]);
      return Promise.resolve(null);
    },
    listen: () => () => {},
  };
  const page = createPage({ bridge });
  try {
    const ipc = await page.load('ipc.js');
    const commands = new Map();
    for (const [exported, fn] of Object.entries(ipc)) {
      if (typeof fn !== 'function') continue;
      calls.length = 0;
      const placeholders = Array.from({ length: Math.max(fn.length, 8) }, (_, i) => `arg${i}`);
      try {
        await fn(...placeholders);
      } catch {
        // What the function makes of a null answer does not matter here.
      }
      for (const [cmd, keys] of calls) {
        const known = commands.get(cmd);
        if (known) {
          assert.deepEqual([...keys].sort(), [...known.keys].sort(),
            `${exported} and ${known.exported} send ${cmd} with different keys`);
        } else {
          commands.set(cmd, { keys, exported });
        }
      }
    }
    return commands;
  } finally {
    page.close();
  }
}

test('the command client and the host table agree on every command and its argument keys', async () => {
  const host = hostCommands();
  const client = await clientCommands();
  const problems = [];

  for (const [cmd, { keys, exported }] of client) {
    if (cmd in SHELL_REQUESTS) {
      if (host.has(cmd)) problems.push(`${cmd} is listed as the shell's but the host table has it too`);
      continue;
    }
    if (!host.has(cmd)) {
      problems.push(`ipc.${exported} calls ${cmd}, which the host does not have`);
      continue;
    }
    const expected = [...host.get(cmd)].sort();
    const sent = [...keys].sort();
    if (JSON.stringify(expected) !== JSON.stringify(sent)) {
      problems.push(`ipc.${exported} sends ${cmd} with [${sent}], the host reads [${expected}]`);
    }
  }
  for (const cmd of host.keys()) {
    if (client.has(cmd)) {
      if (cmd in HOST_ONLY) problems.push(`${cmd} is listed as never called, but ipc.${client.get(cmd).exported} calls it`);
    } else if (!(cmd in HOST_ONLY)) {
      problems.push(`the host has ${cmd}, but no function of ipc.js calls it`);
    }
  }
  for (const cmd of Object.keys(HOST_ONLY)) {
    if (!host.has(cmd)) problems.push(`${cmd} is listed as never called, but the host does not have it`);
  }

  assert.deepEqual(problems, []);
});

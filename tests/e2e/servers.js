// Real servers for the browser tests of the connection chrome, started and stopped by our own
// scripts on 127.0.0.1: sshd (with the key pair it authorises) and vsftpd.
import { execFileSync } from 'node:child_process';
import { chownSync, lstatSync, mkdtempSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { ROOT } from './harness.js';

const script = (name) => join(ROOT, 'scripts/testenv', name);

function ownerOf(user) {
  const id = (flag) => Number(execFileSync('id', [flag, user], { encoding: 'utf8' }).trim());
  const uid = id('-u');
  const gid = id('-g');
  // Files a test makes on the server side must belong to the login account.
  const give = (path) => {
    chownSync(path, uid, gid);
    if (lstatSync(path).isDirectory()) for (const name of readdirSync(path)) give(join(path, name));
  };
  return give;
}

/**
 * @returns {{port: number, user: string, password: string, root: string, keyPlain: string,
 *   give: (path: string) => void, stop: () => void}}
 */
export function startSshd() {
  const out = execFileSync(script('sshd-start'), [], { encoding: 'utf8', timeout: 60000 });
  const values = Object.fromEntries(out.split('\n').filter((line) => line.includes('='))
    .map((line) => [line.slice(0, line.indexOf('=')), line.slice(line.indexOf('=') + 1)]));
  for (const key of ['dir', 'port', 'user', 'password', 'root', 'key_plain']) {
    if (!values[key]) throw new Error(`sshd-start did not report ${key}:\n${out}`);
  }
  return {
    port: Number(values.port),
    user: values.user,
    password: values.password,
    root: values.root,
    keyPlain: values.key_plain,
    give: ownerOf(values.user),
    stop: () => execFileSync(script('sshd-stop'), [values.dir], { timeout: 30000 }),
  };
}

/**
 * Plain FTP (or explicit TLS with `tls`), stopped with the test process at the latest.
 * @returns {{port: number, user: string, password: string, root: string, ca?: string,
 *   give: (path: string) => void, stop: () => void}}
 */
export function startVsftpd({ tls = false } = {}) {
  const work = mkdtempSync(join(tmpdir(), 'tamsel-vsftpd-'));
  const args = [work, '--owner', String(process.pid), ...(tls ? ['--tls'] : [])];
  const out = execFileSync(script('vsftpd-start'), args, { encoding: 'utf8', timeout: 60000 });
  const line = out.split('\n').find((l) => l.startsWith('ready '));
  if (!line) throw new Error(`vsftpd-start did not get ready:\n${out}`);
  const values = Object.fromEntries(line.slice('ready '.length).split(' ').map((pair) => pair.split('=')));
  return {
    port: Number(values.port),
    user: values.user,
    password: values.password,
    root: values.root,
    ca: values.ca,
    give: ownerOf(values.user),
    stop: () => {
      execFileSync(script('vsftpd-stop'), [work], { timeout: 30000 });
      rmSync(work, { recursive: true, force: true });
    },
  };
}

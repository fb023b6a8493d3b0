// Real servers for the browser tests, started and stopped by our own scripts on 127.0.0.1: sshd
// (with the key pair it authorises) and vsftpd; and startSuite, what a file of tests shares.
import { execFile } from 'node:child_process';
import { appendFileSync, chownSync, lstatSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { ROOT, startHost, launchBrowser } from './harness.js';

const run = promisify(execFile);
const script = (name) => join(ROOT, 'scripts/testenv', name);

// `ids`: the account's uid and gid when the server names them (a server with virtual users).
async function ownerOf(user, ids = {}) {
  const id = async (flag) => Number((await run('id', [flag, user], { encoding: 'utf8' })).stdout.trim());
  const uid = ids.uid !== undefined ? Number(ids.uid) : await id('-u');
  const gid = ids.gid !== undefined ? Number(ids.gid) : await id('-g');
  // Files a test makes on the server side must belong to the login account.
  const give = (path) => {
    chownSync(path, uid, gid);
    if (lstatSync(path).isDirectory()) for (const name of readdirSync(path)) give(join(path, name));
  };
  return give;
}

/**
 * @param {{login?: 'password'|'kbd-password'|'kbd-oath'}} [options]
 * @returns {Promise<{port: number, user: string, password: string, root: string, keyPlain: string,
 *   hostKey: string, home: string, give: (path: string) => void, stop: () => Promise<void>,
 *   down: () => Promise<void>, up: () => Promise<void>}>} home: where a login starts; hostKey: the
 *   server's public key line ("ssh-ed25519 BASE64 comment"); down: the server and every connection
 *   it serves end, as in a restart; up: it listens again on the same port; oneTimeCode(n): with
 *   login 'kbd-oath' (scripts/testenv/sshd-start's SSHD_LOGIN), the code for HOTP counter n
 */
export async function startSshd({ login = 'password' } = {}) {
  const { stdout: out } = await run(script('sshd-start'), [],
    { encoding: 'utf8', timeout: 60000, env: { ...process.env, SSHD_LOGIN: login } });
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
    hostKey: readFileSync(values.host_key, 'utf8').trim(),
    home: (await run('getent', ['passwd', values.user], { encoding: 'utf8' })).stdout.split(':')[5],
    give: await ownerOf(values.user),
    stop: async () => { await run(script('sshd-stop'), [values.dir], { timeout: 30000 }); },
    down: async () => { await run(script('sshd-down'), [values.dir], { timeout: 30000 }); },
    up: async () => { await run(script('sshd-up'), [values.dir], { timeout: 30000 }); },
    oneTimeCode: async (n) =>
      (await run('oathtool', ['--hotp', '-c', String(n), values.oath_secret], { encoding: 'utf8' })).stdout.trim(),
  };
}

// Starts an FTP server script that prints "ready key=value ..." and stops it with its stop script.
async function startFtpScript(name, work, args) {
  const { stdout: out } = await run(script(`${name}-start`), [work, ...args], { encoding: 'utf8', timeout: 60000 });
  const line = out.split('\n').find((l) => l.startsWith('ready '));
  if (!line) throw new Error(`${name}-start did not get ready:\n${out}`);
  const values = Object.fromEntries(line.slice('ready '.length).split(' ').map((pair) => pair.split('=')));
  return {
    port: Number(values.port),
    user: values.user,
    password: values.password,
    root: values.root,
    ca: values.ca,
    give: await ownerOf(values.user, values),
    stop: async () => {
      await run(script(`${name}-stop`), [work], { timeout: 30000 });
      rmSync(work, { recursive: true, force: true });
    },
  };
}

/**
 * Plain FTP (or explicit TLS with `tls`), stopped with the test process at the latest.
 * @returns {Promise<{port: number, user: string, password: string, root: string, ca?: string,
 *   give: (path: string) => void, stop: () => Promise<void>}>}
 */
export function startVsftpd({ tls = false } = {}) {
  const work = mkdtempSync(join(tmpdir(), 'tamsel-vsftpd-'));
  return startFtpScript('vsftpd', work, ['--owner', String(process.pid), ...(tls ? ['--tls'] : [])]);
}

/**
 * pyftpdlib: plain FTP that offers MLSD (vsftpd does not), stopped with the test process at the latest.
 * @returns {Promise<{port: number, user: string, password: string, root: string,
 *   give: (path: string) => void, stop: () => Promise<void>}>}
 */
export function startPyftpdlib() {
  const work = mkdtempSync(join(tmpdir(), 'tamsel-pyftpdlib-'));
  return startFtpScript('pyftpdlib', work, ['--owner', String(process.pid)]);
}

/**
 * The known_hosts line that trusts this sshd, as the host writes it.
 * @param {{port: number, hostKey: string}} sshd
 * @returns {string}
 */
export function knownHostsLine(sshd) {
  const [type, key] = sshd.hostKey.split(/\s+/);
  return `[127.0.0.1]:${sshd.port} ${type} ${key}\n`;
}

/**
 * Makes a started host trust this sshd without asking (its known_hosts holds the key).
 * @param {{home: string}} host
 * @param {{port: number, hostKey: string}} sshd
 */
export function trustSshd(host, sshd) {
  mkdirSync(join(host.home, '.ssh'), { recursive: true });
  appendFileSync(join(host.home, '.ssh', 'known_hosts'), knownHostsLine(sshd));
}

/**
 * What a file of browser tests shares, started side by side: a browser, a host (unless
 * `host: false`), and an sshd, a vsftpd and a pyftpdlib when asked for; the host trusts the
 * sshd's key. Stop it with stopSuite.
 * @returns {Promise<{browser: object, host?: object, sshd?: object, ftp?: object, mlsdFtp?: object}>}
 */
export async function startSuite({ host = true, sshd = false, vsftpd = false, pyftpdlib = false } = {}) {
  const suite = {};
  const parts = [
    launchBrowser().then((b) => { suite.browser = b; }),
    host && startHost().then((h) => { suite.host = h; }),
    sshd && startSshd().then((s) => { suite.sshd = s; }),
    vsftpd && startVsftpd().then((f) => { suite.ftp = f; }),
    pyftpdlib && startPyftpdlib().then((f) => { suite.mlsdFtp = f; }),
  ];
  const started = await Promise.allSettled(parts.filter(Boolean));
  const failed = started.find((outcome) => outcome.status === 'rejected');
  if (failed) {
    await stopSuite(suite);
    throw failed.reason;
  }
  if (suite.host && suite.sshd) trustSshd(suite.host, suite.sshd);
  return suite;
}

/** Stops whatever part of a suite did start. */
export async function stopSuite({ host, browser, sshd, ftp, mlsdFtp } = {}) {
  await browser?.close();
  await host?.stop();
  await sshd?.stop();
  await ftp?.stop();
  await mlsdFtp?.stop();
}

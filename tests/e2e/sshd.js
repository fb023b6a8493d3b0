// A private sshd for browser tests, started and stopped by our own scripts on 127.0.0.1.
import { execFileSync } from 'node:child_process';
import { chownSync, lstatSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { ROOT } from './harness.js';

const script = (name) => join(ROOT, 'scripts/testenv', name);

/**
 * @returns {{dir: string, port: number, user: string, password: string, root: string,
 *   give: (path: string) => void, stop: () => void}}
 */
export function startSshd() {
  const out = execFileSync(script('sshd-start'), [], { encoding: 'utf8', timeout: 60000 });
  const values = Object.fromEntries(out.split('\n').filter((line) => line.includes('='))
    .map((line) => [line.slice(0, line.indexOf('=')), line.slice(line.indexOf('=') + 1)]));
  for (const key of ['dir', 'port', 'user', 'password', 'root']) {
    if (!values[key]) throw new Error(`sshd-start did not report ${key}:\n${out}`);
  }
  const uid = Number(execFileSync('id', ['-u', values.user], { encoding: 'utf8' }).trim());
  const gid = Number(execFileSync('id', ['-g', values.user], { encoding: 'utf8' }).trim());
  // Files the test makes on the server side must belong to the login account.
  const give = (path) => {
    chownSync(path, uid, gid);
    if (lstatSync(path).isDirectory()) for (const name of readdirSync(path)) give(join(path, name));
  };
  return {
    dir: values.dir,
    port: Number(values.port),
    user: values.user,
    password: values.password,
    root: values.root,
    give,
    stop: () => execFileSync(script('sshd-stop'), [values.dir], { timeout: 30000 }),
  };
}

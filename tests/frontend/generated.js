// Files the build generates for the interface (js/icons-data.js) are not in frontend/: they live
// in the build folder, below a folder that mirrors frontend/. TAMSEL_GENERATED names that folder
// (default build/generated/frontend); scripts/test-frontend sets it and makes what is missing.
import { existsSync } from 'node:fs';
import { dirname, isAbsolute, join, relative, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const FRONTEND = join(ROOT, 'frontend');
export const GENERATED = resolve(ROOT, process.env.TAMSEL_GENERATED ?? 'build/generated/frontend');

/**
 * The file that holds `file`, a path below frontend/: the generated one where the build made it,
 * else the file itself.
 * @param {string} file
 * @returns {string}
 */
export function servedFile(file) {
  const below = relative(FRONTEND, file);
  if (below.startsWith('..') || isAbsolute(below)) return file;
  const generated = join(GENERATED, below);
  return existsSync(generated) ? generated : file;
}

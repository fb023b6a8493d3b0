// Slash-separated paths as both sides use them, and the names a listing may safely put into one.

/**
 * The parent folder of a path, looking at "/" only.
 * @param {string} path
 * @returns {string} "/a" for "/a/b/", "/" for "/a", for "" and for a text without "/"
 */
export function parentPath(path) {
  const trimmed = String(path ?? '').replace(/\/+$/, '');
  if (trimmed === '') return '/';
  const slash = trimmed.lastIndexOf('/');
  if (slash <= 0) return '/';
  return trimmed.slice(0, slash);
}

/**
 * Joins a folder and a name with "/".
 * @param {string} dir
 * @param {string} name
 * @returns {string} "/name" under the root "/"
 */
export function joinPath(dir, name) {
  return `${String(dir ?? '').replace(/\/+$/, '')}/${name}`;
}

/**
 * Whether a name from a listing is one plain path component. A hostile server can list names
 * such as "../../.bashrc"; joined to a local folder they would write outside it.
 * @param {unknown} name
 * @returns {boolean}
 */
export function isPlainName(name) {
  return typeof name === 'string' && name !== '' && name !== '.' && name !== '..' &&
    !/[/\\\0]/.test(name);
}

/**
 * A listing with the synthetic ".." entry in front, unless the folder is the root.
 * @param {string} path the listed folder
 * @param {object[]} entries FileEntry records
 * @returns {object[]}
 */
export function withParentEntry(path, entries) {
  if (path === '/' || path === '') return entries;
  return [{ name: '..', path: parentPath(path), kind: 'dir', size: null, modified: null, permissions: null }]
    .concat(entries);
}

/**
 * The folder a typed path names: relative to the current folder unless it starts with "/", "~"
 * standing for the home folder, with "." and ".." resolved and repeated slashes dropped. A path
 * in the Windows form (a drive letter or backslashes) is the system's to read and stays as typed.
 * @param {string} current the folder shown now
 * @param {string} typed what the user typed
 * @param {string|null} [home] the home folder, or null where "~" means nothing special
 * @returns {string} the folder to list; the current folder for an empty text
 */
export function resolveTypedPath(current, typed, home = null) {
  let text = String(typed ?? '').trim();
  if (text === '') return current;
  if (/^[A-Za-z]:(?:[\\/]|$)/.test(text) || text.includes('\\')) return text;
  if (home && (text === '~' || text.startsWith('~/'))) text = `${home}${text.slice(1)}`;
  if (!text.startsWith('/')) text = `${String(current ?? '')}/${text}`;
  const parts = [];
  for (const part of text.split('/')) {
    if (part === '' || part === '.') continue;
    if (part === '..') parts.pop();
    else parts.push(part);
  }
  return `/${parts.join('/')}`;
}

// Inline SVG icons from the generated Solar drawings, and the icon choice for file names.
import { ICONS } from './icons-data.js';

// The soft layer is coloured per tier by the style sheet instead of real transparency.
const rewritten = new Map();

function softLayered(body) {
  let out = rewritten.get(body);
  if (out === undefined) {
    out = body.replace(/<path\b[^>]*>/g, (tag) => {
      if (!/\sopacity="[^"]*"/.test(tag)) return tag;
      return tag.replace(/\sopacity="[^"]*"/, '').replace(/^<path\b/, '<path class="icon-soft"');
    });
    rewritten.set(body, out);
  }
  return out;
}

/**
 * @param {string} name icon name, "folder"
 * @param {number} [size] width and height in pixels
 * @returns {string} the svg markup; empty for an unknown name
 */
export function iconMarkup(name, size = 16) {
  const body = Object.hasOwn(ICONS, name) ? ICONS[name] : undefined;
  if (body === undefined) return '';
  const px = Number(size);
  return `<svg class="icon" viewBox="0 0 24 24" width="${px}" height="${px}" aria-hidden="true">` +
    `${softLayered(body)}</svg>`;
}

const FILE_ICON_TABLE = [
  ['fileText', 'icon--important', ['pdf']],
  ['document', 'icon--important', ['xlsx', 'xls', 'doc', 'docx']],
  ['gallery', 'icon--important', ['png', 'jpg', 'jpeg', 'gif', 'webp', 'svg']],
  ['videocamera', 'icon--important', ['mp4', 'mkv', 'avi', 'mov', 'webm']],
  ['musicNote', 'icon--important', ['mp3', 'ogg', 'flac', 'wav', 'm4a']],
  ['archive', 'icon--important', ['zip', 'tar', 'gz', 'bz2', 'xz', '7z']],
  ['code', 'icon--important', ['yaml', 'yml', 'toml', 'json', 'php', 'java', 'class', 'jar', 'rs',
    'py', 'sh', 'bash', 'fish', 'zsh', 'html', 'css', 'js', 'ts']],
  ['database', 'icon--important', ['sql', 'db', 'sqlite']],
  ['shieldKeyhole', 'icon--important', ['env']],
  ['key', 'icon--important', ['pem', 'pub']],
  ['documentText', 'icon--inactive', ['log', 'txt', 'md']],
  ['shieldKeyhole', 'icon--inactive', ['htaccess']],
  ['settings', 'icon--inactive', ['conf', 'ini']],
];

/** Extension (lower case) -> [icon name, tier class]. */
export const FILE_ICONS = new Map(
  FILE_ICON_TABLE.flatMap(([icon, tier, exts]) => exts.map((ext) => [ext, [icon, tier]])));

const DEFAULT_FILE_ICON = ['file', 'text-dim'];

/**
 * @param {string} name a file name
 * @returns {[string, string]} [icon name, tier class]
 */
export function fileIconFor(name) {
  const text = String(name ?? '');
  const dot = text.lastIndexOf('.');
  const ext = dot === -1 ? '' : text.slice(dot + 1).toLowerCase();
  return FILE_ICONS.get(ext) ?? DEFAULT_FILE_ICON;
}

/** The sidebar's quick-access folder names -> icon names. */
export const QUICK_ACCESS_ICONS = {
  Home: 'home',
  Desktop: 'monitor',
  Documents: 'document',
  Downloads: 'downloadSquare',
  Pictures: 'gallery',
  Music: 'musicNote',
  Videos: 'videocamera',
};

// Platform detection from the user agent, shortcut labels, and the host's desktop hints that
// the style sheets key on (data-platform, data-desktop, data-session, data-tiling).
import { platformInfo } from './ipc.js';
import { t } from './i18n.js';

const userAgent = globalThis.navigator?.userAgent ?? '';

export const isMac = userAgent.includes('Mac');
export const isWindows = !isMac && userAgent.includes('Windows');
export const isLinux = !isMac && !isWindows;
export const platform = isMac ? 'mac' : isWindows ? 'windows' : 'linux';

/** The key-event property of the primary shortcut modifier. */
export const modProp = isMac ? 'metaKey' : 'ctrlKey';

/** Desktops that tile windows: the app then drops its floating gutter. */
export const TILING_DESKTOPS = ['hyprland', 'sway', 'i3', 'river', 'niri'];

/**
 * @param {string} key the key as shown, "N"
 * @param {{shift?: boolean, alt?: boolean}} [options]
 * @returns {string} "⇧⌘N" on mac, "Ctrl+Shift+N" elsewhere, with the modifiers named as the
 *   current language's keyboards print them ("Strg+Umschalt+N")
 */
export function shortcutLabel(key, { shift = false, alt = false } = {}) {
  if (isMac) return `${alt ? '⌥' : ''}${shift ? '⇧' : ''}⌘${key}`;
  return [t('keys.ctrl'), shift && t('keys.shift'), alt && t('keys.alt'), key].filter(Boolean).join('+');
}

/** @returns {string} the label of the delete key: "⌘⌫" on mac, "Del" (as printed) elsewhere */
export function deleteKeyLabel() {
  return isMac ? '⌘⌫' : t('keys.del');
}

/**
 * Sets data-platform at once, then the desktop attributes when the host answers.
 * @returns {Promise<void>} settles when the host's answer has been applied (never rejects)
 */
export function initPlatform() {
  const root = document.documentElement;
  root.dataset.platform = platform;
  return platformInfo().then((info) => {
    const desktop = info?.desktop;
    if (typeof desktop === 'string' && desktop !== '') {
      root.dataset.desktop = desktop;
      if (TILING_DESKTOPS.some((name) => desktop.includes(name))) root.dataset.tiling = 'true';
    }
    const session = info?.session;
    if (typeof session === 'string' && session !== '') root.dataset.session = session;
  }, () => {
    // The user-agent attribute alone is enough to style the page.
  });
}

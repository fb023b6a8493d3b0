// Translations: t() looks a dotted key up in the current language, then in English.
import en from './i18n/en.js';
import ru from './i18n/ru.js';
import es from './i18n/es.js';
import fr from './i18n/fr.js';
import de from './i18n/de.js';
import it from './i18n/it.js';
import pt from './i18n/pt.js';
import pl from './i18n/pl.js';
import zh from './i18n/zh.js';
import ja from './i18n/ja.js';
import ko from './i18n/ko.js';
import tr from './i18n/tr.js';

const DICTIONARIES = new Map([
  ['en', en], ['ru', ru], ['es', es], ['fr', fr], ['de', de], ['it', it],
  ['pt', pt], ['pl', pl], ['zh', zh], ['ja', ja], ['ko', ko], ['tr', tr],
]);

/** Each language's own name, as the settings offer it. */
export const LOCALE_NAMES = {
  en: 'English',
  ru: 'Русский',
  es: 'Español',
  fr: 'Français',
  de: 'Deutsch',
  it: 'Italiano',
  pt: 'Português',
  pl: 'Polski',
  zh: '简体中文',
  ja: '日本語',
  ko: '한국어',
  tr: 'Türkçe',
};

let current = 'en';
const listeners = new Set();

function lookup(dictionary, key) {
  let node = dictionary;
  for (const segment of key.split('.')) {
    if (node === null || typeof node !== 'object' || !Object.hasOwn(node, segment)) return undefined;
    node = node[segment];
  }
  return typeof node === 'string' ? node : undefined;
}

/**
 * @param {string} key dotted key, "connect.errorPort"
 * @param {Record<string, unknown>} [vars] placeholder values; inserted unescaped
 * @returns {string} the text in the current language, else English, else the key itself
 */
export function t(key, vars) {
  let text = lookup(DICTIONARIES.get(current), key) ?? lookup(en, key) ?? key;
  if (vars) {
    for (const [name, value] of Object.entries(vars)) {
      text = text.split(`{${name}}`).join(String(value));
    }
  }
  return text;
}

/** Makes `locale` current and tells the listeners; unknown or unchanged codes do nothing. */
export function setLocale(locale) {
  if (!DICTIONARIES.has(locale) || locale === current) return;
  current = locale;
  for (const fn of [...listeners]) fn(locale);
}

/** @returns {string} the current language code */
export function getLocale() {
  return current;
}

/** @returns {string[]} the registered language codes, in registry order */
export function availableLocales() {
  return [...DICTIONARIES.keys()];
}

/**
 * @param {(locale: string) => void} fn called with the new code after each change
 * @returns {() => void} removes the listener
 */
export function onLocaleChange(fn) {
  listeners.add(fn);
  return () => listeners.delete(fn);
}

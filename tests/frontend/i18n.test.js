import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { t, setLocale, getLocale, availableLocales, onLocaleChange, LOCALE_NAMES } from '../../frontend/js/i18n.js';
import en from '../../frontend/js/i18n/en.js';

const REGISTRY = ['en', 'ru', 'es', 'fr', 'de', 'it', 'pt', 'pl', 'zh', 'ja', 'ko', 'tr'];

const flatten = (dict) =>
  new Map(Object.entries(dict).flatMap(([group, texts]) =>
    Object.entries(texts).map(([key, text]) => [`${group}.${key}`, text])));
const placeholders = (text) => (text.match(/\{\w+\}/g) ?? []).sort();

afterEach(() => setLocale('en'));

test('t looks keys up, falls back to English, then to the key', () => {
  assert.equal(t('connect.errorPort'), 'Port must be a number between 1 and 65535.');
  assert.equal(t('no.such.key'), 'no.such.key');
  assert.equal(t('connect'), 'connect', 'a group is not a text');
  assert.equal(t('connect.errorPort.deeper'), 'connect.errorPort.deeper');
  assert.equal(t('connect.__proto__'), 'connect.__proto__');
  setLocale('de');
  assert.equal(t('siteManager.title'), 'Serververwaltung');
  assert.equal(t('settings.themeEmber'), 'Ember — Dunkel · Kupfer');
  assert.equal(t('common.delete'), 'Löschen');
  assert.equal(t('no.such.key'), 'no.such.key');
});

test('t fills placeholders from the variables, leaving unknown ones intact', () => {
  assert.equal(t('queue.title', { n: 3 }), '3 transfers');
  assert.equal(t('queue.doneSuffix', { done: 2, total: 5 }), '2/5 done');
  assert.equal(t('panels.opening'), 'Opening {name}…');
  assert.equal(t('panels.opening', { other: 1 }), 'Opening {name}…');
  assert.equal(t('siteManager.confirmDelete', { name: 'prod' }), 'Delete "prod"?');
  assert.equal(t('panels.remoteLabel', { host: '<b>&' }), 'REMOTE — <b>&', 'values go in unescaped');
  assert.equal(t('panels.opening', { name: '{name}' }), 'Opening {name}…');
  assert.equal(t('panels.opening', { name: '$& $1' }), 'Opening $& $1…', 'no replacement patterns');
});

test('a placeholder that occurs twice is filled twice', () => {
  // No shipped text repeats one, so check it through the key fallback, which keeps the key text.
  assert.equal(t('{n} and {n}', { n: 7 }), '7 and 7');
});

test('setLocale ignores unknown and unchanged codes and tells listeners of real changes', () => {
  const seen = [];
  const stop = onLocaleChange((code) => seen.push(code));
  setLocale('xx');
  setLocale('en');
  assert.deepEqual(seen, []);
  assert.equal(getLocale(), 'en');
  setLocale('ja');
  setLocale('ja');
  assert.deepEqual(seen, ['ja']);
  assert.equal(getLocale(), 'ja');
  stop();
  setLocale('ko');
  assert.deepEqual(seen, ['ja'], 'a removed listener hears nothing');
});

test('the registry lists the twelve languages in order, each with its own name', () => {
  assert.deepEqual(availableLocales(), REGISTRY);
  assert.deepEqual(Object.keys(LOCALE_NAMES), REGISTRY);
});

test('English holds the groups in order, with the place and key names, then the desktop\'s texts, last', () => {
  assert.deepEqual(Object.keys(en), ['common', 'toolbar', 'welcome', 'connect', 'history', 'panels',
    'queue', 'status', 'dialogs', 'trust', 'login', 'log', 'siteManager', 'settings', 'places', 'keys', 'conflict', 'desktop', 'notify']);
});

test('every language has every English key, with the same placeholders', async () => {
  const english = flatten(en);
  const wanted = [...english.keys()].sort();
  for (const code of REGISTRY.slice(1)) {
    const dict = flatten((await import(`../../frontend/js/i18n/${code}.js`)).default);
    assert.deepEqual([...dict.keys()].sort(), wanted, `${code}: keys`);
    for (const [key, text] of dict) {
      assert.equal(typeof text, 'string', `${code} ${key}`);
      assert.notEqual(text.trim(), '', `${code} ${key} is empty`);
      assert.deepEqual(placeholders(text), placeholders(english.get(key)), `${code} ${key}: placeholders`);
    }
  }
});

test('the startup folder and security hints name Tamsel, and the security hint names the keyring', async () => {
  for (const code of REGISTRY) {
    setLocale(code);
    for (const key of ['settings.startupFolderHint', 'settings.securityHint', 'settings.securityHintMemory']) {
      assert.match(t(key), /Tamsel/, `${code} ${key}`);
    }
    if (code !== 'en') assert.notEqual(t('settings.securityHint'), en.settings.securityHint, `${code} translates it`);
  }
  setLocale('en');
  assert.match(t('settings.securityHint'), /keyring/);
  assert.doesNotMatch(t('settings.securityHint'), /stored in Tamsel's local database/);
});

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { JSDOM } from 'jsdom';
import { ICONS, ICONS_LICENSE } from '../../frontend/js/icons-data.js';
import { iconMarkup, fileIconFor, QUICK_ACCESS_ICONS } from '../../frontend/js/icons.js';

const NAMES = ['folder', 'folderAdd', 'copy', 'addCircle', 'serverSquare', 'dangerTriangle', 'upload',
  'download', 'downloadSquare', 'clock', 'refresh', 'trash', 'pen', 'history', 'settings', 'home',
  'monitor', 'document', 'documentText', 'gallery', 'musicNote', 'videocamera', 'ssd', 'database',
  'star', 'link', 'lockPassword', 'playCircle', 'pauseCircle', 'closeCircle', 'arrowUp', 'altArrowUp',
  'altArrowDown', 'code', 'archive', 'shieldKeyhole', 'file', 'fileText', 'eye', 'eyeClosed', 'key', 'close'];

const { document } = new JSDOM('<!DOCTYPE html><body></body>').window;
function parse(markup) {
  const host = document.createElement('div');
  host.innerHTML = markup;
  return host;
}

test('the generated table holds the 42 two-tone drawings and their licence', () => {
  assert.deepEqual(Object.keys(ICONS).sort(), [...NAMES].sort());
  for (const name of NAMES) {
    const paths = parse(`<svg>${ICONS[name]}</svg>`).querySelectorAll('path');
    const soft = [...paths].filter((p) => p.hasAttribute('opacity'));
    assert.ok(paths.length >= 2, `${name} has paths`);
    assert.ok(soft.length >= 1 && soft.length <= 2, `${name} has one or two soft layers`);
  }
  assert.equal(ICONS_LICENSE.license, 'CC BY 4.0');
  assert.match(ICONS_LICENSE.name, /Solar/);
});

test('iconMarkup wraps the drawing and turns the half-opacity layer into icon-soft', () => {
  const host = parse(iconMarkup('trash', 14));
  const svg = host.firstElementChild;
  assert.equal(host.children.length, 1);
  assert.equal(svg.tagName.toLowerCase(), 'svg');
  assert.equal(svg.getAttribute('class'), 'icon');
  assert.equal(svg.getAttribute('viewBox'), '0 0 24 24');
  assert.equal(svg.getAttribute('width'), '14');
  assert.equal(svg.getAttribute('height'), '14');
  assert.equal(svg.getAttribute('aria-hidden'), 'true');
  const soft = svg.querySelectorAll('path.icon-soft');
  assert.equal(soft.length, 1);
  assert.equal(svg.querySelectorAll('[opacity]').length, 0, 'no real transparency left');
  assert.equal(svg.querySelectorAll('path').length, parse(`<svg>${ICONS.trash}</svg>`).querySelectorAll('path').length);
});

test('iconMarkup defaults to 16 px, is stable, and gives nothing for unknown names', () => {
  const svg = parse(iconMarkup('folder')).firstElementChild;
  assert.equal(svg.getAttribute('width'), '16');
  assert.equal(iconMarkup('folder'), iconMarkup('folder', 16));
  for (const name of ['nope', '', 'constructor', '__proto__', 'toString', undefined]) {
    assert.equal(iconMarkup(name), '', String(name));
  }
  for (const name of NAMES) {
    assert.equal(parse(iconMarkup(name)).querySelectorAll('[opacity]').length, 0, name);
  }
});

test('fileIconFor picks the icon and tier from the last extension', () => {
  const cases = [
    ['photo.JPG', 'gallery', 'icon--important'],
    ['archive.tar.gz', 'archive', 'icon--important'],
    ['README', 'file', 'text-dim'],
    ['.htaccess', 'shieldKeyhole', 'icon--inactive'],
    ['.env', 'shieldKeyhole', 'icon--important'],
    ['report.pdf', 'fileText', 'icon--important'],
    ['budget.XLSX', 'document', 'icon--important'],
    ['main.rs', 'code', 'icon--important'],
    ['dump.sqlite', 'database', 'icon--important'],
    ['id_ed25519.pub', 'key', 'icon--important'],
    ['notes.md', 'documentText', 'icon--inactive'],
    ['nginx.conf', 'settings', 'icon--inactive'],
    ['song.flac', 'musicNote', 'icon--important'],
    ['clip.webm', 'videocamera', 'icon--important'],
    ['weird.', 'file', 'text-dim'],
    ['data.bin', 'file', 'text-dim'],
    ['a.constructor', 'file', 'text-dim'],
  ];
  for (const [name, icon, tier] of cases) assert.deepEqual([...fileIconFor(name)], [icon, tier], name);
});

test('every icon the tables name exists', () => {
  assert.deepEqual(Object.keys(QUICK_ACCESS_ICONS),
    ['Home', 'Desktop', 'Documents', 'Downloads', 'Pictures', 'Music', 'Videos']);
  for (const icon of Object.values(QUICK_ACCESS_ICONS)) assert.ok(ICONS[icon], icon);
  for (const name of ['x.pdf', 'x.doc', 'x.png', 'x.mp4', 'x.mp3', 'x.zip', 'x.js', 'x.sql', 'x.env',
    'x.pem', 'x.log', 'x.htaccess', 'x.ini', 'x']) {
    assert.ok(ICONS[fileIconFor(name)[0]], name);
  }
});

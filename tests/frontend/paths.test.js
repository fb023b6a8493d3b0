import { test } from 'node:test';
import assert from 'node:assert/strict';
import { parentPath, withParentEntry, joinPath, isPlainName, resolveTypedPath } from '../../frontend/js/paths.js';
import { entry } from './workspace.js';

test('parentPath and the ".." entry', () => {
  const cases = [['/a/b/', '/a'], ['/a/b', '/a'], ['/a', '/'], ['/', '/'], ['', '/'], ['name', '/'],
    ['C:\\Users\\x', '/'], ['/a//', '/'], ['/srv/www///', '/srv']];
  for (const [path, parent] of cases) assert.equal(parentPath(path), parent, path);
  assert.deepEqual(withParentEntry('/', [entry('x')]).map((e) => e.name), ['x']);
  assert.deepEqual(withParentEntry('', []), []);
  assert.deepEqual(withParentEntry('/a', [entry('x')])[0],
    { name: '..', path: '/', kind: 'dir', size: null, modified: null, permissions: null });
});

test('joined paths, and which listed names may become part of a local path', () => {
  for (const [dir, name, joined] of [['/', 'a', '/a'], ['/srv/', 'a', '/srv/a'], ['/srv//', 'a', '/srv/a'], ['', 'a', '/a']]) {
    assert.equal(joinPath(dir, name), joined, `${dir} + ${name}`);
  }
  for (const name of ['a', 'a.txt', '.bashrc', '...', 'with space', 'ünï']) assert.equal(isPlainName(name), true, name);
  for (const name of ['', '.', '..', '../x', 'a/b', 'a\\b', 'a\0b', null, 7]) assert.equal(isPlainName(name), false, String(name));
});

test('a typed path resolves against the folder shown, "~" and the dots', () => {
  const cases = [
    // current, typed, home, expected
    ['/srv/www', '/etc', null, '/etc'],
    ['/srv/www', '  /etc/  ', null, '/etc'],
    ['/srv/www', 'logs', null, '/srv/www/logs'],
    ['/srv/www', '../cache/./x', null, '/srv/cache/x'],
    ['/srv/www', '/../..', null, '/'],
    ['/', '//a//b/', null, '/a/b'],
    ['/srv', '', null, '/srv'],
    ['/srv', '~', '/home/ann', '/home/ann'],
    ['/srv', '~/docs', '/home/ann', '/home/ann/docs'],
    ['/srv', '~', null, '/srv/~'],
    ['/srv', '~user', '/home/ann', '/srv/~user'],
    ['C:\\Users', 'D:\\data', null, 'D:\\data'],
    ['/srv', 'C:/x', null, 'C:/x'],
  ];
  for (const [current, typed, home, want] of cases) {
    assert.equal(resolveTypedPath(current, typed, home), want, `${typed} in ${current}`);
  }
});

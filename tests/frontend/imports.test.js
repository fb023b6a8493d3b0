// The interface's module graph, read from the files: no circle, static imports only, and the
// rooms kept apart (only ipc reaches the transport, components reach the host through actions,
// and only main and the keyboard module reach into the components).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync, existsSync } from 'node:fs';
import { join, relative, dirname, resolve } from 'node:path';
import { FRONTEND } from './harness.js';
import { servedFile } from './generated.js';

const JS = join(FRONTEND, 'js');

function jsFiles(dir) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((item) => {
    const path = join(dir, item.name);
    if (item.isDirectory()) return jsFiles(path);
    return item.name.endsWith('.js') ? [path] : [];
  });
}

// Whole-line comments and comment blocks go first, so that prose about imports is not read.
const withoutComments = (source) => source.replace(/\/\*[\s\S]*?\*\//g, '').replace(/^\s*\/\/.*$/gm, '');

/** @returns {{imports: string[], dynamic: number}} the module's import specifiers */
function importsOf(source) {
  const code = withoutComments(source);
  const imports = [];
  for (const match of code.matchAll(/^\s*(?:import|export)\b[^'";]*?\bfrom\s*['"]([^'"]+)['"]/gm)) imports.push(match[1]);
  for (const match of code.matchAll(/^\s*import\s*['"]([^'"]+)['"]/gm)) imports.push(match[1]);
  return { imports, dynamic: [...code.matchAll(/\bimport\s*\(/g)].length };
}

/** The graph of frontend/js: module -> the modules it imports, as paths under js/. */
function readGraph() {
  const graph = new Map();
  const dynamic = [];
  const unresolved = [];
  for (const file of jsFiles(JS)) {
    const name = relative(JS, file);
    const found = importsOf(readFileSync(file, 'utf8'));
    if (found.dynamic > 0) dynamic.push(name);
    const targets = [];
    for (const specifier of found.imports) {
      const target = resolve(dirname(file), specifier);
      // Files the build generates are found where it writes them.
      if (!existsSync(servedFile(target))) unresolved.push(`${name} -> ${specifier}`);
      targets.push(relative(JS, target));
    }
    graph.set(name, targets);
  }
  return { graph, dynamic, unresolved };
}

/** @returns {string[]|null} one circle as a path that ends where it starts, or null */
function findCircle(graph) {
  const done = new Set();
  const path = [];
  const onPath = new Set();
  function visit(node) {
    if (onPath.has(node)) return [...path.slice(path.indexOf(node)), node];
    if (done.has(node)) return null;
    onPath.add(node);
    path.push(node);
    for (const next of graph.get(node) ?? []) {
      const circle = visit(next);
      if (circle) return circle;
    }
    path.pop();
    onPath.delete(node);
    done.add(node);
    return null;
  }
  for (const node of graph.keys()) {
    const circle = visit(node);
    if (circle) return circle;
  }
  return null;
}

test('the circle finder finds a circle and passes a tree', () => {
  const circle = new Map([['a', ['b']], ['b', ['c']], ['c', ['b']], ['d', ['a']]]);
  assert.deepEqual(findCircle(circle), ['b', 'c', 'b']);
  assert.equal(findCircle(new Map([['a', ['b', 'c']], ['b', ['c']], ['c', []]])), null);
  assert.deepEqual(importsOf("import { a,\n  b } from './x.js';\n// import { c } from './y.js';\nexport { d } from './z.js';\nimport './w.js';\n"),
    { imports: ['./x.js', './z.js', './w.js'], dynamic: 0 });
});

test('the interface modules import each other statically and without a circle', () => {
  const { graph, dynamic, unresolved } = readGraph();
  assert.ok(graph.has('main.js') && graph.size > 20, 'the whole tree was read');
  assert.deepEqual(unresolved, [], 'every import names a file that exists');
  assert.deepEqual(dynamic, [], 'a dynamic import would hide a missing module');
  const circle = findCircle(graph);
  assert.equal(circle, null, `import circle: ${circle?.join(' -> ')}`);
});

test('only ipc reaches the transport, components reach the host through actions, and only main and the keys reach into the components', () => {
  const { graph } = readGraph();
  const isComponent = (name) => name.startsWith('components/');
  const breaches = [];
  for (const [name, targets] of graph) {
    for (const target of targets) {
      if (target === 'ipc/transport.js' && name !== 'ipc.js') breaches.push(`${name} -> ${target}`);
      if (target === 'ipc.js' && isComponent(name)) breaches.push(`${name} -> ${target}`);
      if (isComponent(target) && !isComponent(name) && name !== 'main.js' && name !== 'shortcuts.js') {
        breaches.push(`${name} -> ${target}`);
      }
    }
  }
  assert.deepEqual(breaches, []);
});

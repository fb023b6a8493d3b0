import { test } from 'node:test';
import assert from 'node:assert/strict';
import { JSDOM } from 'jsdom';
import { escapeHtml } from '../../frontend/js/dom.js';

test('escapeHtml gives empty text for null and undefined', () => {
  assert.equal(escapeHtml(null), '');
  assert.equal(escapeHtml(undefined), '');
  assert.equal(escapeHtml(0), '0');
});

test('escaped text shows literally in element text and in double-quoted attributes', () => {
  const { document } = new JSDOM('<!DOCTYPE html><body></body>').window;
  const texts = [
    '<img src=x onerror=alert(1)>',
    'a "quoted" name.txt',
    '"><script>alert(1)</script>',
    'Tom & Jerry &amp; co',
    "it's <b>bold</b>",
    '&lt;already escaped&gt;',
  ];
  for (const text of texts) {
    const host = document.createElement('div');
    host.innerHTML = `<span title="${escapeHtml(text)}" data-name="${escapeHtml(text)}">${escapeHtml(text)}</span>`;
    assert.equal(host.children.length, 1, text);
    const span = host.firstElementChild;
    assert.equal(span.children.length, 0, `no element injected by ${text}`);
    assert.equal(span.textContent, text);
    assert.equal(span.getAttribute('title'), text);
    assert.equal(span.dataset.name, text);
  }
});

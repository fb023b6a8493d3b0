// Markup helpers.

const ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;' };

/**
 * Makes a text safe inside markup, as element text and inside a double-quoted attribute value.
 * @param {unknown} str
 * @returns {string} the escaped text; empty for null or undefined
 */
export function escapeHtml(str) {
  if (str === null || str === undefined) return '';
  return String(str).replace(/[&<>"]/g, (c) => ESCAPES[c]);
}

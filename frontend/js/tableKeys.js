// The file table's keyboard model and column arithmetic, as plain functions of the table's names:
// a focus row moved by the arrows, Home/End and PageUp/PageDown, the selection that Shift extends
// and Ctrl+Space toggles, type-to-find, and which columns give way in a narrow table.

const PARENT = '..';

/**
 * The focus row after a movement key.
 * @param {number} count rows in the table
 * @param {number} focus the focus row's index, -1 when there is none
 * @param {string} key "ArrowUp", "ArrowDown", "Home", "End", "PageUp" or "PageDown"
 * @param {number} page rows that one page moves
 * @returns {number|null} the new index (-1 for an empty table); null when the key moves nothing
 */
export function movedFocus(count, focus, key, page) {
  if (count === 0) return -1;
  const from = focus < 0 ? -1 : Math.min(focus, count - 1);
  const step = Math.max(1, page);
  let to;
  switch (key) {
    case 'ArrowDown': to = from + 1; break;
    case 'ArrowUp': to = from < 0 ? 0 : from - 1; break;
    case 'Home': to = 0; break;
    case 'End': to = count - 1; break;
    case 'PageDown': to = (from < 0 ? 0 : from) + step; break;
    case 'PageUp': to = (from < 0 ? 0 : from) - step; break;
    default: return null;
  }
  return Math.max(0, Math.min(count - 1, to));
}

// The selectable names (all but "..") from `a` to `b`, both included, in table order.
function range(names, a, b) {
  const [lo, hi] = a <= b ? [a, b] : [b, a];
  return names.slice(lo, hi + 1).filter((name) => name !== PARENT);
}

/**
 * What a key does to the table: a new focus row and, unless only the focus moves, a new selection.
 * Plain movement selects the focus row alone; Shift extends from the anchor (the old focus row when
 * there is none); Ctrl (or Cmd) moves the focus only; Ctrl+Space toggles the focus row; Space
 * selects it alone; Enter opens it.
 * @param {{names: string[], focus: number, selected: string[], anchor: string|null}} table
 *   names: every row's name in table order, ".." included
 * @param {{key: string, shift?: boolean, ctrl?: boolean}} press ctrl stands for Ctrl or Cmd
 * @param {number} page rows that PageUp and PageDown move
 * @returns {null | {focus: number, selected?: string[], anchor?: string|null, open?: string}}
 *   null when the key is not the table's
 */
export function keyAction({ names, focus, selected, anchor }, { key, shift = false, ctrl = false }, page) {
  const moved = movedFocus(names.length, focus, key, page);
  if (moved !== null) {
    if (moved < 0) return null;
    const name = names[moved];
    if (ctrl && !shift) return { focus: moved };
    if (shift) {
      let from = anchor === null || anchor === undefined ? -1 : names.indexOf(anchor);
      let nextAnchor = anchor;
      if (from < 0) {
        from = focus >= 0 && focus < names.length ? focus : moved;
        nextAnchor = names[from] === PARENT ? null : names[from];
      }
      return { focus: moved, selected: range(names, from, moved), anchor: nextAnchor };
    }
    return name === PARENT ? { focus: moved, selected: [], anchor: null } : { focus: moved, selected: [name], anchor: name };
  }
  if (focus < 0 || focus >= names.length) return null;
  const name = names[focus];
  if (key === ' ' && ctrl) {
    if (name === PARENT) return { focus };
    const set = new Set(selected);
    if (set.has(name)) set.delete(name);
    else set.add(name);
    return { focus, selected: names.filter((n) => set.has(n)), anchor: name };
  }
  if (key === ' ' && !shift) {
    return name === PARENT ? { focus, selected: [], anchor: null } : { focus, selected: [name], anchor: name };
  }
  if (key === 'Enter' && !shift && !ctrl) return { focus, open: name };
  return null;
}

/**
 * The row that typing finds: the first name, from `start` on and wrapping around, that begins
 * with the typed text, ignoring case. A text of one letter typed again and again steps through the
 * names that begin with that letter. ".." is never found.
 * @param {string[]} names every row's name in table order
 * @param {number} focus the focus row's index, -1 when there is none
 * @param {string} typed what was typed since the last pause
 * @returns {number} the index found, -1 when no name matches
 */
export function findByTyping(names, focus, typed) {
  const text = typed.toLocaleLowerCase();
  if (text === '' || names.length === 0) return -1;
  const repeated = [...text].every((c) => c === text[0]);
  // A fresh letter, or the same one again, moves on; a longer text may still match the focus row.
  const prefix = repeated ? text[0] : text;
  const start = repeated || focus < 0 ? focus + 1 : focus;
  for (let k = 0; k < names.length; k++) {
    const i = (((start + k) % names.length) + names.length) % names.length;
    const name = names[i];
    if (name !== PARENT && name.toLocaleLowerCase().startsWith(prefix)) return i;
  }
  return -1;
}

/** The columns besides Name, with the width each takes (its cell and the gap after it). */
export const OPTIONAL_COLUMNS = { modified: 152, kind: 60, size: 80 };
/** Name keeps at least this share of a row. */
export const NAME_SHARE = 0.4;
/** The order in which the other columns give way: Type first, then Modified; Size stays. */
export const GIVE_WAY = ['kind', 'modified'];

/**
 * The columns a row of this width shows besides Name, so that Name keeps its share.
 * @param {number} width the inner width of a row in pixels
 * @returns {string[]} of "modified", "kind" and "size", in table order
 */
export function shownColumns(width) {
  const shown = new Set(Object.keys(OPTIONAL_COLUMNS));
  const fixed = () => [...shown].reduce((sum, col) => sum + OPTIONAL_COLUMNS[col], 0);
  for (const col of GIVE_WAY) {
    if (width - fixed() >= NAME_SHARE * width) break;
    shown.delete(col);
  }
  return Object.keys(OPTIONAL_COLUMNS).filter((col) => shown.has(col));
}

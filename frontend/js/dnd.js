// Drag and drop inside the workspace: file drags carry a JSON payload under their own data type,
// folder rows open when a drag lingers on them, and the tab bar's drags are tracked here because
// a drag's data can only be read at its start and at the drop.

/** Data type of every file drag's payload; drags without it (from the desktop) are ignored. */
export const PAYLOAD_TYPE = 'application/x-tamsel-payload';

/** How long a drag must linger over a folder row or a pane before it opens, in ms. */
export const HOVER_OPEN_DELAY = 900;

/** The tracking value while no tab is being dragged (null means the Local tab). */
export const NO_TAB_DRAG = undefined;

let draggedTabId = NO_TAB_DRAG;

/** @param {string|null|undefined} id the dragged tab's id, null for Local, NO_TAB_DRAG when none */
export function setDraggedTabId(id) {
  draggedTabId = id;
}

/** @returns {string|null|undefined} the dragged tab's id, null for Local, NO_TAB_DRAG when none */
export function getDraggedTabId() {
  return draggedTabId;
}

/** @param {DragEvent} event @returns {boolean} the drag carries a file payload */
export function hasPayload(event) {
  const types = event.dataTransfer?.types;
  return !!types && Array.from(types).includes(PAYLOAD_TYPE);
}

/**
 * Makes an element the drag source of one entry. The payload may be a function, asked at the
 * moment the drag starts, so that it reflects the selection of that moment; when it gives null
 * the drag does not start.
 * @param {HTMLElement} element
 * @param {{name: string}} entry
 * @param {object|(() => object|null)} payload
 */
export function makeDraggable(element, entry, payload) {
  if (entry?.name === '..') return;
  element.draggable = true;
  const row = () => element.closest('.file-row') ?? element;
  let dragging = false;
  element.addEventListener('dragstart', (event) => {
    const value = typeof payload === 'function' ? payload() : payload;
    if (!value) {
      event.preventDefault();
      return;
    }
    event.dataTransfer.effectAllowed = 'move';
    event.dataTransfer.setData(PAYLOAD_TYPE, JSON.stringify(value));
    dragging = true;
    // Faded on the next frame: the drag image is taken from the row as it looks now.
    requestAnimationFrame(() => {
      if (dragging) row().classList.add('dragging');
    });
  });
  element.addEventListener('dragend', () => {
    dragging = false;
    row().classList.remove('dragging');
  });
}

// Drop targets that currently show a hover; a drop taken by an inner target, or a drag that ends
// elsewhere, never sends them a dragleave, so they are reset from the window.
const hovered = new Set();

function resetAllTargets() {
  for (const reset of [...hovered]) reset();
}

if (typeof window !== 'undefined') {
  // Capture phase: an inner target stops the drop from bubbling.
  window.addEventListener('drop', resetAllTargets, true);
  window.addEventListener('dragend', resetAllTargets, true);
}

/**
 * Makes an element a drop target for file payloads.
 * @param {HTMLElement} element
 * @param {{onDrop: (payload: object) => void, onHoverChange?: (on: boolean) => void,
 *   onHoverHold?: () => void}} handlers
 */
export function makeDropTarget(element, { onDrop, onHoverChange, onHoverHold }) {
  let timer = null;
  let hovering = false;

  const stopTimer = () => {
    clearTimeout(timer);
    timer = null;
  };
  const reset = () => {
    stopTimer();
    hovered.delete(reset);
    if (hovering) {
      hovering = false;
      onHoverChange?.(false);
    }
  };

  element.addEventListener('dragover', (event) => {
    if (!hasPayload(event)) return;
    event.preventDefault();
    event.dataTransfer.dropEffect = 'move';
    if (!hovering) {
      hovering = true;
      hovered.add(reset);
    }
    onHoverChange?.(true);
    if (onHoverHold && timer === null) {
      timer = setTimeout(() => {
        timer = null;
        // A row that was scrolled away or replaced meanwhile opens nothing.
        if (element.isConnected) onHoverHold();
      }, HOVER_OPEN_DELAY);
    }
  });
  element.addEventListener('dragleave', (event) => {
    const to = event.relatedTarget;
    if (to instanceof Node && element.contains(to)) return;
    reset();
  });
  element.addEventListener('drop', (event) => {
    if (!hasPayload(event)) return;
    event.preventDefault();
    event.stopPropagation();
    reset();
    const text = event.dataTransfer.getData(PAYLOAD_TYPE);
    if (!text) return;
    let payload;
    try {
      payload = JSON.parse(text);
    } catch {
      return;
    }
    if (payload && typeof payload === 'object') onDrop(payload);
  });
}

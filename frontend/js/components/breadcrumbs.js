// A slash-separated path as clickable segments: the root, then one per folder.

function segment(tag, text, className) {
  const el = document.createElement(tag);
  el.className = className;
  el.textContent = text;
  if (tag === 'button') el.type = 'button';
  return el;
}

/**
 * Rebuilds the breadcrumb segments of a path.
 * @param {HTMLElement} container
 * @param {string} path "/home/user/docs"
 * @param {(path: string) => void} onNavigate called with the path of a clicked segment
 */
export function renderBreadcrumbs(container, path, onNavigate) {
  container.replaceChildren();
  const root = segment('button', '/', 'breadcrumb-seg');
  root.dataset.path = '/';
  root.addEventListener('click', () => onNavigate('/'));
  container.append(root);

  const parts = String(path ?? '').split('/').filter((part) => part !== '');
  let accumulated = '';
  parts.forEach((part, i) => {
    accumulated += `/${part}`;
    if (i === parts.length - 1) {
      container.append(segment('span', part, 'breadcrumb-seg current'));
      return;
    }
    const target = accumulated;
    const button = segment('button', part, 'breadcrumb-seg');
    button.dataset.path = target;
    button.addEventListener('click', () => onNavigate(target));
    container.append(button, segment('span', '/', 'breadcrumb-sep'));
  });
}

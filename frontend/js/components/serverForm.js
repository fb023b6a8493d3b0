// The server fields that the connect dialog and the site manager share: the protocol control,
// host, user name and port, password with show/hide, and the SSH key section with Browse.
import { escapeHtml } from '../dom.js';
import { t } from '../i18n.js';
import { iconMarkup } from '../icons.js';
import { PROTOCOLS, PROTOCOL_LABELS, DEFAULT_PORTS, chooseKeyFile } from '../connectActions.js';

// An example name, reserved for documentation, so that nobody mistakes it for a real server.
export const HOST_PLACEHOLDER = 'sftp.example.com';

/**
 * @param {string} labelKey
 * @param {string} field the data-field name
 * @param {{type?: string, placeholder?: string|number, extraClass?: string}} [options]
 * @returns {string} markup of one labelled text field
 */
export function textField(labelKey, field, { type = 'text', placeholder = '', extraClass = '' } = {}) {
  return `<label class="field${extraClass ? ` ${extraClass}` : ''}">` +
    `<span class="field-label">${escapeHtml(t(labelKey))}</span>` +
    `<input class="field-input" type="${type}" data-field="${field}" placeholder="${escapeHtml(placeholder)}" ` +
    'autocomplete="off" autocapitalize="off" spellcheck="false"></label>';
}

/** @returns {string} the segmented protocol control with `protocol` active */
export function protocolControl(protocol) {
  const items = PROTOCOLS.map((p) =>
    `<button type="button" class="segmented-item${p === protocol ? ' active' : ''}" data-protocol="${p}">` +
    `${escapeHtml(PROTOCOL_LABELS[p])}</button>`).join('');
  return `<div class="segmented" data-role="protocol">${items}</div>`;
}

/** @returns {string} host, user name with port, password, and the key section */
export function serverFields(protocol, keyHintKey) {
  return textField('connect.host', 'host', { placeholder: HOST_PLACEHOLDER }) +
    '<div class="field-row">' +
    textField('connect.username', 'username') +
    textField('connect.port', 'port', { placeholder: DEFAULT_PORTS[protocol] ?? '', extraClass: 'field-port' }) +
    '</div>' +
    '<div class="field">' +
    `<span class="field-label">${escapeHtml(t('connect.password'))}</span>` +
    '<div class="field-with-icon">' +
    `<input class="field-input" type="password" data-field="password" autocomplete="off" aria-label="${escapeHtml(t('connect.password'))}">` +
    `<button type="button" class="field-icon-btn" data-action="toggle-pass" title="${escapeHtml(t('connect.showPassword'))}" ` +
    `aria-label="${escapeHtml(t('connect.showPassword'))}" aria-pressed="false">${iconMarkup('eye', 15)}</button>` +
    '</div></div>' +
    '<div class="key-section" data-role="key-section">' +
    `<p class="field-hint">${escapeHtml(t(keyHintKey))}</p>` +
    '<div class="field">' +
    `<span class="field-label">${escapeHtml(t('connect.keyFile'))}</span>` +
    '<div class="field-with-btn">' +
    `<input class="field-input" type="text" data-field="keyPath" autocomplete="off" spellcheck="false" aria-label="${escapeHtml(t('connect.keyFile'))}">` +
    `<button type="button" class="btn btn-ghost" data-action="browse">${escapeHtml(t('connect.browse'))}</button>` +
    '</div></div></div>';
}

/** Puts the form's values into the fields as properties, never as markup. */
export function fillFields(root, form) {
  for (const input of root.querySelectorAll('[data-field]')) {
    input.value = form[input.dataset.field] ?? '';
  }
}

/** Shows the protocol as chosen: active button, key section for SFTP only, default port. */
export function showProtocol(root, protocol) {
  for (const button of root.querySelectorAll('[data-protocol]')) {
    button.classList.toggle('active', button.dataset.protocol === protocol);
  }
  const keySection = root.querySelector('[data-role="key-section"]');
  if (keySection) keySection.classList.toggle('is-hidden', protocol !== 'sftp');
  // The placeholder shows only while the field is empty, which is exactly when it applies.
  const port = root.querySelector('[data-field="port"]');
  if (port) port.placeholder = String(DEFAULT_PORTS[protocol] ?? '');
}

/**
 * Wires the shared fields: typing writes into `form`, the protocol control, show/hide, Browse.
 * @param {HTMLElement} root
 * @param {object} form the module's form object, changed in place
 */
export function wireServerFields(root, form) {
  root.addEventListener('input', (event) => {
    const field = event.target.dataset?.field;
    if (field) form[field] = event.target.value;
  });
  root.addEventListener('click', (event) => {
    const protocolButton = event.target.closest('[data-protocol]');
    if (protocolButton && root.contains(protocolButton)) {
      form.protocol = protocolButton.dataset.protocol;
      showProtocol(root, form.protocol);
      return;
    }
    const action = event.target.closest('[data-action]')?.dataset.action;
    if (action === 'toggle-pass') {
      const input = root.querySelector('[data-field="password"]');
      const shown = input.type === 'password';
      input.type = shown ? 'text' : 'password';
      const toggle = root.querySelector('[data-action="toggle-pass"]');
      toggle.innerHTML = iconMarkup(shown ? 'eyeClosed' : 'eye', 15);
      toggle.setAttribute('aria-pressed', String(shown));
    } else if (action === 'browse') {
      chooseKeyFile().then((path) => {
        // Cancelled, or no dialog (the --serve mode): nothing changes.
        if (path === null) return;
        form.keyPath = path;
        const input = root.querySelector('[data-field="keyPath"]');
        if (input) input.value = path;
      });
    }
  });
}

// The question about a host key or certificate the host cannot trust by itself: what the server
// showed (fingerprint in a fixed-width font, OpenSSH's randomart for SSH keys, the certificate's
// names, dates and faults) and the choices. "Reject" has the focus and Escape rejects, so no key
// press trusts anything by accident; a changed key offers only "Replace" against "Reject".
import { state } from '../store.js';
import { t } from '../i18n.js';
import { escapeHtml } from '../dom.js';
import { openDialog, dialogHeader } from '../dialog.js';
import { decideTrust } from '../trustActions.js';

let shown = null;
let shownId = null;
let shownLanguage = null;

function field(labelKey, value, role, mono = false) {
  return `<div class="trust-field"><div class="trust-label">${escapeHtml(t(labelKey))}</div>` +
    `<div class="trust-value${mono ? ' trust-mono' : ''}" data-role="${role}">${escapeHtml(value)}</div></div>`;
}

function button(decision, labelKey, kind) {
  return `<button type="button" class="btn ${kind}" data-decision="${decision}">${escapeHtml(t(labelKey))}</button>`;
}

function titleKey(prompt) {
  if (prompt.kind === 'tls-certificate') return prompt.changed ? 'trust.certChangedTitle' : 'trust.certTitle';
  return prompt.changed ? 'trust.keyChangedTitle' : 'trust.keyTitle';
}

function bodyMarkup(prompt) {
  const where = `${prompt.host}:${prompt.port}`;
  const parts = [];
  if (prompt.kind === 'tls-certificate') {
    parts.push(`<p class="dialog-text">${escapeHtml(t(prompt.changed ? 'trust.certChangedText' : 'trust.certText', { host: where }))}</p>`);
    const problems = Array.isArray(prompt.problems) ? prompt.problems : [];
    if (problems.length > 0) {
      parts.push(`<ul class="trust-problems" data-role="trust-problems">` +
        problems.map((p) => `<li>${escapeHtml(p)}</li>`).join('') + '</ul>');
    }
    parts.push(field('trust.subject', prompt.subject ?? '', 'trust-subject'));
    parts.push(field('trust.issuer', prompt.issuer ?? '', 'trust-issuer'));
    parts.push(field('trust.validity', t('trust.validityRange', { from: prompt.validFrom ?? '', until: prompt.validUntil ?? '' }), 'trust-validity'));
  } else {
    parts.push(`<p class="dialog-text">${escapeHtml(t(prompt.changed ? 'trust.keyChangedText' : 'trust.keyText', { host: where }))}</p>`);
    parts.push(field('trust.keyType', prompt.keyType ?? '', 'trust-key-type'));
  }
  if (prompt.changed && prompt.previousFingerprint) {
    parts.push(field('trust.previousFingerprint', prompt.previousFingerprint, 'trust-previous', true));
  }
  parts.push(field(prompt.changed ? 'trust.newFingerprint' : 'trust.fingerprint', prompt.fingerprint ?? '', 'trust-fingerprint', true));
  if (prompt.kind !== 'tls-certificate' && prompt.randomart) {
    parts.push(`<pre class="trust-randomart trust-mono" data-role="trust-randomart" aria-hidden="true">${escapeHtml(prompt.randomart)}</pre>`);
  }
  return parts.join('');
}

function footerMarkup(prompt) {
  const reject = button('reject', 'trust.reject', 'btn-ghost');
  if (prompt.kind !== 'tls-certificate' && prompt.changed) {
    return `<div class="dialog-footer">${reject}<div class="spacer"></div>${button('replace', 'trust.replace', 'btn-danger')}</div>`;
  }
  const always = prompt.kind === 'tls-certificate' ? 'trust.alwaysCert' : 'trust.always';
  return `<div class="dialog-footer">${reject}<div class="spacer"></div>` +
    `${button('once', 'trust.once', 'btn-ghost')}${button('always', always, 'btn-accent')}</div>`;
}

function markup(prompt) {
  const warning = prompt.changed;
  return dialogHeader({
    icon: warning ? 'dangerTriangle' : 'shieldKeyhole',
    iconClass: warning ? 'text-red' : 'icon icon--important',
    title: t(titleKey(prompt)),
    closable: false,
  }) + `<div class="dialog-body">${bodyMarkup(prompt)}</div>${footerMarkup(prompt)}`;
}

/** Shows the oldest waiting trust prompt, or none. */
export function renderTrustDialog() {
  const prompt = state.trustPrompts[0] ?? null;
  const id = prompt?.promptId ?? null;
  const language = state.settings.language;
  if (id === shownId && language === shownLanguage && (shown?.overlay.isConnected ?? id === null)) return;
  shown?.close();
  shown = null;
  shownId = id;
  shownLanguage = language;
  if (prompt === null) return;
  const reject = () => decideTrust(prompt.promptId, 'reject');
  shown = openDialog({
    className: 'dialog-trust',
    role: 'trust-dialog',
    html: markup(prompt),
    onClose: reject,
    initialFocus: '[data-decision="reject"]',
  });
  shown.box.dataset.kind = prompt.kind;
  shown.box.dataset.changed = String(Boolean(prompt.changed));
  shown.box.addEventListener('click', (event) => {
    const decision = event.target.closest('[data-decision]')?.dataset.decision;
    if (decision) decideTrust(prompt.promptId, decision);
  });
}

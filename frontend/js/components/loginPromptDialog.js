// A server's login questions (a one-time code, a second password): the server's own title and
// instruction as text, one field per question, hidden as it is typed unless the server allows
// echo. Enter sends the answers; Cancel and Escape decline, which fails the login. A trust
// question of the same attempt comes first, so this waits while one is shown.
import { state } from '../store.js';
import { t } from '../i18n.js';
import { escapeHtml } from '../dom.js';
import { openDialog, dialogHeader } from '../dialog.js';
import { answerAuth } from '../authActions.js';

let shown = null;
let shownId = null;
let shownLanguage = null;

function questionField(question, index) {
  const type = question.echo ? 'text' : 'password';
  return '<label class="field">' +
    `<span class="field-label login-question">${escapeHtml(question.text ?? '')}</span>` +
    `<input class="field-input" type="${type}" data-answer="${index}" autocomplete="off" spellcheck="false">` +
    '</label>';
}

function markup(prompt) {
  const where = `${prompt.username ? `${prompt.username}@` : ''}${prompt.host ?? ''}${prompt.port ? `:${prompt.port}` : ''}`;
  const parts = [`<p class="dialog-text">${escapeHtml(t('login.text', { server: where }))}</p>`];
  if (prompt.name) parts.push(`<div class="login-name" data-role="login-name">${escapeHtml(prompt.name)}</div>`);
  if (prompt.instruction) {
    parts.push(`<div class="login-instruction" data-role="login-instruction">${escapeHtml(prompt.instruction)}</div>`);
  }
  parts.push(...prompt.prompts.map(questionField));
  return dialogHeader({ icon: 'shieldKeyhole', iconClass: 'icon icon--important', title: t('login.title'), closable: false }) +
    `<form class="dialog-body" data-role="login-form">${parts.join('')}` +
    '<div class="dialog-footer">' +
    `<button type="button" class="btn btn-ghost" data-action="login-cancel">${escapeHtml(t('login.cancel'))}</button>` +
    '<div class="spacer"></div>' +
    `<button type="submit" class="btn btn-accent" data-action="login-submit">${escapeHtml(t('login.submit'))}</button>` +
    '</div></form>';
}

/** Shows the oldest waiting login prompt, or none. */
export function renderLoginPromptDialog() {
  const prompt = state.trustPrompts.length === 0 ? (state.authPrompts[0] ?? null) : null;
  const id = prompt?.promptId ?? null;
  const language = state.settings.language;
  if (id === shownId && language === shownLanguage && (shown?.overlay.isConnected ?? id === null)) return;
  shown?.close();
  shown = null;
  shownId = id;
  shownLanguage = language;
  if (prompt === null) return;
  shown = openDialog({
    className: 'dialog-login',
    role: 'login-dialog',
    html: markup(prompt),
    onClose: () => answerAuth(prompt.promptId, null),
    initialFocus: '[data-answer="0"]',
  });
  const box = shown.box;
  box.querySelector('[data-action="login-cancel"]').addEventListener('click', () => answerAuth(prompt.promptId, null));
  box.querySelector('[data-role="login-form"]').addEventListener('submit', (event) => {
    event.preventDefault();
    const answers = [...box.querySelectorAll('[data-answer]')].map((input) => input.value);
    answerAuth(prompt.promptId, answers);
  });
}

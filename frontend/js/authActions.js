// A server's login questions (keyboard-interactive: a one-time code after the password): the
// prompts the host sends wait in `state.authPrompts` until the user answers or declines, the host
// ends them, or the attempt is cancelled. Answers are secrets: they are sent and forgotten.
import { state, notify } from './store.js';
import { answerAuthPrompt, onAuthPrompt, onAuthPromptClosed } from './ipc.js';

/**
 * Queues a prompt the host sent (a repeat of one already queued is ignored).
 * @param {object} prompt the "auth-prompt" payload
 */
export function addAuthPrompt(prompt) {
  if (!prompt || typeof prompt.promptId !== 'string' || !Array.isArray(prompt.prompts)) return;
  if (state.authPrompts.some((p) => p.promptId === prompt.promptId)) return;
  state.authPrompts.push(prompt);
  notify();
}

/** Puts a prompt away without answering it (the host has ended it). @param {string} promptId */
export function dropAuthPrompt(promptId) {
  const before = state.authPrompts.length;
  state.authPrompts = state.authPrompts.filter((p) => p.promptId !== promptId);
  if (state.authPrompts.length !== before) notify();
}

/**
 * Answers a prompt and puts it away. A prompt the host has already ended answers "not found";
 * the connection then reports its own outcome, so that is no error here.
 * @param {string} promptId
 * @param {string[]|null} responses one per question, or null to decline
 */
export async function answerAuth(promptId, responses) {
  dropAuthPrompt(promptId);
  try {
    await answerAuthPrompt(promptId, responses);
  } catch {
    // Ended meanwhile.
  }
}

/** Declines the prompt on show (Escape). @returns {boolean} whether one was shown */
export function declineShownAuthPrompt() {
  const prompt = state.authPrompts[0];
  if (!prompt) return false;
  answerAuth(prompt.promptId, null);
  return true;
}

/**
 * Declines what the given connection attempts wait for (the user gave them up).
 * @param {Iterable<string>} connectionIds
 */
export function declineAuthPromptsOf(connectionIds) {
  const ids = new Set(connectionIds);
  for (const prompt of [...state.authPrompts]) {
    if (ids.has(prompt.connectionId)) answerAuth(prompt.promptId, null);
  }
}

/** Follows the host's login prompts from now on. */
export function followAuthPrompts() {
  onAuthPrompt(addAuthPrompt);
  onAuthPromptClosed(dropAuthPrompt);
}

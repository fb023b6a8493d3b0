// Host keys and certificates the host could not trust by itself: the prompts it sends wait in
// `state.trustPrompts` until the user answers, the host ends them, or the attempt is cancelled.
import { state, notify } from './store.js';
import { answerTrustPrompt, onTrustPrompt, onTrustPromptClosed } from './ipc.js';

/**
 * Queues a prompt the host sent (a repeat of one already queued is ignored).
 * @param {object} prompt the "trust-prompt" payload
 */
export function addTrustPrompt(prompt) {
  if (!prompt || typeof prompt.promptId !== 'string') return;
  if (state.trustPrompts.some((p) => p.promptId === prompt.promptId)) return;
  state.trustPrompts.push(prompt);
  notify();
}

/** Puts a prompt away without answering it (the host has ended it). @param {string} promptId */
export function dropTrustPrompt(promptId) {
  const before = state.trustPrompts.length;
  state.trustPrompts = state.trustPrompts.filter((p) => p.promptId !== promptId);
  if (state.trustPrompts.length !== before) notify();
}

/**
 * Answers a prompt and puts it away. A prompt the host has already ended answers "not found";
 * the connection then reports its own outcome, so that is no error here.
 * @param {string} promptId
 * @param {'always'|'once'|'reject'|'replace'} decision
 */
export async function decideTrust(promptId, decision) {
  dropTrustPrompt(promptId);
  try {
    await answerTrustPrompt(promptId, decision);
  } catch {
    // Ended meanwhile.
  }
}

/** The safe answer to the prompt on show (Escape). @returns {boolean} whether one was shown */
export function rejectShownTrustPrompt() {
  const prompt = state.trustPrompts[0];
  if (!prompt) return false;
  decideTrust(prompt.promptId, 'reject');
  return true;
}

/**
 * Rejects what the given connection attempts wait for (the user gave them up).
 * @param {Iterable<string>} connectionIds
 */
export function rejectTrustPromptsOf(connectionIds) {
  const ids = new Set(connectionIds);
  for (const prompt of [...state.trustPrompts]) {
    if (ids.has(prompt.connectionId)) decideTrust(prompt.promptId, 'reject');
  }
}

/** Follows the host's trust prompts from now on. */
export function followTrustPrompts() {
  onTrustPrompt(addTrustPrompt);
  onTrustPromptClosed(dropTrustPrompt);
}

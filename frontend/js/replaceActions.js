// The question before a rename or move replaces an existing entry. The host refuses to replace
// anything unasked ({alreadyExists}); the user's yes repeats the request with the replace flag.
import { state, notify } from './store.js';

/** Whether a host error says the target exists. */
export function isAlreadyExists(error) {
  return Boolean(error && typeof error === 'object' && 'alreadyExists' in error);
}

/**
 * Asks whether `name` may be replaced; settles with the answer. A question still open is
 * answered no first.
 * @param {string} name
 * @returns {Promise<boolean>}
 */
export function askReplace(name) {
  state.replaceQuestion?.answer(false);
  return new Promise((resolve) => {
    const question = {
      name,
      answer(yes) {
        if (state.replaceQuestion === question) state.replaceQuestion = null;
        notify();
        resolve(Boolean(yes));
      },
    };
    state.replaceQuestion = question;
    notify();
  });
}

/** The answer to the question on show. @param {boolean} yes */
export function answerReplace(yes) {
  state.replaceQuestion?.answer(yes);
}

/**
 * Runs `attempt(false)`; when the host answers that the target exists, asks and, on yes, runs
 * `attempt(true)`. Answers false when the user kept the existing entry; other failures reject.
 * @param {string} name what the question names
 * @param {(overwrite: boolean) => Promise<unknown>} attempt
 * @returns {Promise<boolean>} whether the entry was moved
 */
export async function withReplaceQuestion(name, attempt) {
  try {
    await attempt(false);
    return true;
  } catch (error) {
    if (!isAlreadyExists(error)) throw error;
  }
  if (!(await askReplace(name))) return false;
  await attempt(true);
  return true;
}

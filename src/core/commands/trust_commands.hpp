#pragma once

#include "app/app_error.hpp"
#include "app/app_state.hpp"

#include <string>

namespace tamsel {

// The user's answer to a "trust-prompt": "always", "once" or "reject" ("replace" or "reject" for
// a changed SSH host key). A prompt that has ended is not found; an answer it does not offer is
// refused and the prompt waits on.
[[nodiscard]] Result<void> answer_trust_prompt(AppState&, std::string prompt_id, std::string decision);

// The user's answers to an "auth-prompt": one text per prompt, or null to decline. Answers of
// the wrong shape are refused and the prompt waits on.
[[nodiscard]] Result<void> answer_auth_prompt(AppState&, std::string prompt_id, Json responses);

inline constexpr char const* k_prompt_not_found = "prompt not found";

}

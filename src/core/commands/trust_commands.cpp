#include "commands/trust_commands.hpp"
#include "app/prompt_broker.hpp"

#include <fmt/format.h>

namespace tamsel {

namespace {

// Hands `answer` to the waiting prompt; `refused` says why the prompt would not take it.
Result<void> answer_prompt(AppState& app, std::string const& prompt_id, Json answer, std::string refused)
{
    switch (app.prompts->answer(prompt_id, std::move(answer))) {
    case PromptBroker::Answered::Taken:
        return {};
    case PromptBroker::Answered::Unknown:
        return std::unexpected(AppError::not_found(k_prompt_not_found));
    case PromptBroker::Answered::Refused:
        break;
    }
    return std::unexpected(AppError::invalid_input(std::move(refused)));
}

}

Result<void> answer_trust_prompt(AppState& app, std::string prompt_id, std::string decision)
{
    return answer_prompt(app, prompt_id, Json(decision), fmt::format("this prompt does not offer the decision \"{}\"", decision));
}

Result<void> answer_auth_prompt(AppState& app, std::string prompt_id, Json responses)
{
    // Never the answers themselves in the error: they are secrets.
    return answer_prompt(app, prompt_id, std::move(responses), "the answers must be null or one text for each prompt");
}

}

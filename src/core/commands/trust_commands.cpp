#include "commands/trust_commands.hpp"
#include "app/prompt_broker.hpp"

#include <fmt/format.h>

namespace tamsel {

Result<void> answer_trust_prompt(AppState& app, std::string prompt_id, std::string decision)
{
    switch (app.prompts->answer(prompt_id, Json(decision))) {
    case PromptBroker::Answered::Taken:
        return {};
    case PromptBroker::Answered::Unknown:
        return std::unexpected(AppError::not_found(k_prompt_not_found));
    case PromptBroker::Answered::Refused:
        break;
    }
    return std::unexpected(AppError::invalid_input(fmt::format("this prompt does not offer the decision \"{}\"", decision)));
}

Result<void> answer_auth_prompt(AppState& app, std::string prompt_id, Json responses)
{
    switch (app.prompts->answer(prompt_id, responses)) {
    case PromptBroker::Answered::Taken:
        return {};
    case PromptBroker::Answered::Unknown:
        return std::unexpected(AppError::not_found(k_prompt_not_found));
    case PromptBroker::Answered::Refused:
        break;
    }
    // Never the answers themselves: they are secrets.
    return std::unexpected(AppError::invalid_input("the answers must be null or one text for each prompt"));
}

}

#pragma once

#include "app/command.hpp"

#include <functional>
#include <span>
#include <string>

namespace tamsel {

// Every command of the host, by name: the one place to look a command up (commands/command_table.cpp).
[[nodiscard]] std::span<Command const> command_table();
[[nodiscard]] Command const* find_command(std::string_view name);
// The table as data, for checking the interface's command client against it:
// [{"name", "runs": "main" or "async", "args": [the argument keys in decoding order]}, ...].
[[nodiscard]] Json describe_commands();

// Answers one call. Called on the main thread; a main-thread command answers before call()
// returns, an asynchronous one later from a pool thread (the shell marshals the answer).
// Every call is answered exactly once, also when the body throws.
class Dispatcher {
public:
    using Reply = std::function<void(CommandOutcome)>;

    explicit Dispatcher(AppState& app)
        : m_app(app)
    {
    }

    void call(std::string const& name, Json args, Reply reply);

    // Runs one command to its end on the calling thread (tests, fuzzing).
    [[nodiscard]] CommandOutcome call_here(std::string_view name, Json const& args);
    // Answers what the call would answer up to its body: the bridge errors, or null.
    [[nodiscard]] CommandOutcome check_arguments(std::string_view name, Json const& args);

private:
    AppState& m_app;
};

}

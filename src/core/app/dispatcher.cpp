/*
 * Looks commands up by name and runs them where their table row says: on the calling thread, on
 * the blocking pool, or on the network pool in a connection's turn. The paths that run a command
 * or check its arguments go through run_guarded(), so an exception from a body comes back as an
 * error outcome. call() hands that outcome to the reply, while call_here() and check_arguments()
 * return it directly.
 */
#include "app/dispatcher.hpp"
#include "app/checks.hpp"
#include "app/runtime.hpp"

#include <boost/asio/post.hpp>
#include <spdlog/spdlog.h>

#include <exception>
#include <optional>
#include <string>

namespace tamsel {

namespace {

CommandOutcome run_guarded(Command const& command, AppState& app, std::string_view name, Json const& args,
    Mode mode = Mode::Run)
{
    // On a pool thread an escaping exception would skip the reply, and in a connection's turn also
    // the step that starts the next job.
    try {
        return command.body.run(app, name, args, mode);
    } catch (std::exception const& error) {
        spdlog::error("command {} failed: {}", name, error.what());
        return std::unexpected(CommandError { AppError::internal(error.what()) });
    } catch (...) {
        spdlog::error("command {} failed", name);
        return std::unexpected(CommandError { AppError::internal("unknown failure") });
    }
}

// The connection a network command works on: its "connectionId", or the id of the parameters
// "connect" opens.
std::optional<std::string> connection_named(Json const& args)
{
    if (!args.is_object())
        return std::nullopt;
    // A "connectionId" that is not a string is passed over here, and the lookup goes on to
    // "params"; refusing it is left to argument decoding.
    if (auto it = args.find("connectionId"); it != args.end() && it->is_string())
        return it->get<std::string>();
    if (auto it = args.find("params"); it != args.end() && it->is_object()) {
        if (auto id = it->find("id"); id != it->end() && id->is_string())
            return id->get<std::string>();
    }
    return std::nullopt;
}

CommandOutcome unknown_command(std::string_view name)
{
    return std::unexpected(CommandError { BridgeError { "Command " + std::string(name) + " not found" } });
}

}

Command const* find_command(std::string_view name)
{
    for (auto const& command : command_table()) {
        if (command.name == name)
            return &command;
    }
    return nullptr;
}

Json describe_commands()
{
    Json commands = Json::array();
    for (auto const& command : command_table()) {
        Json args = Json::array();
        for (auto key : command.body.keys)
            args.push_back(std::string(key));
        // Remote is listed as "async" too: a caller only sees whether the answer comes before
        // call() returns.
        commands.push_back({ { "name", std::string(command.name) },
            { "runs", command.runs == Runs::Main ? "main" : "async" }, { "args", std::move(args) } });
    }
    return commands;
}

void Dispatcher::call(std::string const& name, Json args, Reply reply)
{
    TAMSEL_ASSERT(m_app.on_main_thread());
    auto const* command = find_command(name);
    if (!command) {
        reply(unknown_command(name));
        return;
    }
    if (command->runs == Runs::Main) {
        reply(run_guarded(*command, m_app, name, args));
        return;
    }
    auto runs = command->runs;
    // The predicate gets the arguments as they arrived, before any decoding has checked them.
    if (runs == Runs::Async && command->remote_when && command->remote_when(args))
        runs = Runs::Remote;
    // Read before the job below moves args away.
    auto connection = runs == Runs::Remote ? connection_named(args) : std::nullopt;
    // The job outlives this call, so it owns copies of the name and arguments; the command pointer
    // and the AppState reference must stay valid until it has run.
    auto job = [command, &app = m_app, name, args = std::move(args), reply = std::move(reply)] {
        reply(run_guarded(*command, app, name, args));
    };
    if (runs == Runs::Async) {
        boost::asio::post(m_app.runtime->blocking(), std::move(job));
        return;
    }
    // Without a connection id there is no queue to wait in, so the job goes straight to the
    // network pool.
    if (connection)
        m_app.runtime->turns().post(*connection, std::move(job));
    else
        boost::asio::post(m_app.runtime->network(), std::move(job));
}

CommandOutcome Dispatcher::call_here(std::string_view name, Json const& args)
{
    auto const* command = find_command(name);
    if (!command)
        return unknown_command(name);
    // The row's thread choice is ignored here, so even a Remote command runs without waiting for
    // its connection's turn.
    return run_guarded(*command, m_app, name, args);
}

CommandOutcome Dispatcher::check_arguments(std::string_view name, Json const& args)
{
    auto const* command = find_command(name);
    if (!command)
        return unknown_command(name);
    return run_guarded(*command, m_app, name, args, Mode::DecodeOnly);
}

}

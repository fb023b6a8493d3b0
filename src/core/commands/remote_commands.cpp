#include "commands/remote_commands.hpp"
#include "app/shell.hpp"
#include "app/prompt_broker.hpp"
#include "commands/connection_trust.hpp"
#include "commands/wire.hpp"
#include "protocols/connection_registry.hpp"
#include "protocols/open_session.hpp"
#include "protocols/remote_tree.hpp"
#include "protocols/session_log.hpp"
#include "store/database.hpp"
#include "store/history.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace tamsel {

namespace {

// Tells every window that a connection dropped and could not be reopened (the tab shows it,
// with Reconnect), or that it is open again.
void announce_lost(AppState& app, std::string const& connection_id, std::string const& reason)
{
    if (app.shell)
        app.shell->emit(k_connection_lost_event, Json { { "connectionId", connection_id }, { "reason", reason } });
}

void announce_restored(AppState& app, std::string const& connection_id)
{
    if (app.shell)
        app.shell->emit(k_connection_restored_event, Json { { "connectionId", connection_id } });
}

// A new pane session in place of `lost` (of any when null), announced either way; the error is
// the command's.
Result<std::shared_ptr<RemoteSession>> reopen_announced(AppState& app, std::string const& connection_id,
    std::shared_ptr<RemoteSession> const& lost)
{
    auto reopened = app.connections->reopen(connection_id, lost);
    if (reopened.session) {
        if (reopened.opened)
            announce_restored(app, connection_id);
        return std::move(reopened.session);
    }
    if (reopened.failure.empty())
        return std::unexpected(AppError::not_found(k_connection_not_found));
    std::string reason = fmt::format("{}: {}", k_reconnect_failed, reopened.failure);
    announce_lost(app, connection_id, reason);
    return std::unexpected(AppError::internal(std::move(reason)));
}

// Runs one operation on a registered session; its failure message becomes an "internal" error.
// A session whose connection is gone is reopened once with the connection's parameters and the
// operation runs again on the new one.
template<typename Operation>
auto with_session(AppState& app, std::string const& connection_id, Operation&& operation)
    -> Result<typename std::invoke_result_t<Operation, RemoteSession&>::value_type>
{
    // The reference keeps the session alive even if it is disconnected meanwhile.
    auto session = app.connections->find_session(connection_id);
    if (!session)
        return std::unexpected(AppError::not_found(k_connection_not_found));
    auto reopen_lost = [&](std::shared_ptr<RemoteSession> const& lost) {
        spdlog::info("connection {}: the server closed it, reconnecting", connection_id);
        return reopen_announced(app, connection_id, lost);
    };
    bool reopened = false;
    if (session_lost(*session)) {
        auto fresh = reopen_lost(session);
        if (!fresh)
            return std::unexpected(std::move(fresh.error()));
        session = std::move(*fresh);
        reopened = true;
    }
    auto result = operation(*session);
    if (!result && !reopened && session_lost(*session)) {
        auto fresh = reopen_lost(session);
        if (!fresh)
            return std::unexpected(std::move(fresh.error()));
        result = operation(**fresh);
    }
    if (!result)
        return std::unexpected(AppError::internal(std::move(result.error())));
    if constexpr (std::is_void_v<typename decltype(result)::value_type>)
        return {};
    else
        return std::move(*result);
}

AppError open_error(OpenFailure failure)
{
    if (failure.reason == OpenFailure::Reason::MissingPassword)
        return AppError::invalid_input(std::move(failure.message));
    return AppError::internal(std::move(failure.message));
}

}

Result<std::string> connect(AppState& app, ConnectionParams params)
{
    // The history keeps the first id a target was recorded with; a broken database lock only
    // skips the lookup. No lock is held while the session opens.
    auto history_id = lookup_history_conn_id(*app.db, params.host, params.port, params.username).value_or(params.id);
    // The lanes share the policy: what the user trusted once holds for them too.
    auto trust = std::make_shared<ConnectionTrust>(app.db, app.prompts, params.id);
    // The book is kept when the attempt fails, so the connect dialog can show why.
    auto log = app.session_logs ? app.session_logs->open(params.id) : nullptr;
    auto session = [&] {
        // cancel_connect ends the attempt, a wait for the user's answer included.
        auto stop = app.connections->begin_attempt(params.id);
        auto opened = open_session(params, std::move(stop), trust.get(), SessionLogWriter(log, k_pane_session));
        app.connections->end_attempt(params.id);
        return opened;
    }();
    if (!session) {
        if (app.session_logs)
            app.session_logs->failed(params.id);
        return std::unexpected(open_error(std::move(session.error())));
    }
    // Transfers open sessions of their own with the same parameters, kept in memory only for as
    // long as the connection is registered; each writes the log under its own number.
    auto opener = [params, trust, log, root = app.connections->root_stop(),
                      lanes = std::make_shared<std::atomic<unsigned>>(0)]() -> SessionResult<std::shared_ptr<RemoteSession>> {
        auto lane = open_session(params, root->child(), trust.get(), SessionLogWriter(log, fmt::format("lane {}", ++*lanes)));
        if (!lane)
            return std::unexpected(std::move(lane.error().message));
        return std::move(*lane);
    };
    // Reopening the pane's session meets the same trust checks.
    auto reopener = [params, trust, log, root = app.connections->root_stop()]() -> SessionResult<std::shared_ptr<RemoteSession>> {
        auto pane = open_session(params, root->child(), trust.get(), SessionLogWriter(log, k_pane_session));
        if (!pane)
            return std::unexpected(std::move(pane.error().message));
        return std::move(*pane);
    };
    app.connections->register_session(params.id, std::move(*session), std::move(opener), std::move(reopener));
    record_history(*app.db,
        HistoryRecord { params.host, params.port, params.username, history_id, params.protocol, params.key_path });
    return params.id;
}

Result<void> cancel_connect(AppState& app, std::string connection_id)
{
    app.connections->cancel_attempt(connection_id);
    return {};
}


Result<void> reconnect(AppState& app, std::string connection_id)
{
    auto reopened = reopen_announced(app, connection_id, nullptr);
    if (!reopened)
        return std::unexpected(std::move(reopened.error()));
    return {};
}

void announce_dropped_connections(AppState& app)
{
    for (auto const& id : app.connections->take_newly_lost()) {
        spdlog::info("connection {}: the server closed it", id);
        announce_lost(app, id, k_server_closed_connection);
    }
}

Result<void> disconnect(AppState& app, std::string connection_id)
{
    app.connections->remove_session(connection_id);
    // The log goes with the connection; sessions still closing write into a book nobody reads.
    if (app.session_logs)
        app.session_logs->drop(connection_id);
    // A lane of the connection may be waiting for an answer nobody will give now.
    if (app.prompts)
        app.prompts->abandon(connection_id);
    return {};
}

Result<Json> get_session_log(AppState& app, std::string connection_id)
{
    auto log = app.session_logs ? app.session_logs->find(connection_id) : nullptr;
    if (!log)
        return std::unexpected(AppError::not_found(k_connection_not_found));
    return to_json(log->lines());
}

Result<Answer> remote_list(AppState& app, std::string connection_id, PathArg path)
{
    auto entries = with_session(app, connection_id, [&](RemoteSession& session) { return session.list_dir(path); });
    if (!entries)
        return std::unexpected(std::move(entries.error()));
    return listing_answer(*entries);
}

Result<FileEntry> remote_stat(AppState& app, std::string connection_id, PathArg path)
{
    return with_session(app, connection_id, [&](RemoteSession& session) { return session.stat(path); });
}

Result<void> remote_mkdir(AppState& app, std::string connection_id, PathArg path)
{
    return with_session(app, connection_id, [&](RemoteSession& session) { return session.make_dir(path); });
}

Result<void> remote_rename(AppState& app, std::string connection_id, PathArg from, PathArg to, std::optional<bool> overwrite)
{
    if (overwrite.value_or(false))
        return with_session(app, connection_id, [&](RemoteSession& session) { return rename_replacing(session, from, to); });
    auto there = with_session(app, connection_id,
        [&](RemoteSession& session) -> SessionResult<bool> { return remote_exists(session, to); });
    if (!there)
        return std::unexpected(std::move(there.error()));
    if (*there)
        return std::unexpected(AppError(ErrorKind::AlreadyExists, fmt::format("{} already exists", std::string(to))));
    return with_session(app, connection_id, [&](RemoteSession& session) { return session.rename(from, to); });
}

Result<void> remote_delete(AppState& app, std::string connection_id, PathArg path)
{
    return with_session(app, connection_id, [&](RemoteSession& session) { return delete_tree(session, path); });
}

Result<TreeCount> remote_count(AppState& app, std::string connection_id, PathArg path)
{
    return with_session(app, connection_id, [&](RemoteSession& session) { return count_tree(session, path); });
}

Result<std::string> remote_home_dir(AppState& app, std::string connection_id)
{
    return with_session(app, connection_id, [&](RemoteSession& session) { return session.home_dir(); });
}

}

#include "commands/remote_commands.hpp"
#include "commands/wire.hpp"
#include "protocols/connection_registry.hpp"
#include "protocols/open_session.hpp"
#include "protocols/remote_tree.hpp"
#include "store/database.hpp"
#include "store/history.hpp"

namespace tamsel {

namespace {

// Runs one operation on a registered session; its failure message becomes an "internal" error.
template<typename Operation>
auto with_session(AppState& app, std::string const& connection_id, Operation&& operation)
    -> Result<typename std::invoke_result_t<Operation, RemoteSession&>::value_type>
{
    // The reference keeps the session alive even if it is disconnected meanwhile.
    auto session = app.connections->find_session(connection_id);
    if (!session)
        return std::unexpected(AppError::not_found(k_connection_not_found));
    auto result = operation(*session);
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
    auto session = open_session(params);
    if (!session)
        return std::unexpected(open_error(std::move(session.error())));
    // Transfers open sessions of their own with the same parameters, kept in memory only for as
    // long as the connection is registered.
    auto opener = [params]() -> SessionResult<std::shared_ptr<RemoteSession>> {
        auto lane = open_session(params);
        if (!lane)
            return std::unexpected(std::move(lane.error().message));
        return std::move(*lane);
    };
    app.connections->register_session(params.id, std::move(*session), std::move(opener));
    record_history(*app.db,
        HistoryRecord { params.host, params.port, params.username, history_id, params.protocol, params.key_path });
    return params.id;
}

Result<void> disconnect(AppState& app, std::string connection_id)
{
    app.connections->remove_session(connection_id);
    return {};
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

Result<void> remote_rename(AppState& app, std::string connection_id, PathArg from, PathArg to)
{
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

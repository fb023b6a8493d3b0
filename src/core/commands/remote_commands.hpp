#pragma once

#include "app/app_error.hpp"
#include "app/args.hpp"
#include "app/app_state.hpp"
#include "model/connection_params.hpp"
#include "model/file_entry.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace tamsel {

// Opens a session for the parameters, registers it under their id (replacing a session of that
// id) and records the target in the history; answers the id.
[[nodiscard]] Result<std::string> connect(AppState&, ConnectionParams params);
// Ends the attempt of "connect" with these parameters' id while it is under way: it answers at
// once with its step's failure and opens nothing. Succeeds whether or not such an attempt runs.
[[nodiscard]] Result<void> cancel_connect(AppState&, std::string connection_id);
// Opens the connection again with the parameters it was opened with, in place of its pane
// session (whatever state that is in); the tab's Reconnect.
[[nodiscard]] Result<void> reconnect(AppState&, std::string connection_id);
// Drops the registry's reference. Calls under way on the panes' session end at once (a
// transfer goes on on its own session).
[[nodiscard]] Result<void> disconnect(AppState&, std::string connection_id);

// The lines kept of a connection's log, oldest first: of an open connection, or of a recent
// attempt that failed (see SessionLogs).
[[nodiscard]] Result<Json> get_session_log(AppState&, std::string connection_id);

[[nodiscard]] Result<Answer> remote_list(AppState&, std::string connection_id, PathArg path);
[[nodiscard]] Result<FileEntry> remote_stat(AppState&, std::string connection_id, PathArg path);
[[nodiscard]] Result<void> remote_mkdir(AppState&, std::string connection_id, PathArg path);
// Refuses an existing target (alreadyExists) unless `overwrite` is true; then the old entry steps
// aside until the new one is in place (a folder with entries is not replaced).
[[nodiscard]] Result<void> remote_rename(AppState&, std::string connection_id, PathArg from, PathArg to,
    std::optional<bool> overwrite);
// Deletes a file, a link or a folder with everything in it.
[[nodiscard]] Result<void> remote_delete(AppState&, std::string connection_id, PathArg path);
// What lies below a folder, for the question before it is deleted.
[[nodiscard]] Result<TreeCount> remote_count(AppState&, std::string connection_id, PathArg path);
// The folder the server puts the login in, where a new connection opens.
[[nodiscard]] Result<std::string> remote_home_dir(AppState&, std::string connection_id);

inline constexpr char const* k_connection_not_found = "connection not found";
// Heads the error of a command whose connection dropped and could not be opened again.
inline constexpr char const* k_reconnect_failed = "The connection was lost and reconnecting failed";

// The reason given when the host notices a drop by itself, before any command.
inline constexpr char const* k_server_closed_connection = "The server closed the connection";

// A connection's drop, as the windows learn it. The host looks at its connections every second
// (announce_dropped_connections); every remote command that finds its session's connection gone
// reopens it once (with the parameters kept in memory since connect) and runs again;
// "reconnect" does the same on request.
//   "connection-lost" {connectionId, reason}: the connection is gone (noticed by the host, reason
//     k_server_closed_connection) or the reopening failed (reason and the failing command's
//     error start with k_reconnect_failed); the tab shows the drop and a Reconnect button until
//     a command or "reconnect" opens it again.
//   "connection-restored" {connectionId}: a new session is in place (automatic or asked for).
inline constexpr std::string_view k_connection_lost_event = "connection-lost";
inline constexpr std::string_view k_connection_restored_event = "connection-restored";

// Announces the connections that have dropped since the last call; no I/O with the servers.
void announce_dropped_connections(AppState&);

}

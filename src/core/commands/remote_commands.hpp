#pragma once

#include "app/app_error.hpp"
#include "app/args.hpp"
#include "app/app_state.hpp"
#include "model/connection_params.hpp"
#include "model/file_entry.hpp"

#include <string>
#include <vector>

namespace tamsel {

// Opens a session for the parameters, registers it under their id (replacing a session of that
// id) and records the target in the history; answers the id.
[[nodiscard]] Result<std::string> connect(AppState&, ConnectionParams params);
// Drops the registry's reference; a command or transfer still using the session finishes first.
[[nodiscard]] Result<void> disconnect(AppState&, std::string connection_id);

[[nodiscard]] Result<Answer> remote_list(AppState&, std::string connection_id, PathArg path);
[[nodiscard]] Result<FileEntry> remote_stat(AppState&, std::string connection_id, PathArg path);
[[nodiscard]] Result<void> remote_mkdir(AppState&, std::string connection_id, PathArg path);
[[nodiscard]] Result<void> remote_rename(AppState&, std::string connection_id, PathArg from, PathArg to);
// Deletes a file, a link or a folder with everything in it.
[[nodiscard]] Result<void> remote_delete(AppState&, std::string connection_id, PathArg path);
// What lies below a folder, for the question before it is deleted.
[[nodiscard]] Result<TreeCount> remote_count(AppState&, std::string connection_id, PathArg path);
// The folder the server puts the login in, where a new connection opens.
[[nodiscard]] Result<std::string> remote_home_dir(AppState&, std::string connection_id);

inline constexpr char const* k_connection_not_found = "connection not found";

}

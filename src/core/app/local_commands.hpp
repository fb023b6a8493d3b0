/*
 * Declares the local file commands, which take paths as text and report failure through Result.
 * Each receives the AppState as its first argument, while join_path is a plain helper that builds
 * paths from a folder and an entry name.
 */
#pragma once

#include "app/app_error.hpp"
#include "app/app_state.hpp"
#include "protocols/remote_session.hpp"

#include <string>
#include <vector>

namespace tamsel {

[[nodiscard]] Result<std::vector<FileEntry>> local_list(AppState&, std::string path);
[[nodiscard]] Result<std::string> local_home_dir(AppState&);
[[nodiscard]] Result<void> local_mkdir(AppState&, std::string path);
[[nodiscard]] Result<void> local_rename(AppState&, std::string from, std::string to);
[[nodiscard]] Result<void> local_delete(AppState&, std::string path);
[[nodiscard]] Result<void> local_open(AppState&, std::string path);
[[nodiscard]] Result<void> local_move_into(AppState&, std::string src_path, std::string dest_dir);

// Joins a listed folder and a name with one '/' between them.
[[nodiscard]] std::string join_path(std::string const& folder, std::string const& name);

}

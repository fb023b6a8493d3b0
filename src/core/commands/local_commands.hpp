#pragma once

#include "app/app_error.hpp"
#include "app/app_state.hpp"
#include "model/file_entry.hpp"

#include <string>
#include <vector>

namespace tamsel {

[[nodiscard]] Result<std::vector<FileEntry>> local_list(AppState&, std::string path);
[[nodiscard]] Result<std::string> local_home_dir(AppState&);
[[nodiscard]] Result<void> local_mkdir(AppState&, std::string path);
[[nodiscard]] Result<void> local_rename(AppState&, std::string from, std::string to);
[[nodiscard]] Result<void> local_delete(AppState&, std::string path);
[[nodiscard]] Result<void> local_open(AppState&, std::string path);
// Moves the entry into the folder under its own name.
[[nodiscard]] Result<void> local_move_into(AppState&, std::string src_path, std::string dest_dir);

}

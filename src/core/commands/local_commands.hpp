#pragma once

#include "app/app_error.hpp"
#include "app/args.hpp"
#include "app/app_state.hpp"
#include "model/file_entry.hpp"

#include <string>
#include <vector>

namespace tamsel {

[[nodiscard]] Result<Answer> local_list(AppState&, PathArg path);
[[nodiscard]] Result<std::string> local_home_dir(AppState&);
[[nodiscard]] Result<void> local_mkdir(AppState&, PathArg path);
// Rename and move refuse an existing target (alreadyExists) unless `overwrite` is true.
[[nodiscard]] Result<void> local_rename(AppState&, PathArg from, PathArg to, std::optional<bool> overwrite);
[[nodiscard]] Result<void> local_delete(AppState&, PathArg path);
[[nodiscard]] Result<void> local_open(AppState&, PathArg path);
// Moves the entry into the folder under its own name.
[[nodiscard]] Result<void> local_move_into(AppState&, PathArg src_path, PathArg dest_dir, std::optional<bool> overwrite);

}

#pragma once

#include <filesystem>
#include <string>

namespace tamsel {

// $XDG_DATA_HOME, else $HOME/.local/share; empty when neither is known.
[[nodiscard]] std::filesystem::path user_data_dir();
// The folder that holds the database: the data folder (or "." when unknown) joined with "tamsel".
[[nodiscard]] std::filesystem::path app_data_path();
[[nodiscard]] std::filesystem::path database_path();
// $HOME, else the user's password-database entry; empty when neither is known.
[[nodiscard]] std::string home_dir();

// Creates the folder and missing parents with mode 0700; failures are left for the caller's
// next step to report.
void create_private_dirs(std::filesystem::path const&);

}

#pragma once

#include "model/file_entry.hpp"
#include "platform/os_error.hpp"

#include <optional>
#include <string>
#include <vector>

namespace tamsel {

// The folder's entries, sorted directories first. Links are described, never followed; an entry
// that vanishes or cannot be read while listing is left out.
[[nodiscard]] OsResult<std::vector<FileEntry>> list_folder(std::string const& path);
[[nodiscard]] OsResult<void> make_folder(std::string const& path);
// Within one file system; across two it fails with EXDEV.
[[nodiscard]] OsResult<void> rename_path(std::string const& from, std::string const& to);
// The same, refused with EEXIST when `to` exists (atomically where the file system can).
[[nodiscard]] OsResult<void> rename_path_unreplacing(std::string const& from, std::string const& to);
// A file or link, or a folder with everything below it (links removed as links, never
// followed); the first failure stops, leaving what was not reached yet.
[[nodiscard]] OsResult<void> remove_path(std::string const& path);

// The last component of a path as a file name, or none ("", "/", a path ending in "..").
[[nodiscard]] std::optional<std::string> file_name_of(std::string path);
// Joins a listed folder and a name with one '/' between them.
[[nodiscard]] std::string join_path(std::string const& folder, std::string const& name);

}

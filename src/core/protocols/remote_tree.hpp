#pragma once

#include "model/file_entry.hpp"
#include "protocols/remote_session.hpp"

#include <string>

namespace tamsel {

// Whole folders on a server, through the session's own operations. Links are never followed:
// a link is counted and deleted as the link itself. Memory holds only the folders not yet done.

// Whether `path` names a folder itself, not a link to one: the parent's listing tells, as it
// does not follow links.
[[nodiscard]] bool is_real_folder(RemoteSession&, std::string const& path);

// Everything below `folder` (the folder itself not counted).
[[nodiscard]] SessionResult<TreeCount> count_tree(RemoteSession&, std::string const& folder);

// Deletes the entry at `path`; a folder with everything in it, deepest entries first. Stops at
// the first failure with that step's message; what was deleted before it stays deleted.
[[nodiscard]] SessionResult<void> delete_tree(RemoteSession&, std::string const& path);

}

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
// Whether anything is there: a file, a link or a folder (an FTP server sizes files only, so a
// folder is looked for in its parent's listing).
[[nodiscard]] SessionResult<bool> remote_exists(RemoteSession&, std::string const& path);
// Renames onto `to` even when something is there: the old entry steps aside under a hidden name
// until the new one is in place, and goes only then. A folder with entries stays: everything is
// put back as it was and the rename fails.
[[nodiscard]] SessionResult<void> rename_replacing(RemoteSession&, std::string const& from, std::string const& to);

}

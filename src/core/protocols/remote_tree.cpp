/*
 * Builds whole-entry operations out of single session calls, keeping its state in locals so that
 * nothing carries over from one call to the next. Where a direct stat or removal fails, the parent
 * folder's listing decides whether the path is a real folder. Counting and deleting walk the tree
 * with an explicit stack instead of recursion, and a failed listing ends either walk with the
 * session's error.
 */
#include "protocols/remote_tree.hpp"
#include "platform/local_file_writer.hpp"

#include <algorithm>
#include <vector>

namespace tamsel {

namespace {

// Trailing slashes are ignored: "/a/b/" gives "/a" and "/a" gives "/". Empty means no parent can
// be named, as for "/", "a" or an empty path.
std::string parent_of(std::string const& path)
{
    auto end = path.find_last_not_of('/');
    if (end == std::string::npos)
        return {};
    auto slash = path.rfind('/', end);
    if (slash == std::string::npos)
        return {};
    return slash == 0 ? "/" : path.substr(0, slash);
}

}

SessionResult<bool> remote_exists(RemoteSession& session, std::string const& path)
{
    if (session.stat(path))
        return true;
    // A failure of the connection itself is the answer's, not "nothing there".
    if (session_lost(session))
        return std::unexpected(std::string("stat failed: the connection was closed"));
    return is_real_folder(session, path);
}

SessionResult<void> rename_replacing(RemoteSession& session, std::string const& from, std::string const& to)
{
    auto backup = hidden_beside(to, ".tamsel-old");
    // Nothing to step aside (or a server that will not): a plain rename, which may replace.
    if (!session.rename(to, backup))
        return session.rename(from, to);
    // On failure the old entry gets its name back, and the caller sees this first error whatever
    // the restoring rename did.
    if (auto moved = session.rename(from, to); !moved) {
        (void)session.rename(backup, to);
        return moved;
    }
    // Undone in reverse order: `to` has to be vacated before the backup can return to it.
    if (auto removed = session.remove_entry(backup); !removed) {
        (void)session.rename(to, from);
        (void)session.rename(backup, to);
        return removed;
    }
    return {};
}

bool is_real_folder(RemoteSession& session, std::string const& path)
{
    std::string parent = parent_of(path);
    if (parent.empty())
        return false;
    auto siblings = session.list_dir_unfollowed(parent);
    if (!siblings)
        return false;
    // Listed paths are compared as whole strings, so "/srv/www/" must become "/srv/www" to match.
    std::string trimmed = path.substr(0, path.find_last_not_of('/') + 1);
    return std::any_of(siblings->begin(), siblings->end(),
        [&](FileEntry const& entry) { return entry.kind == EntryKind::Dir && entry.path == trimmed; });
}

SessionResult<TreeCount> count_tree(RemoteSession& session, std::string const& folder)
{
    TreeCount count;
    std::vector<std::string> pending { folder };
    while (!pending.empty()) {
        std::string dir = std::move(pending.back());
        pending.pop_back();
        auto entries = session.list_dir_unfollowed(dir);
        if (!entries)
            return std::unexpected(std::move(entries.error()));
        for (auto& entry : *entries) {
            if (entry.kind == EntryKind::Dir) {
                ++count.folders;
                pending.push_back(std::move(entry.path));
            } else {
                ++count.files;
                // Links and other special entries count as files but add no bytes; a file without
                // a reported size adds 0.
                if (entry.kind == EntryKind::File)
                    count.bytes += entry.size.value_or(0);
            }
        }
    }
    return count;
}

SessionResult<void> delete_tree(RemoteSession& session, std::string const& path)
{
    // Files, links and empty folders go in one step.
    auto removed = session.remove_entry(path);
    // When the path is no real folder, or its parent cannot be listed, the first removal's error
    // is returned.
    if (removed || !is_real_folder(session, path))
        return removed;

    // A folder whose entries are all gone goes after them.
    struct Folder {
        std::string path;
        bool emptied;
    };
    std::vector<Folder> pending { { path, false } };
    while (!pending.empty()) {
        if (pending.back().emptied) {
            if (auto gone = session.remove_entry(pending.back().path); !gone)
                return gone;
            pending.pop_back();
            continue;
        }
        // Marked before any push, while back() is still this folder. It surfaces again once the
        // subfolders above it are gone, and is then removed: with "/a/b" left in "/a", the stack
        // is "/a", "/a/b", so "/a/b" goes first.
        pending.back().emptied = true;
        auto entries = session.list_dir_unfollowed(pending.back().path);
        if (!entries)
            return std::unexpected(std::move(entries.error()));
        for (auto& entry : *entries) {
            // An empty folder goes in one step too; only a folder that would not go is opened.
            auto gone = session.remove_entry(entry.path);
            if (gone)
                continue;
            if (entry.kind != EntryKind::Dir)
                return gone;
            pending.push_back({ std::move(entry.path), false });
        }
    }
    return {};
}

}

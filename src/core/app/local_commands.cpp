/*
 * Carries out the file commands on the local machine with POSIX calls, turning each failure into
 * an error built from errno. Listing opens a folder, describes each entry without following links
 * and sorts the result. Deleting looks at the path itself first: a folder is emptied through open
 * descriptors before it is removed, anything else is unlinked directly. Moving into a folder is a
 * rename to the source's last component joined to the destination. No state is kept between calls.
 */
#include "app/local_commands.hpp"
#include "platform/open_with.hpp"
#include "platform/os_error.hpp"
#include "platform/paths.hpp"
#include "platform/utf8.hpp"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace tamsel {

namespace {

// unique_ptr skips its deleter for null, so the result of a failed fdopendir can be wrapped at
// once. closedir also closes the descriptor underneath.
struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// Reads errno, so it has to run straight after the failed call, before another call can overwrite
// it.
AppError last_os_error()
{
    return os_error(errno);
}

// Whatever is neither a link nor a folder counts as a file, devices and sockets included. Only
// files get a size, and a time before 1970 leaves the modified field untouched.
std::optional<FileEntry> entry_from_stat(std::string const& folder, std::string const& raw_name, struct stat const& info)
{
    FileEntry entry;
    entry.name = to_valid_utf8(raw_name);
    entry.path = to_valid_utf8(join_path(folder, raw_name));
    if (S_ISLNK(info.st_mode))
        entry.kind = EntryKind::Symlink;
    else if (S_ISDIR(info.st_mode))
        entry.kind = EntryKind::Dir;
    else
        entry.kind = EntryKind::File;
    if (entry.kind == EntryKind::File)
        entry.size = static_cast<std::uint64_t>(info.st_size);
    if (info.st_mtim.tv_sec >= 0)
        entry.modified = static_cast<std::int64_t>(info.st_mtim.tv_sec);
    return entry;
}

// Removes everything below the open folder, depth first, links as links; the first failure stops.
Result<void> remove_contents(int dir_fd)
{
    // closedir will close the descriptor given to fdopendir, so the listing gets a duplicate;
    // dir_fd stays open for the calls below and for the caller to close.
    int listing_fd = dup(dir_fd);
    if (listing_fd < 0)
        return std::unexpected(last_os_error());
    DirHandle dir(fdopendir(listing_fd));
    if (!dir) {
        // close may change errno, so the reason fdopendir failed is kept first.
        int saved = errno;
        close(listing_fd);
        return std::unexpected(os_error(saved));
    }
    while (dirent* item = readdir(dir.get())) {
        std::string_view name = item->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat info {};
        if (fstatat(dir_fd, item->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0)
            return std::unexpected(last_os_error());
        if (S_ISDIR(info.st_mode)) {
            // O_NOFOLLOW makes this fail if the folder was replaced by a link after the check
            // above, so the removal does not wander outside the tree.
            int child = openat(dir_fd, item->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child < 0)
                return std::unexpected(last_os_error());
            auto inner = remove_contents(child);
            close(child);
            if (!inner)
                return inner;
            if (unlinkat(dir_fd, item->d_name, AT_REMOVEDIR) != 0)
                return std::unexpected(last_os_error());
        } else if (unlinkat(dir_fd, item->d_name, 0) != 0) {
            return std::unexpected(last_os_error());
        }
    }
    return {};
}

// The last component of a path as a file name, or none ("" , "/", a path ending in "..").
std::optional<std::string> file_name_of(std::string path)
{
    // Repeats because removing one ending can expose another: "/a/b/./" becomes "/a/b/.", then
    // "/a/b", which yields "b".
    for (;;) {
        while (path.size() > 1 && path.back() == '/')
            path.pop_back();
        if (path.size() >= 2 && path.ends_with("/."))
            path.resize(path.size() - 2);
        else
            break;
    }
    auto slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == ".." || name == ".")
        return std::nullopt;
    return name;
}

}

std::string join_path(std::string const& folder, std::string const& name)
{
    if (folder.empty())
        return name;
    if (folder.back() == '/')
        return folder + name;
    return folder + "/" + name;
}

Result<std::vector<FileEntry>> local_list(AppState&, std::string path)
{
    int dir_fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0)
        return std::unexpected(last_os_error());
    DirHandle dir(fdopendir(dir_fd));
    if (!dir) {
        int saved = errno;
        close(dir_fd);
        return std::unexpected(os_error(saved));
    }
    std::vector<FileEntry> entries;
    while (dirent* item = readdir(dir.get())) {
        std::string_view name = item->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat info {};
        // Links are described, never followed; an entry that vanished or cannot be read is left out.
        if (fstatat(dirfd(dir.get()), item->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (auto entry = entry_from_stat(path, item->d_name, info))
            entries.push_back(std::move(*entry));
    }
    sort_dirs_first(entries);
    return entries;
}

Result<std::string> local_home_dir(AppState&)
{
    return home_dir();
}

Result<void> local_mkdir(AppState&, std::string path)
{
    // The process's umask narrows these permissions. Missing parent folders are not created, and
    // an existing path is an error.
    if (::mkdir(path.c_str(), 0777) != 0)
        return std::unexpected(last_os_error());
    return {};
}

// An existing file at the target is replaced without asking, and a move to another file system
// fails, as rename does not copy.
Result<void> local_rename(AppState&, std::string from, std::string to)
{
    if (::rename(from.c_str(), to.c_str()) != 0)
        return std::unexpected(last_os_error());
    return {};
}

Result<void> local_delete(AppState&, std::string path)
{
    struct stat info {};
    // lstat describes a link itself, so deleting a link to a folder removes the link and leaves
    // the folder's contents alone.
    if (lstat(path.c_str(), &info) != 0)
        return std::unexpected(last_os_error());
    if (!S_ISDIR(info.st_mode)) {
        if (unlink(path.c_str()) != 0)
            return std::unexpected(last_os_error());
        return {};
    }
    int dir_fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir_fd < 0)
        return std::unexpected(last_os_error());
    auto emptied = remove_contents(dir_fd);
    close(dir_fd);
    if (!emptied)
        return emptied;
    if (rmdir(path.c_str()) != 0)
        return std::unexpected(last_os_error());
    return {};
}

Result<void> local_open(AppState&, std::string path)
{
    if (auto started = open_with_default_app(path); !started)
        return std::unexpected(os_error(started.error()));
    return {};
}

// Moving "/a/b.txt" into "/c" renames it to "/c/b.txt". A source without a usable last component,
// such as "/" or "..", is refused before anything is touched.
Result<void> local_move_into(AppState& app, std::string src_path, std::string dest_dir)
{
    auto name = file_name_of(src_path);
    if (!name)
        return std::unexpected(AppError::internal("invalid source path"));
    return local_rename(app, src_path, join_path(dest_dir, *name));
}

}

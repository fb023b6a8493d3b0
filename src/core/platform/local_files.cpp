/*
 * Lists, creates, renames and removes local files and folders through POSIX calls, handing
 * failures back as OsError values. Listing and recursive removal share one way of reading a
 * folder: an owned descriptor becomes a DIR handle, and entries are examined relative to it
 * without following links. Removal empties a folder from the inside out before taking the folder
 * itself away. Two small path helpers work on text alone and never touch the disk.
 */
#include "platform/local_files.hpp"
#include "platform/unique_fd.hpp"
#include "platform/utf8.hpp"

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace tamsel {

namespace {

struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// The folder open for reading its entries; takes the descriptor over, also when it fails.
OsResult<DirHandle> open_listing(UniqueFd fd)
{
    // A successful fdopendir takes over the descriptor, and closedir will close it, so fd lets go
    // only after that; on failure fd still owns and closes it.
    DirHandle dir(fdopendir(fd.get()));
    if (!dir)
        return std::unexpected(OsError::last());
    (void)fd.release();
    return dir;
}

FileEntry entry_from_stat(std::string const& folder, std::string const& raw_name, struct stat const& info)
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
    // Folders and links carry no size. Devices, sockets and pipes fall under File above and do get
    // one.
    if (entry.kind == EntryKind::File)
        entry.size = static_cast<std::uint64_t>(info.st_size);
    // A time before 1970 is left out instead of being given as a negative number.
    if (info.st_mtim.tv_sec >= 0)
        entry.modified = static_cast<std::int64_t>(info.st_mtim.tv_sec);
    return entry;
}

// Removes everything below the open folder, depth first, links as links; the first failure stops.
OsResult<void> remove_contents(int dir_fd)
{
    // The listing closes its own descriptor at the end, so it gets a duplicate and dir_fd stays
    // usable for the calls below.
    UniqueFd listing_fd(dup(dir_fd));
    if (!listing_fd)
        return std::unexpected(OsError::last());
    auto dir = open_listing(std::move(listing_fd));
    if (!dir)
        return std::unexpected(dir.error());
    while (dirent* item = readdir(dir->get())) {
        std::string_view name = item->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat info {};
        // A link is described as itself, so a link to a folder is unlinked below and its target
        // keeps its contents.
        if (fstatat(dir_fd, item->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0)
            return std::unexpected(OsError::last());
        if (S_ISDIR(info.st_mode)) {
            // O_NOFOLLOW makes the open fail if the folder has been swapped for a link since it
            // was examined.
            UniqueFd child(openat(dir_fd, item->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!child)
                return std::unexpected(OsError::last());
            if (auto inner = remove_contents(child.get()); !inner)
                return inner;
            child.reset();
            // AT_REMOVEDIR takes only an empty folder, hence the recursion first.
            if (unlinkat(dir_fd, item->d_name, AT_REMOVEDIR) != 0)
                return std::unexpected(OsError::last());
        } else if (unlinkat(dir_fd, item->d_name, 0) != 0) {
            return std::unexpected(OsError::last());
        }
    }
    return {};
}

}

// An empty folder adds no slash, so "" and "a" give "a"; "/" and "a" give "/a", and "/tmp" and "a"
// give "/tmp/a".
std::string join_path(std::string const& folder, std::string const& name)
{
    if (folder.empty())
        return name;
    if (folder.back() == '/')
        return folder + name;
    return folder + "/" + name;
}

std::optional<std::string> file_name_of(std::string path)
{
    // Cutting a trailing "/." can expose another slash, so both cuts repeat: "/a/b/./" becomes
    // "/a/b/.", then "/a/b", and the name is "b". "/" and "/a/.." have no name and give nullopt.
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

OsResult<std::vector<FileEntry>> list_folder(std::string const& path)
{
    // No O_NOFOLLOW here: a link to a folder is listed as that folder.
    UniqueFd dir_fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir_fd)
        return std::unexpected(OsError::last());
    auto dir = open_listing(std::move(dir_fd));
    if (!dir)
        return std::unexpected(dir.error());
    std::vector<FileEntry> entries;
    while (dirent* item = readdir(dir->get())) {
        std::string_view name = item->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat info {};
        // An entry that cannot be examined, such as one deleted meanwhile, is left out and the
        // rest is still listed.
        if (fstatat(dirfd(dir->get()), item->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        entries.push_back(entry_from_stat(path, item->d_name, info));
    }
    sort_dirs_first(entries);
    return entries;
}

OsResult<void> make_folder(std::string const& path)
{
    // The process umask narrows 0777. The parent must exist, and an existing path is an error.
    if (::mkdir(path.c_str(), 0777) != 0)
        return std::unexpected(OsError::last());
    return {};
}

OsResult<void> rename_path(std::string const& from, std::string const& to)
{
    if (::rename(from.c_str(), to.c_str()) != 0)
        return std::unexpected(OsError::last());
    return {};
}

OsResult<void> rename_path_unreplacing(std::string const& from, std::string const& to)
{
    // The kernel checks the target and renames in one step, failing with EEXIST when something is
    // there.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return {};
    if (errno != EINVAL && errno != ENOSYS)
        return std::unexpected(OsError::last());
    // A file system without the flag: looked at first.
    struct stat info {};
    // lstat also finds a link whose target is gone, so that name counts as taken too.
    if (::lstat(to.c_str(), &info) == 0)
        return std::unexpected(OsError { EEXIST });
    return rename_path(from, to);
}

OsResult<void> remove_path(std::string const& path)
{
    struct stat info {};
    // Not following links means a link to a folder is itself unlinked as a single entry.
    if (lstat(path.c_str(), &info) != 0)
        return std::unexpected(OsError::last());
    if (!S_ISDIR(info.st_mode)) {
        if (unlink(path.c_str()) != 0)
            return std::unexpected(OsError::last());
        return {};
    }
    UniqueFd dir_fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir_fd)
        return std::unexpected(OsError::last());
    // A failure stops here with the folder still in place, though entries already removed stay
    // removed.
    if (auto emptied = remove_contents(dir_fd.get()); !emptied)
        return emptied;
    dir_fd.reset();
    if (rmdir(path.c_str()) != 0)
        return std::unexpected(OsError::last());
    return {};
}

}

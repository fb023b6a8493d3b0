/*
 * Describes local paths handed over by the desktop, hands out waiting links, and asks the shell
 * for the colour scheme and notifications. A missing shell gives null or false, not an error.
 */
#include "commands/desktop_commands.hpp"
#include "app/open_url.hpp"
#include "app/shell.hpp"
#include "platform/os_error.hpp"
#include "platform/utf8.hpp"

#include <cerrno>
#include <filesystem>
#include <sys/stat.h>

namespace tamsel {

namespace {

// Notification servers cut long texts anyway; the limits keep a runaway page from sending a book.
constexpr std::size_t k_max_title = 200;
constexpr std::size_t k_max_body = 2000;

}

Result<FileEntry> local_stat(AppState&, PathArg path)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return std::unexpected(AppError(OsError::last()));
    FileEntry entry;
    // A path ending in a slash, such as "/home/a/", has an empty file name, so the whole path
    // becomes the name.
    auto name = std::filesystem::path(std::string_view(path)).filename().string();
    entry.name = to_valid_utf8(name.empty() ? path : name);
    entry.path = to_valid_utf8(path);
    // Whatever isn't a folder counts as a file, devices and sockets included.
    entry.kind = S_ISDIR(info.st_mode) ? EntryKind::Dir : EntryKind::File;
    if (entry.kind == EntryKind::File)
        entry.size = static_cast<std::uint64_t>(info.st_size);
    // Times before 1970 are negative and leave the field unset.
    if (info.st_mtim.tv_sec >= 0)
        entry.modified = static_cast<std::int64_t>(info.st_mtim.tv_sec);
    return entry;
}

Result<Json> take_open_urls(AppState& app)
{
    return app.open_urls->take_all();
}

Result<Json> system_color_scheme(AppState& app)
{
    return app.shell ? app.shell->color_scheme() : Json(nullptr);
}

Result<bool> show_notification(AppState& app, std::string title, std::string body)
{
    if (title.empty())
        return std::unexpected(AppError::invalid_input("a notification needs a title"));
    // Sizes count bytes, so accented text reaches the limits with fewer characters.
    if (title.size() > k_max_title || body.size() > k_max_body)
        return std::unexpected(AppError::invalid_input("the notification text is too long"));
    return app.shell && app.shell->show_notification(title, body);
}

}

/*
 * Turns local file commands into platform calls and hands failures back as command errors, keeping
 * nothing between calls. Rename and move go through one helper, so both treat an existing target
 * alike.
 */
#include "commands/local_commands.hpp"
#include "commands/wire.hpp"
#include "platform/local_files.hpp"
#include "platform/open_with.hpp"
#include "platform/paths.hpp"

#include <fmt/format.h>

#include <cerrno>

namespace tamsel {

namespace {

// Never onto an existing entry unless asked to replace it.
Result<void> rename_entry(std::string const& from, std::string const& to, bool replace)
{
    auto renamed = replace ? rename_path(from, to) : rename_path_unreplacing(from, to);
    // Only a collision without replace gets its own error kind, so the caller can tell a taken
    // name from other failures; with replace set, EEXIST falls through to the general error below.
    if (!renamed && renamed.error().code == EEXIST && !replace)
        return std::unexpected(AppError(ErrorKind::AlreadyExists, fmt::format("{} already exists", to)));
    if (!renamed)
        return std::unexpected(AppError(renamed.error()));
    return {};
}

}

Result<Answer> local_list(AppState&, PathArg path)
{
    auto entries = list_folder(path);
    if (!entries)
        return std::unexpected(AppError(std::move(entries.error())));
    return listing_answer(*entries);
}

Result<std::string> local_home_dir(AppState&)
{
    return home_dir();
}

Result<void> local_mkdir(AppState&, PathArg path)
{
    return make_folder(path);
}

Result<void> local_rename(AppState&, PathArg from, PathArg to, std::optional<bool> overwrite)
{
    // An absent flag counts as false, so leaving it out never replaces the target.
    return rename_entry(from, to, overwrite.value_or(false));
}

Result<void> local_delete(AppState&, PathArg path)
{
    return remove_path(path);
}

Result<void> local_open(AppState&, PathArg path)
{
    return open_with_default_app(path);
}

Result<void> local_move_into(AppState&, PathArg src_path, PathArg dest_dir, std::optional<bool> overwrite)
{
    // Moving /a/b.txt into /c becomes a rename to /c/b.txt; a source without a file name is
    // refused before anything is touched.
    auto name = file_name_of(src_path);
    if (!name)
        return std::unexpected(AppError::internal("invalid source path"));
    return rename_entry(src_path, join_path(dest_dir, *name), overwrite.value_or(false));
}

}

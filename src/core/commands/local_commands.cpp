/*
 * Runs the local file commands through the platform helpers and turns their failures into command
 * errors. Only listing, which encodes its entries, and moving, which builds a target path, do more
 * than forward.
 */
#include "commands/local_commands.hpp"
#include "commands/wire.hpp"
#include "platform/local_files.hpp"
#include "platform/open_with.hpp"
#include "platform/paths.hpp"

namespace tamsel {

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

Result<void> local_rename(AppState&, PathArg from, PathArg to)
{
    return rename_path(from, to);
}

Result<void> local_delete(AppState&, PathArg path)
{
    return remove_path(path);
}

Result<void> local_open(AppState&, PathArg path)
{
    return open_with_default_app(path);
}

Result<void> local_move_into(AppState&, PathArg src_path, PathArg dest_dir)
{
    auto name = file_name_of(src_path);
    if (!name)
        return std::unexpected(AppError::internal("invalid source path"));
    // Moving "/a/x.txt" into "/b" is a rename to "/b/x.txt"; without a name there is no target,
    // hence the check above.
    return rename_path(src_path, join_path(dest_dir, *name));
}

}

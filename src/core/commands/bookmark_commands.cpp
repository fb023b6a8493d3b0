/*
 * Passes bookmark requests to the store functions on the app's database and hands their errors
 * back unchanged. Only listing adds work of its own, turning the loaded bookmarks into JSON rows.
 */
#include "commands/bookmark_commands.hpp"
#include "store/bookmarks.hpp"
#include "store/database.hpp"

namespace tamsel {

Result<Json> list_bookmarks(AppState& app)
{
    auto bookmarks = load_bookmarks(*app.db);
    if (!bookmarks)
        return std::unexpected(bookmarks.error());
    Json rows = Json::array();
    // A mutable reference lets each name and path be moved out of the list, which is dropped
    // afterwards.
    for (auto& bookmark : *bookmarks)
        rows.push_back(Json::array({ bookmark.id, std::move(bookmark.name), std::move(bookmark.path) }));
    return rows;
}

Result<std::int64_t> add_bookmark(AppState& app, std::string name, PathArg path)
{
    return insert_bookmark(*app.db, name, path);
}

Result<void> remove_bookmark(AppState& app, std::int64_t id)
{
    return delete_bookmark(*app.db, id);
}

}

/*
 * Serves the connection history from the database. Listing reshapes the entries into rows of seven
 * values whose meaning depends on position; clearing and lookup pass straight to the store.
 */
#include "commands/history_commands.hpp"
#include "store/database.hpp"
#include "store/history.hpp"

namespace tamsel {

Result<Json> list_history(AppState& app)
{
    auto entries = load_history(*app.db);
    if (!entries)
        return std::unexpected(entries.error());
    Json rows = Json::array();
    for (auto& entry : *entries) {
        // A missing key path becomes null, so the row keeps its length.
        rows.push_back(Json::array({ std::move(entry.host), entry.port, std::move(entry.username),
            std::move(entry.connected_at), std::move(entry.conn_id), protocol_text(entry.protocol),
            entry.key_path ? Json(std::move(*entry.key_path)) : Json(nullptr) }));
    }
    return rows;
}

Result<void> clear_history(AppState& app)
{
    return erase_history(*app.db);
}

Result<std::optional<std::string>> find_history_conn_id(AppState& app, std::string host, std::uint16_t port,
    std::string username)
{
    return history_conn_id(*app.db, host, port, username);
}

}

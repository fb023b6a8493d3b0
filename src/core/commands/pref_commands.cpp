/*
 * Loads and saves preferences in the database; saving also copies three of them into live settings
 * held by the application state.
 */
#include "commands/pref_commands.hpp"
#include "store/database.hpp"
#include "store/prefs.hpp"
#include "transfers/conflicts.hpp"

#include <fmt/format.h>

namespace tamsel {

Result<std::optional<std::string>> get_pref(AppState& app, std::string key)
{
    return load_pref(*app.db, key);
}

Result<void> set_pref(AppState& app, std::string key, std::string value)
{
    if (key == k_pref_auto_clear) {
        if (auto seconds = parse_u32(value))
            app.auto_clear_secs->store(*seconds);
    }
    // Only the exact text "false" turns this off; "0" or an empty value turns it on.
    if (key == k_pref_preserve_times)
        app.preserve_times->store(value != "false");
    if (key == k_pref_transfer_conflict) {
        // Parsed before the write below, so a refused mode changes neither the live setting nor
        // the stored one.
        auto mode = conflict_mode_from(value);
        if (!mode)
            return std::unexpected(AppError::invalid_input(fmt::format(
                "transfer_conflict must be one of ask, overwrite, newer, resume, skip, rename (not \"{}\")", value)));
        if (app.conflict_mode)
            app.conflict_mode->store(*mode);
    }
    return write_pref(*app.db, key, value);
}

}

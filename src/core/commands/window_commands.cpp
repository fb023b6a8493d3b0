/*
 * Opens windows and keeps their geometry as JSON text in the preferences, one entry per label.
 * Saving dumps the record's JSON form and loading parses and decodes it again, so the two
 * conversions of WindowState have to stay in step. The commands report what went wrong, while the
 * Database overloads over the same entries drop it.
 */
#include "commands/window_commands.hpp"
#include "app/shell.hpp"
#include "commands/wire.hpp"
#include "platform/random.hpp"
#include "store/database.hpp"
#include "store/prefs.hpp"

namespace tamsel {

namespace {

std::string key_for(std::string const& label)
{
    return "window_state_" + label;
}

}

std::expected<void, std::string> new_window(AppState& app)
{
    return app.shell->open_window("browser-" + uuid_v4());
}

Result<void> save_window_state(AppState& app, WindowState state)
{
    if (app.db->poisoned())
        return std::unexpected(AppError::internal(k_poisoned_lock_message));
    return write_pref(*app.db, key_for(state.label), Json(state).dump());
}

Result<std::optional<WindowState>> load_window_state(AppState& app, std::string label)
{
    if (app.db->poisoned())
        return std::unexpected(AppError::internal(k_poisoned_lock_message));
    auto stored = read_pref(*app.db, key_for(label));
    // No stored text is a success with an empty value, which the caller can tell from a record
    // that does not decode.
    if (!stored)
        return std::optional<WindowState> {};
    // With exceptions turned off, malformed text gives a discarded value, so that has to be tested
    // before decoding.
    auto json = Json::parse(*stored, nullptr, false);
    if (json.is_discarded())
        return std::unexpected(AppError::internal("expected value at line 1 column 1"));
    auto state = decode_arg<WindowState>(json);
    if (!state)
        return std::unexpected(AppError::internal(state.error()));
    return std::optional(std::move(*state));
}

void save_geometry(Database& db, WindowState const& state)
{
    if (db.poisoned())
        return;
    (void)write_pref(db, key_for(state.label), Json(state).dump());
}

std::optional<WindowState> stored_geometry(Database& db, std::string const& label)
{
    if (db.poisoned())
        return std::nullopt;
    auto stored = read_pref(db, key_for(label));
    if (!stored)
        return std::nullopt;
    auto json = Json::parse(*stored, nullptr, false);
    if (json.is_discarded())
        return std::nullopt;
    auto state = decode_arg<WindowState>(json);
    return state ? std::optional(std::move(*state)) : std::nullopt;
}

}

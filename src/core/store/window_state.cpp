/*
 * Saves and restores a window's position, size and maximized flag as JSON text in the settings
 * table, one row per window label. save_window_state and load_window_state report failures to
 * their caller; save_geometry and stored_geometry do the same work directly on a Database and drop
 * them. All four check poisoned() before touching the settings, since read_pref would turn a
 * broken lock into "no value". Decoding accepts the object that to_json writes as well as an array
 * of the same fields.
 */
#include "store/window_state.hpp"
#include "store/database.hpp"
#include "store/prefs.hpp"

namespace tamsel {

namespace {

// The label "main" gives the key "window_state_main". The prefix keeps window rows apart from the
// other settings in the same table.
std::string key_for(std::string const& label)
{
    return "window_state_" + label;
}

Decoded<WindowState> decode_sequence(Json const& value)
{
    // Elements are matched by position: label, x, y, width, height, maximized. None can be left
    // out, so an array of five is refused with "invalid length 5".
    if (value.size() != 6)
        return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected struct WindowState with 6 elements");
    TRY(auto label, decode_arg<std::string>(value[0]));
    TRY(auto x, decode_arg<std::optional<std::int32_t>>(value[1]));
    TRY(auto y, decode_arg<std::optional<std::int32_t>>(value[2]));
    TRY(auto width, decode_arg<std::uint32_t>(value[3]));
    TRY(auto height, decode_arg<std::uint32_t>(value[4]));
    TRY(auto maximized, decode_arg<bool>(value[5]));
    return WindowState { label, x, y, width, height, maximized };
}

}

void to_json(Json& json, WindowState const& state)
{
    json = Json::object();
    json["label"] = state.label;
    // A missing coordinate is written as an explicit null, so the saved object has the same six
    // keys whether or not the position is known.
    json["x"] = state.x ? Json(*state.x) : Json(nullptr);
    json["y"] = state.y ? Json(*state.y) : Json(nullptr);
    json["width"] = state.width;
    json["height"] = state.height;
    json["maximized"] = state.maximized;
}

Decoded<WindowState> ArgDecoder<WindowState>::decode(Json const& value)
{
    if (value.is_array())
        return decode_sequence(value);
    if (!value.is_object())
        return std::unexpected(invalid_type(value, "struct WindowState"));
    // In the object form fields are found by name. Only x and y are read as optional; the other
    // four are required.
    RecordReader reader(value);
    TRY(auto label, reader.required<std::string>("label"));
    TRY(auto x, reader.optional<std::int32_t>("x"));
    TRY(auto y, reader.optional<std::int32_t>("y"));
    TRY(auto width, reader.required<std::uint32_t>("width"));
    TRY(auto height, reader.required<std::uint32_t>("height"));
    TRY(auto maximized, reader.required<bool>("maximized"));
    return WindowState { label, x, y, width, height, maximized };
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
    // No stored value is a normal answer here, not an error; a row that read_pref could not read
    // ends up here as well.
    if (!stored)
        return std::optional<WindowState> {};
    // The last argument turns exceptions off: malformed text gives a discarded value, which is
    // tested next.
    auto json = Json::parse(*stored, nullptr, false);
    if (json.is_discarded())
        return std::unexpected(AppError::internal("expected value at line 1 column 1"));
    auto state = decode_arg<WindowState>(json);
    // Text that is valid JSON but has the wrong shape is reported to the caller, where
    // stored_geometry would answer none.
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

// None covers a broken lock, a missing row, malformed JSON and a wrong shape alike, so the caller
// needs a default geometry of its own.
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

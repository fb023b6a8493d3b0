#pragma once

#include "app/app_error.hpp"
#include "app/app_state.hpp"
#include "model/window_state.hpp"

#include <expected>
#include <optional>
#include <string>

namespace tamsel {

class Database;

// Fails with the shell's own message as a plain string.
[[nodiscard]] std::expected<void, std::string> new_window(AppState&);

// The stored geometry of a window, in the preferences under "window_state_" and its label.
[[nodiscard]] Result<void> save_window_state(AppState&, WindowState state);
[[nodiscard]] Result<std::optional<WindowState>> load_window_state(AppState&, std::string label);

// The shells' automatic path over the same storage: silent on every failure.
void save_geometry(Database&, WindowState const&);
[[nodiscard]] std::optional<WindowState> stored_geometry(Database&, std::string const& label);

}

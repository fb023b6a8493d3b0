#pragma once

#include "app/app_error.hpp"
#include "app/app_state.hpp"
#include "app/args.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace tamsel {

class Database;

struct WindowState {
    std::string label;
    std::optional<std::int32_t> x;
    std::optional<std::int32_t> y;
    std::uint32_t width { 1280 };
    std::uint32_t height { 800 };
    bool maximized { false };
};

void to_json(Json&, WindowState const&);

// An object with label, width, height and maximized (x and y may be absent or null), or an
// array of the six values in order.
template<>
struct ArgDecoder<WindowState> {
    static Decoded<WindowState> decode(Json const&);
};

[[nodiscard]] Result<void> save_window_state(AppState&, WindowState state);
[[nodiscard]] Result<std::optional<WindowState>> load_window_state(AppState&, std::string label);

// The shells' automatic path: silent on every failure.
void save_geometry(Database&, WindowState const&);
[[nodiscard]] std::optional<WindowState> stored_geometry(Database&, std::string const& label);

}

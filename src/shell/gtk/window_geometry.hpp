#pragma once

#include "model/window_state.hpp"

#include <gtk/gtk.h>

#include <string>

namespace tamsel {

// Whether windows can learn and set their position: not on Wayland, where the compositor alone
// places windows; positions are then saved as unknown and never applied.
[[nodiscard]] bool window_positions_known();

// The window's outer geometry (frame included) in physical pixels; what cannot be read falls back
// to no position, 1280 × 800, not maximised.
[[nodiscard]] WindowState read_geometry(GtkWindow*, std::string const& label);

// Moves (when a position is known and positions can be set), resizes so that the outer size is
// the saved one once the frame is known, then maximises if asked.
void apply_geometry(GtkWindow*, WindowState const&);

}

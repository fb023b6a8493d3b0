#pragma once

#include "app/host.hpp"

#include <expected>
#include <string>
#include <vector>

namespace tamsel {

// The desktop application, one instance per D-Bus session (application id org.tamsel.Tamsel).
// The first start becomes the running instance: it starts the host, opens the main window with
// GTK 3 + WebKitGTK, opens the given links there, and returns the exit status once the last window
// has closed and the host's threads have stopped. A later start hands its links to the running
// instance, which opens them in its focused window, and returns that instance's answer (2 when a
// link could not be read). The error is a start-up failure of the running instance (no display,
// no database); it never runs on the main thread's loop.
[[nodiscard]] std::expected<int, StartupFailure> run_gtk_shell(char const* program, std::vector<std::string> const& links);

}

#pragma once

#include "app/host.hpp"

#include <expected>
#include <string>

namespace tamsel {

// The desktop window shell: GTK 3 windows around WebKitGTK web views showing the embedded
// interface. Runs on the calling (main) thread and returns when the last window has closed,
// after the host's threads have stopped. The error is why the shell could not start (no display).
[[nodiscard]] std::expected<void, std::string> run_gtk_shell(Host&, int argc, char** argv);

}

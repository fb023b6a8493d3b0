#pragma once

#include "app/host.hpp"
#include "app/shell.hpp"

#include <cstdint>
#include <expected>
#include <string>

namespace tamsel {

struct ServeOptions {
    std::uint16_t port { 0 }; // 0: any free port
};

// The interface over HTTP + WebSocket on 127.0.0.1, for tests and development. Runs its network
// loop on the calling (main) thread, which is also where main-thread commands run; returns when
// SIGINT or SIGTERM arrives. The error is why it could not start.
[[nodiscard]] std::expected<void, std::string> run_serve_shell(Host&, ServeOptions);

}

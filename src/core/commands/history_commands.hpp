#pragma once

#include "app/app_error.hpp"
#include "app/app_state.hpp"
#include "model/json.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace tamsel {

// Rows cross the bridge as [host, port, username, connectedAt, connId, protocol, keyPath],
// the target recorded most recently first, at most 20.
[[nodiscard]] Result<Json> list_history(AppState&);
[[nodiscard]] Result<void> clear_history(AppState&);
[[nodiscard]] Result<std::optional<std::string>> find_history_conn_id(AppState&, std::string host, std::uint16_t port,
    std::string username);

}

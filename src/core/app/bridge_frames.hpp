#pragma once

#include "app/app_error.hpp"
#include "model/json.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tamsel {

// The text of every message between a page and the host, the same for every shell: requests
// read here, answers and events framed here. Text that is not UTF-8 (a name read back from the
// store, a file name from a server) is sent with U+FFFD in place of the bad bytes, never refused.

// {"id": <any>, "cmd": "<command>", "args": {...}}; the window's channel answers each call on its
// own, so there the id is absent.
struct BridgeRequest {
    std::optional<Json> id;
    std::string command;
    Json args;
};

// A request that cannot run; answered under its id when it had one.
struct RequestFailure {
    std::optional<Json> id;
    BridgeError error;
};

inline constexpr std::string_view k_invalid_request = "invalid request: expected {cmd, args}";

[[nodiscard]] std::expected<BridgeRequest, RequestFailure> parse_request(std::string_view text);

// {"id": <id>, "ok": <result>} or {"id": <id>, "error": <error value>}; without an id the
// member is left out.
[[nodiscard]] std::string answer_frame(std::optional<Json> id, CommandOutcome outcome);
// {"event": "<name>", "payload": <payload>}.
[[nodiscard]] std::string event_frame(std::string_view event, Json const& payload);
// A value's JSON text, mending text that is not UTF-8.
[[nodiscard]] std::string json_text(Json const&);

}

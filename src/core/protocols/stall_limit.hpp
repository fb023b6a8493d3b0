#pragma once

#include <chrono>
#include <string>

namespace tamsel {

// How long a network operation may go without progress before it fails: 30 s, or the whole
// seconds in TAMSEL_STALL_LIMIT_SECS (read once, at the first use; the tests shorten it so
// that they need not wait half a minute for a stalled server).
[[nodiscard]] std::chrono::seconds stall_limit();

// What a failure adds when the server went silent: "no data from the server for 30 s".
[[nodiscard]] std::string no_data_text();
// What a failure adds when the server stopped taking data: "the server took no data for 30 s".
[[nodiscard]] std::string no_intake_text();

// What a failure adds when the connection was closed on our side (disconnect, quit).
inline constexpr char const* k_connection_closed = "the connection was closed";
// What a failure adds when the server ended the connection.
inline constexpr char const* k_server_closed = "the server closed the connection";

// An idle session says something to its server this often, so that neither the server nor a
// router between drops it for silence.
inline constexpr std::chrono::seconds k_keep_alive_interval { 60 };

}

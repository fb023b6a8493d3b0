#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tamsel {

// Why no TCP connection to a server was made, in words the user can act on. Both protocols put
// these after their own head ("TCP connect failed: ", "FTP connect failed: ").

// "Could not resolve host name {host}".
[[nodiscard]] std::string unresolved_host_text(std::string_view host);

// The failed connect's error number as the cause: "Connection refused by {host} port {port}",
// "No route to {host}", "Connection to {host} port {port} timed out", else the OS's words.
[[nodiscard]] std::string connect_error_text(std::string_view host, std::uint16_t port, int os_error);

}

/*
 * Words a failed connection for the user, choosing the sentence by errno value. The host goes
 * through to_valid_utf8 first, so the resulting text stays valid UTF-8 whatever bytes were entered
 * as its name.
 */
#include "protocols/connect_errors.hpp"
#include "platform/os_error.hpp"
#include "platform/utf8.hpp"

#include <cerrno>
#include <fmt/format.h>

namespace tamsel {

std::string unresolved_host_text(std::string_view host)
{
    return fmt::format("Could not resolve host name {}", to_valid_utf8(host));
}

std::string connect_error_text(std::string_view raw_host, std::uint16_t port, int os_error)
{
    std::string host = to_valid_utf8(raw_host);
    // The unreachable cases leave out the port, since the route to the host failed whichever port
    // was asked for.
    switch (os_error) {
    case ECONNREFUSED: return fmt::format("Connection refused by {} port {}", host, port);
    case EHOSTUNREACH:
    case ENETUNREACH: return fmt::format("No route to {}", host);
    case ETIMEDOUT: return fmt::format("Connection to {} port {} timed out", host, port);
    default: return fmt::format("Could not connect to {} port {}: {}", host, port, os_error_message(os_error));
    }
}

}

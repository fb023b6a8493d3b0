#pragma once

#include "model/protocol.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace tamsel {

// What "connect" is given: where to log in and how. `id` names the connection from then on.
struct ConnectionParams {
    std::string id;
    std::string label;
    Protocol protocol { Protocol::Sftp };
    std::string host;
    std::uint16_t port { 0 };
    std::string username;
    std::optional<std::string> password;
    std::optional<std::string> key_path;
};

}

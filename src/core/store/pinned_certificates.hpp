#pragma once

#include "store/store_error.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace tamsel {

class Database;

// The server certificates the user chose to trust although the system's roots do not vouch for
// them: one fingerprint ("SHA256:" + base64) per host and port.
[[nodiscard]] StoreResult<std::optional<std::string>> load_pinned_certificate(Database&, std::string const& host,
    std::uint16_t port);
// Inserts or replaces the pin of host:port.
[[nodiscard]] StoreResult<void> pin_certificate(Database&, std::string const& host, std::uint16_t port,
    std::string const& fingerprint);

}

#pragma once

#include "model/protocol.hpp"
#include "store/store_error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tamsel {

class Database;

// A connection target as "connect" records it.
struct HistoryRecord {
    std::string host;
    std::uint16_t port { 0 };
    std::string username;
    std::string conn_id;
    Protocol protocol { Protocol::Sftp };
    std::optional<std::string> key_path;
};

// A listed row: the record and when it was last connected ("HH:MM dd.mm", local time).
struct HistoryEntry {
    std::string host;
    std::uint16_t port { 0 };
    std::string username;
    std::string connected_at;
    std::string conn_id;
    Protocol protocol { Protocol::Sftp };
    std::optional<std::string> key_path;
};

// The target recorded most recently first, at most 20; rows the record cannot hold (no
// connection id, a port out of range) are left out.
[[nodiscard]] StoreResult<std::vector<HistoryEntry>> load_history(Database&);
[[nodiscard]] StoreResult<void> erase_history(Database&);
// The connection id first recorded for the target, if any.
[[nodiscard]] StoreResult<std::optional<std::string>> history_conn_id(Database&, std::string const& host,
    std::uint16_t port, std::string const& username);
// The same for the host's own path: every failure reads as "not found".
[[nodiscard]] std::optional<std::string> lookup_history_conn_id(Database&, std::string const& host, std::uint16_t port,
    std::string const& username);

// Upserts the target and prunes to the 20 newest rows under one holding of the lock.
// Never fails its caller: a broken lock or a failed statement is dropped.
void record_history(Database&, HistoryRecord const&);

}

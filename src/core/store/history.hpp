#pragma once

#include "app/app_error.hpp"
#include "app/app_state.hpp"
#include "app/json.hpp"
#include "protocols/remote_session.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace tamsel {

class Database;

// Rows cross the bridge as [host, port, username, connectedAt, connId, protocol, keyPath],
// the target first recorded most recently first, at most 20.
[[nodiscard]] Result<Json> list_history(AppState&);
[[nodiscard]] Result<void> clear_history(AppState&);
[[nodiscard]] Result<std::optional<std::string>> find_history_conn_id(AppState&, std::string host, std::uint16_t port,
    std::string username);

// The lookup itself, under a lock the caller holds: every failure reads as "not found".
[[nodiscard]] std::optional<std::string> lookup_history_conn_id(Database&, std::string const& host, std::uint16_t port,
    std::string const& username);

struct HistoryRecord {
    std::string host;
    std::uint16_t port { 0 };
    std::string username;
    std::string conn_id;
    Protocol protocol { Protocol::Sftp };
    std::optional<std::string> key_path;
};

// Upserts the target and prunes to the 20 newest rows under one holding of the lock.
// Never fails its caller: a broken lock or a failed statement is dropped.
void record_history(Database&, HistoryRecord const&);

}

#pragma once

#include "app/app_error.hpp"
#include "app/app_state.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace tamsel {

class Database;

inline constexpr char const* k_pref_max_concurrent = "max_concurrent_transfers";
inline constexpr char const* k_pref_auto_clear = "auto_clear_completed_secs";

[[nodiscard]] Result<std::optional<std::string>> get_pref(AppState&, std::string key);
// Also stores a readable "auto_clear_completed_secs" into the live setting at once.
[[nodiscard]] Result<void> set_pref(AppState&, std::string key, std::string value);

// The host's own reads and writes (start-up, window geometry, the queue's limit).
// A read treats every failure as "no value"; a broken lock is the caller's to check first.
[[nodiscard]] std::optional<std::string> read_pref(Database&, std::string const& key);
[[nodiscard]] Result<void> write_pref(Database&, std::string const& key, std::string const& value);

// An unsigned 32-bit decimal number: optional leading '+', digits only, within range.
[[nodiscard]] std::optional<std::uint32_t> parse_u32(std::string_view);

}

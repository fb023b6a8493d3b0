#pragma once

#include "store/store_error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tamsel {

class Database;

inline constexpr char const* k_pref_max_concurrent = "max_concurrent_transfers";
inline constexpr char const* k_pref_auto_clear = "auto_clear_completed_secs";
// "true" or "false"; anything but "false" (or no value) keeps times.
inline constexpr char const* k_pref_preserve_times = "preserve_modified_times";

// The stored value of a key; none when there is no row or it cannot be read, a failure only
// when the lock is broken.
[[nodiscard]] StoreResult<std::optional<std::string>> load_pref(Database&, std::string const& key);
// The host's own reads (start-up, window geometry): every failure reads as "no value"; a broken
// lock is the caller's to check first.
[[nodiscard]] std::optional<std::string> read_pref(Database&, std::string const& key);
// Inserts or replaces the key's value.
[[nodiscard]] StoreResult<void> write_pref(Database&, std::string const& key, std::string const& value);

// An unsigned 32-bit decimal number: optional leading '+', digits only, within range.
[[nodiscard]] std::optional<std::uint32_t> parse_u32(std::string_view);

}

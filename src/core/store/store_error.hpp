#pragma once

#include <expected>
#include <string>

namespace tamsel {

// A failed store operation: SQLite's message, the keyring's, or the broken lock's.
struct StoreError {
    std::string message;
    bool operator==(StoreError const&) const = default;
};

template<typename T = void>
using StoreResult = std::expected<T, StoreError>;

inline constexpr char const* k_poisoned_lock_message = "poisoned lock: another task failed inside";

}

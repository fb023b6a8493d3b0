#pragma once

#include <cerrno>
#include <expected>
#include <string>

namespace tamsel {

// "<system message> (os error N)", the text every failed OS call reports.
[[nodiscard]] std::string os_error_message(int errnum);

// A failed OS call: its error number.
struct OsError {
    int code { 0 };

    // The error of the call that just failed.
    [[nodiscard]] static OsError last() { return { errno }; }
    [[nodiscard]] std::string message() const { return os_error_message(code); }
    bool operator==(OsError const&) const = default;
};

template<typename T = void>
using OsResult = std::expected<T, OsError>;

}

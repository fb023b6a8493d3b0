#pragma once

#include "app/json.hpp"

#include <expected>
#include <string>
#include <variant>

namespace tamsel {

enum class ErrorKind { NotFound, AuthFailed, Io, Protocol, InvalidInput, AlreadyExists, Internal };

// The one error value of a failing command; on the wire {"<kind>": "<message>"}.
struct AppError {
    ErrorKind kind { ErrorKind::Internal };
    std::string message;

    [[nodiscard]] static AppError internal(std::string message) { return { ErrorKind::Internal, std::move(message) }; }
    [[nodiscard]] static AppError not_found(std::string message) { return { ErrorKind::NotFound, std::move(message) }; }
    [[nodiscard]] static AppError invalid_input(std::string message) { return { ErrorKind::InvalidInput, std::move(message) }; }

    bool operator==(AppError const&) const = default;
};

[[nodiscard]] std::string_view error_kind_text(ErrorKind);
void to_json(Json&, AppError const&);

// A failure reported by the bridge itself (unknown command, bad arguments) or a command's plain
// string failure; crosses the wire as a bare JSON string.
struct BridgeError {
    std::string text;
    bool operator==(BridgeError const&) const = default;
};

using CommandError = std::variant<AppError, BridgeError>;
using CommandOutcome = std::expected<Json, CommandError>;

// The wire form of an error value.
[[nodiscard]] Json error_value(CommandError const&);

template<typename T = void>
using Result = std::expected<T, AppError>;

inline constexpr char const* k_poisoned_lock_message = "poisoned lock: another task failed inside";

}

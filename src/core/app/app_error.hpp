#pragma once

#include "app/answer.hpp"
#include "model/json.hpp"
#include "platform/os_error.hpp"
#include "store/store_error.hpp"

#include <expected>
#include <string>
#include <variant>

namespace tamsel {

enum class ErrorKind { NotFound, AuthFailed, Io, Protocol, InvalidInput, AlreadyExists, Internal };

// The one error value of a failing command; on the wire {"<kind>": "<message>"}.
struct AppError {
    ErrorKind kind { ErrorKind::Internal };
    std::string message;

    AppError() = default;
    AppError(ErrorKind kind, std::string message)
        : kind(kind)
        , message(std::move(message))
    {
    }
    // Every lower-level failure is an internal error with its own message, so a command may
    // answer what the store or the OS answered.
    AppError(StoreError error)
        : message(std::move(error.message))
    {
    }
    AppError(OsError error)
        : message(error.message())
    {
    }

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
using CommandOutcome = std::expected<Answer, CommandError>;

// The wire form of an error value.
[[nodiscard]] Json error_value(CommandError const&);

template<typename T = void>
using Result = std::expected<T, AppError>;

}

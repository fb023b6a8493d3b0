#pragma once

#include "model/json.hpp"

#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>

// Early return of a failed std::expected, keeping its value otherwise:
//     TRY(auto name, reader.required<std::string>("name"));
#define TAMSEL_CONCAT_INNER(a, b) a##b
#define TAMSEL_CONCAT(a, b) TAMSEL_CONCAT_INNER(a, b)
#define TRY(declaration, expression)                                                   \
    auto TAMSEL_CONCAT(try_result_, __LINE__) = (expression);                          \
    if (!TAMSEL_CONCAT(try_result_, __LINE__))                                         \
        return std::unexpected(std::move(TAMSEL_CONCAT(try_result_, __LINE__).error())); \
    declaration = std::move(*TAMSEL_CONCAT(try_result_, __LINE__))

namespace tamsel {

// Decoding of command arguments and the records inside them. A failure is the reason text of
// the bridge error "invalid args `{key}` for command `{name}`: {reason}".
template<typename T>
using Decoded = std::expected<T, std::string>;

// How a JSON value reads in a reason ("string \"abc\"", "integer `-1`", "map" ...).
[[nodiscard]] std::string describe_json(Json const&);
[[nodiscard]] std::string invalid_type(Json const&, std::string_view expected);

template<typename T>
struct ArgDecoder;

template<typename T>
[[nodiscard]] Decoded<T> decode_arg(Json const& value)
{
    return ArgDecoder<T>::decode(value);
}

template<>
struct ArgDecoder<std::string> {
    static Decoded<std::string> decode(Json const& value)
    {
        if (!value.is_string())
            return std::unexpected(invalid_type(value, "a string"));
        return value.get<std::string>();
    }
};

// A file or folder path, local or remote. The OS and the protocol libraries end a path at its
// first NUL, so "a\0/../../b" would name another entry than the one asked for: such a path is
// refused before any command sees it.
struct PathArg : std::string {
    using std::string::string;
    PathArg(std::string text)
        : std::string(std::move(text))
    {
    }
};

template<>
struct ArgDecoder<PathArg> {
    static Decoded<PathArg> decode(Json const& value);
};

template<>
struct ArgDecoder<bool> {
    static Decoded<bool> decode(Json const& value)
    {
        if (!value.is_boolean())
            return std::unexpected(invalid_type(value, "a boolean"));
        return value.get<bool>();
    }
};

[[nodiscard]] Decoded<std::int64_t> decode_integer(Json const& value, std::int64_t min, std::uint64_t max,
    std::string_view type_name);
[[nodiscard]] Decoded<std::uint64_t> decode_unsigned(Json const& value, std::uint64_t max, std::string_view type_name);

template<std::unsigned_integral T>
struct ArgDecoder<T> {
    static Decoded<T> decode(Json const& value)
    {
        constexpr std::string_view name = sizeof(T) == 2 ? "u16" : sizeof(T) == 4 ? "u32" : "u64";
        auto decoded = decode_unsigned(value, std::numeric_limits<T>::max(), name);
        if (!decoded)
            return std::unexpected(decoded.error());
        return static_cast<T>(*decoded);
    }
};

template<std::signed_integral T>
struct ArgDecoder<T> {
    static Decoded<T> decode(Json const& value)
    {
        constexpr std::string_view name = sizeof(T) == 4 ? "i32" : "i64";
        auto decoded = decode_integer(value, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), name);
        if (!decoded)
            return std::unexpected(decoded.error());
        return static_cast<T>(*decoded);
    }
};

// Null reads as none; the key's absence is handled by the record or argument reader.
template<typename T>
struct ArgDecoder<std::optional<T>> {
    static Decoded<std::optional<T>> decode(Json const& value)
    {
        if (value.is_null())
            return std::optional<T> {};
        auto decoded = decode_arg<T>(value);
        if (!decoded)
            return std::unexpected(decoded.error());
        return std::optional<T> { std::move(*decoded) };
    }
};

template<>
struct ArgDecoder<Json> {
    static Decoded<Json> decode(Json const& value) { return value; }
};

// Reads the members of a record. A required member that is absent fails with
// "missing field `key`"; an optional one reads as none.
class RecordReader {
public:
    explicit RecordReader(Json const& object)
        : m_object(object)
    {
    }

    template<typename T>
    [[nodiscard]] Decoded<T> required(std::string_view key) const
    {
        auto it = m_object.find(key);
        if (it == m_object.end())
            return std::unexpected("missing field `" + std::string(key) + "`");
        return decode_arg<T>(*it);
    }

    template<typename T>
    [[nodiscard]] Decoded<std::optional<T>> optional(std::string_view key) const
    {
        auto it = m_object.find(key);
        if (it == m_object.end())
            return std::optional<T> {};
        return decode_arg<std::optional<T>>(*it);
    }

private:
    Json const& m_object;
};

}

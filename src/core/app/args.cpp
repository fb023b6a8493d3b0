/*
 * Holds the decoding steps that need no template: wording a failure reason, and checking paths and
 * integers. The integer decoders in the header pass down their limits and a type name, and get
 * back either the number or a reason text. A value of the wrong kind is reported as "invalid
 * type", one of the right kind with unusable content as "invalid value".
 */
#include "app/args.hpp"

#include <fmt/format.h>

namespace tamsel {

std::string describe_json(Json const& value)
{
    switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::string: return "string " + Json(value.get<std::string>()).dump();
    case Json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", value.get<double>());
    case Json::value_t::object: return "map";
    case Json::value_t::array: return "sequence";
    default: return "value";
    }
}

std::string invalid_type(Json const& value, std::string_view expected)
{
    return fmt::format("invalid type: {}, expected {}", describe_json(value), expected);
}

Decoded<PathArg> ArgDecoder<PathArg>::decode(Json const& value)
{
    if (!value.is_string())
        return std::unexpected(invalid_type(value, "a path"));
    auto const& text = value.get_ref<std::string const&>();
    if (text.find('\0') != std::string::npos)
        return std::unexpected(fmt::format("invalid value: {}, expected a path without NUL characters", describe_json(value)));
    return PathArg(text);
}

Decoded<std::uint64_t> decode_unsigned(Json const& value, std::uint64_t max, std::string_view type_name)
{
    // is_number_integer() is true for unsigned values too, so this test comes first and the second
    // branch sees only numbers stored as signed. With a u16 limit of 65535, 70000 is refused here.
    if (value.is_number_unsigned()) {
        auto number = value.get<std::uint64_t>();
        if (number > max)
            return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", number, type_name));
        return number;
    }
    if (value.is_number_integer()) {
        auto number = value.get<std::int64_t>();
        // The sign is tested before the cast: -1 would turn into 2^64-1 and pass a u64 limit.
        if (number < 0 || static_cast<std::uint64_t>(number) > max)
            return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", number, type_name));
        return static_cast<std::uint64_t>(number);
    }
    return std::unexpected(invalid_type(value, type_name));
}

Decoded<std::int64_t> decode_integer(Json const& value, std::int64_t min, std::uint64_t max, std::string_view type_name)
{
    if (value.is_number_unsigned()) {
        auto number = value.get<std::uint64_t>();
        // Compared while still unsigned, so with a max that fits std::int64_t the cast below
        // cannot wrap.
        if (number > max)
            return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", number, type_name));
        return static_cast<std::int64_t>(number);
    }
    if (value.is_number_integer()) {
        auto number = value.get<std::int64_t>();
        if (number < min)
            return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", number, type_name));
        return number;
    }
    return std::unexpected(invalid_type(value, type_name));
}

}

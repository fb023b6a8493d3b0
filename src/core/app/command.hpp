#pragma once

#include "app/app_error.hpp"
#include "app/app_state.hpp"
#include "app/args.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace tamsel {

// Where a command's body runs: on the main thread inside the bridge's callback, or on the run
// time's pool (remote work, and local work that may take long), answered when it ends.
enum class Runs { Main, Async };

// DecodeOnly stops after the arguments have been read (null on success): for checking a request
// without running anything.
enum class Mode { Run, DecodeOnly };

using CommandHandler = CommandOutcome (*)(AppState&, std::string_view name, Json const& args, Mode);

struct Command {
    std::string_view name;
    Runs runs;
    CommandHandler handler;
};

// An argument key as a template argument, so a table row names its keys next to its body.
template<std::size_t N>
struct Key {
    char value[N];
    constexpr Key(char const (&text)[N]) { std::copy_n(text, N, value); }
    [[nodiscard]] constexpr std::string_view view() const { return { value, N - 1 }; }
};

namespace detail {

template<typename F>
struct BodyTraits;

template<typename R, typename... Params>
struct BodyTraits<R (*)(AppState&, Params...)> {
    using Args = std::tuple<std::remove_cvref_t<Params>...>;
};

template<typename T>
bool decode_key(std::string_view command, Json const& args, std::string_view key, std::optional<T>& out,
    std::optional<BridgeError>& failure)
{
    auto it = args.is_object() ? args.find(key) : args.end();
    if (!args.is_object() || it == args.end()) {
        failure = BridgeError { "command " + std::string(command) + " missing required key " + std::string(key) };
        return false;
    }
    auto decoded = decode_arg<T>(*it);
    if (!decoded) {
        failure = BridgeError { "invalid args `" + std::string(key) + "` for command `" + std::string(command)
            + "`: " + decoded.error() };
        return false;
    }
    out = std::move(*decoded);
    return true;
}

inline CommandError as_command_error(AppError error) { return error; }
inline CommandError as_command_error(std::string text) { return BridgeError { std::move(text) }; }

template<typename T>
struct IsOptional : std::false_type { };
template<typename T>
struct IsOptional<std::optional<T>> : std::true_type { };

template<typename T, typename E>
CommandOutcome to_outcome(std::expected<T, E>&& result)
{
    if (!result)
        return std::unexpected(as_command_error(std::move(result.error())));
    if constexpr (std::is_void_v<T>)
        return Json(nullptr);
    else if constexpr (IsOptional<T>::value)
        return *result ? Json(std::move(**result)) : Json(nullptr);
    else
        return Json(std::move(*result));
}

}

// Decodes the arguments in key order (the first failure answers with its bridge error and the
// body does not run), then runs the body and turns its result into an answer.
template<auto Body, Key... Keys>
CommandOutcome run_command(AppState& app, std::string_view name, Json const& args, Mode mode = Mode::Run)
{
    using Args = typename detail::BodyTraits<decltype(Body)>::Args;
    static_assert(std::tuple_size_v<Args> == sizeof...(Keys), "one key per argument of the body");
    static constexpr std::string_view keys[] = { std::string_view(Keys.value, sizeof(Keys.value) - 1)..., {} };
    return [&]<std::size_t... I>(std::index_sequence<I...>) -> CommandOutcome {
        std::tuple<std::optional<std::tuple_element_t<I, Args>>...> values;
        std::optional<BridgeError> failure;
        bool decoded = (detail::decode_key(name, args, keys[I], std::get<I>(values), failure) && ...);
        if (!decoded)
            return std::unexpected(CommandError { *failure });
        if (mode == Mode::DecodeOnly)
            return Json(nullptr);
        return detail::to_outcome(Body(app, std::move(*std::get<I>(values))...));
    }(std::make_index_sequence<sizeof...(Keys)> {});
}

}

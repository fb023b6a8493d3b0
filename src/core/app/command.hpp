#pragma once

#include "app/app_error.hpp"
#include "app/app_state.hpp"
#include "app/args.hpp"
#include "model/json.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace tamsel {

// Where a command's body runs: on the main thread inside the bridge's callback, on the run
// time's pool for local work that may take long, or on its pool for network work in the turn of
// the connection the command names; the last two answer when they end.
enum class Runs { Main, Async, Remote };

// DecodeOnly stops after the arguments have been read (null on success): for checking a request
// without running anything.
enum class Mode { Run, DecodeOnly };

using CommandHandler = CommandOutcome (*)(AppState&, std::string_view name, Json const& args, Mode);

// What a table row points at: the body behind its argument decoding, and the argument keys in
// decoding order.
struct CommandBody {
    CommandHandler run;
    std::span<std::string_view const> keys;
};

// For an Async command that needs its connection's session only with some arguments: true runs
// it as Remote, in that connection's turn.
using RemoteWhen = bool (*)(Json const& args);

struct Command {
    std::string_view name;
    Runs runs;
    CommandBody body;
    RemoteWhen remote_when { nullptr };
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
struct MayBeLeftOut : std::false_type { };
template<typename T>
struct MayBeLeftOut<std::optional<T>> : std::true_type { };

// A key whose argument is optional may be left out (none); every other key is required.
template<typename T>
bool decode_key(std::string_view command, Json const& args, std::string_view key, std::optional<T>& out,
    std::optional<BridgeError>& failure)
{
    auto it = args.is_object() ? args.find(key) : args.end();
    if constexpr (MayBeLeftOut<T>::value) {
        if (args.is_object() && it == args.end()) {
            out = T {};
            return true;
        }
    }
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

// A plain string is the command's own bridge failure; every other error is, or becomes, an AppError.
template<typename E>
CommandError as_command_error(E&& error)
{
    if constexpr (std::is_same_v<std::remove_cvref_t<E>, std::string>)
        return BridgeError { std::forward<E>(error) };
    else
        return AppError(std::forward<E>(error));
}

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
    else if constexpr (std::is_same_v<T, Answer>)
        return std::move(*result);
    else if constexpr (IsOptional<T>::value)
        return *result ? Json(std::move(**result)) : Json(nullptr);
    else
        return Json(std::move(*result));
}

}

// A row's argument keys, in decoding order.
template<Key... Keys>
inline constexpr std::array<std::string_view, sizeof...(Keys)> k_command_keys { Keys.view()... };

// Decodes the arguments in key order (the first failure answers with its bridge error and the
// body does not run), then runs the body and turns its result into an answer.
template<auto Body, Key... Keys>
CommandOutcome run_body(AppState& app, std::string_view name, Json const& args, Mode mode)
{
    using Args = typename detail::BodyTraits<decltype(Body)>::Args;
    static_assert(std::tuple_size_v<Args> == sizeof...(Keys), "one key per argument of the body");
    return [&]<std::size_t... I>(std::index_sequence<I...>) -> CommandOutcome {
        std::tuple<std::optional<std::tuple_element_t<I, Args>>...> values;
        std::optional<BridgeError> failure;
        bool decoded = (detail::decode_key(name, args, k_command_keys<Keys...>[I], std::get<I>(values), failure) && ...);
        if (!decoded)
            return std::unexpected(CommandError { *failure });
        if (mode == Mode::DecodeOnly)
            return Json(nullptr);
        return detail::to_outcome(Body(app, std::move(*std::get<I>(values))...));
    }(std::make_index_sequence<sizeof...(Keys)> {});
}

// A table row's body: `run_command<remote_list, "connectionId", "path">` runs remote_list with
// the two arguments read from those keys.
template<auto Body, Key... Keys>
inline constexpr CommandBody run_command { &run_body<Body, Keys...>, k_command_keys<Keys...> };

}

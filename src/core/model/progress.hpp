#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace tamsel {

enum class ProgressControl { Continue, Cancel, Pause };

// Called with the cumulative bytes moved after every chunk (at most 64 KiB) written to the
// destination; may be called from any thread.
using ProgressCallback = std::function<ProgressControl(std::uint64_t)>;

// How a transfer ended early on the user's word (the callback's Pause or Cancel).
enum class TransferStop { Paused, Cancelled };

// The texts a stopped transfer fails with. The worker goes by the answer its callback gave,
// never by these texts.
inline constexpr std::string_view k_cancelled_message = "cancelled";
inline constexpr std::string_view k_paused_message = "paused";

[[nodiscard]] constexpr std::string_view stop_message(TransferStop stop)
{
    return stop == TransferStop::Paused ? k_paused_message : k_cancelled_message;
}

}

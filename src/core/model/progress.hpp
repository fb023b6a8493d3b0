#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace tamsel {

enum class ProgressControl { Continue, Cancel, Pause };

// Called with the cumulative bytes moved after every chunk (at most 64 KiB) written to the
// destination; may be called from any thread.
using ProgressCallback = std::function<ProgressControl(std::uint64_t)>;

// The exact texts a stopped transfer fails with; the worker compares them.
inline constexpr std::string_view k_cancelled_message = "cancelled";
inline constexpr std::string_view k_paused_message = "paused";

}

/*
 * Reads the no-progress time limit from the environment and words the failure texts that quote it.
 */
#include "protocols/stall_limit.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace tamsel {

std::chrono::seconds stall_limit()
{
    static std::chrono::seconds const limit = [] {
        std::chrono::seconds::rep seconds = 30;
        if (char const* text = std::getenv("TAMSEL_STALL_LIMIT_SECS"); text && *text) {
            std::string_view value(text);
            std::chrono::seconds::rep parsed = 0;
            auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), parsed);
            // The whole value must be a positive number, or the default 30 stays: "45" gives 45,
            // while "45s" stops the parse before the "s" and is ignored, as are "0" and "-5".
            if (error == std::errc {} && end == value.data() + value.size() && parsed > 0)
                seconds = parsed;
        }
        return std::chrono::seconds(seconds);
    }();
    return limit;
}

std::string no_data_text()
{
    return fmt::format("no data from the server for {} s", stall_limit().count());
}

std::string no_intake_text()
{
    return fmt::format("the server took no data for {} s", stall_limit().count());
}

}

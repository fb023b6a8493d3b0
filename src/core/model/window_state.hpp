#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tamsel {

// Where a window was and how large, under its label.
struct WindowState {
    std::string label;
    std::optional<std::int32_t> x;
    std::optional<std::int32_t> y;
    std::uint32_t width { 1280 };
    std::uint32_t height { 800 };
    bool maximized { false };
};

}

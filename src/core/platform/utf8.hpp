#pragma once

#include <string>
#include <string_view>

namespace tamsel {

[[nodiscard]] bool is_valid_utf8(std::string_view);
// Replaces every byte that is not part of a valid UTF-8 sequence with U+FFFD.
[[nodiscard]] std::string to_valid_utf8(std::string_view);

}

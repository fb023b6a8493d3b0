#pragma once

#include <string>

namespace tamsel {

// From the OS random source (getrandom).
[[nodiscard]] std::string random_hex(std::size_t bytes);
// A version 4 UUID, lower case and hyphenated (36 characters).
[[nodiscard]] std::string uuid_v4();

}

#pragma once

#include <filesystem>

namespace tamsel::test {

// Runs SQL on a database file with a plain connection of its own, as an older version of the
// program or another tool would; a failure fails the test.
void exec_raw(std::filesystem::path const& path, char const* sql);

}

#pragma once

#include "platform/os_error.hpp"

#include <string>

namespace tamsel {

// Hands a path to the desktop's opener (xdg-open) without a shell and without waiting for it;
// the child is reaped in the background. Only a failure to start it is an error.
[[nodiscard]] OsResult<void> open_with_default_app(std::string const& path);

}

#pragma once

#include "app/app_error.hpp"

#include <string>

namespace tamsel {

// "<system message> (os error N)", the text every failed OS call reports.
[[nodiscard]] std::string os_error_message(int errnum);
[[nodiscard]] AppError os_error(int errnum);

}

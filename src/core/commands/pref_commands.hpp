#pragma once

#include "app/app_error.hpp"
#include "app/app_state.hpp"

#include <optional>
#include <string>

namespace tamsel {

[[nodiscard]] Result<std::optional<std::string>> get_pref(AppState&, std::string key);
// Also stores a readable "auto_clear_completed_secs" into the live setting at once.
[[nodiscard]] Result<void> set_pref(AppState&, std::string key, std::string value);

}

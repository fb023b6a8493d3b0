/*
 * Declares the commands that report the data folder and describe the running platform.
 */
#pragma once

#include "app/app_error.hpp"
#include "app/app_state.hpp"
#include "model/json.hpp"

#include <string>

namespace tamsel {

[[nodiscard]] Result<std::string> app_data_dir(AppState&);
// {os, desktop, session, secretStore}.
[[nodiscard]] Result<Json> platform_info(AppState&);

}

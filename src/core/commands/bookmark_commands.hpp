#pragma once

#include "app/app_error.hpp"
#include "app/args.hpp"
#include "app/app_state.hpp"
#include "model/json.hpp"

#include <cstdint>
#include <string>

namespace tamsel {

// Rows cross the bridge as [id, name, path], oldest first.
[[nodiscard]] Result<Json> list_bookmarks(AppState&);
[[nodiscard]] Result<std::int64_t> add_bookmark(AppState&, std::string name, PathArg path);
[[nodiscard]] Result<void> remove_bookmark(AppState&, std::int64_t id);

}

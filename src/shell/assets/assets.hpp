#pragma once

#include <optional>
#include <string_view>

namespace tamsel {

// The interface files compiled into the executable, by their path below frontend/ ("index.html").
[[nodiscard]] std::optional<std::string_view> find_asset(std::string_view path);
[[nodiscard]] std::string_view content_type_for(std::string_view path);

}

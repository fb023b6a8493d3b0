#pragma once

#include <nlohmann/json.hpp>

namespace tamsel {

// Key order on the wire matters (records are written in their documented order).
using Json = nlohmann::ordered_json;

}

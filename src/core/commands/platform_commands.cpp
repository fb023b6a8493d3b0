/*
 * Reports the data folder and a small description of the platform, read afresh from the
 * environment on each call.
 */
#include "commands/platform_commands.hpp"
#include "platform/paths.hpp"
#include "store/secret_store.hpp"

#include <algorithm>
#include <cstdlib>

namespace tamsel {

namespace {

// A short lower-case name from a variable, its first ':'-separated entry; null when unset.
Json short_name_from(char const* variable)
{
    char const* value = std::getenv(variable);
    if (!value || !*value)
        return nullptr;
    std::string text(value);
    // "Ubuntu:GNOME" is cut to "Ubuntu"; without a colon, find gives npos and the whole text
    // stays.
    text = text.substr(0, text.find(':'));
    // The unsigned parameter matters: tolower is undefined for negative char values.
    std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // A value starting with ':' has an empty first entry.
    if (text.empty())
        return nullptr;
    return text;
}

}

Result<std::string> app_data_dir(AppState&)
{
    return app_data_path().string();
}

Result<Json> platform_info(AppState& app)
{
    Json info = Json::object();
    info["os"] = "linux";
    info["desktop"] = short_name_from("XDG_CURRENT_DESKTOP");
    info["session"] = short_name_from("XDG_SESSION_TYPE");
    info["secretStore"] = app.secrets->backend_name();
    return info;
}

}

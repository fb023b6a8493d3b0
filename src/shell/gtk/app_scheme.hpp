#pragma once

#include <webkit2/webkit2.h>

#include <string_view>

namespace tamsel {

// The interface is served from the executable under an origin of our own; nothing else is ever
// shown in a window, and only pages of this origin reach the bridge.
inline constexpr char const* k_app_scheme = "tamsel";
inline constexpr char const* k_app_entry_uri = "tamsel://app/index.html";

// The same policy the page declares, sent with every response too, so that no document of the
// origin runs without it.
inline constexpr char const* k_content_security_policy
    = "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self'; font-src 'self'; "
      "connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'";

[[nodiscard]] bool is_app_uri(std::string_view uri);

// Serves the embedded interface files under k_app_scheme on this context.
void register_app_scheme(WebKitWebContext*);

}

#include "gtk/app_scheme.hpp"
#include "assets/assets.hpp"
#include "gtk/gobject_ptr.hpp"

#include <spdlog/spdlog.h>

#include <optional>
#include <string>

namespace tamsel {

namespace {

constexpr std::string_view k_app_prefix = "tamsel://app/";

// The asset path of a request: the URI's path without query or fragment, percent-decoded;
// nothing for a malformed escape.
std::optional<std::string> asset_path_of(std::string_view uri)
{
    // The caller must have checked is_app_uri first: substr throws for a URI shorter than the
    // prefix, and would cut a foreign one at the wrong place.
    std::string_view path = uri.substr(k_app_prefix.size());
    // With neither mark present the search gives npos and the whole path stays.
    // "js/a%20b.js?v=1#top" is cut to "js/a%20b.js" and then decoded to "js/a b.js". Cutting comes
    // first, so an escaped "%3F" stays part of the file name.
    path = path.substr(0, path.find_first_of("?#"));
    GCharPtr decoded(g_uri_unescape_segment(path.data(), path.data() + path.size(), nullptr));
    if (!decoded)
        return std::nullopt;
    return std::string(decoded.get());
}

GObjectPtr<WebKitURISchemeResponse> response_for(GInputStream* body, gint64 length, int status, char const* reason,
    std::string_view content_type)
{
    auto response = GObjectPtr<WebKitURISchemeResponse>::adopt(webkit_uri_scheme_response_new(body, length));
    webkit_uri_scheme_response_set_status(response.get(), status, reason);
    // A string_view need not end in a null byte, which the C functions below rely on.
    std::string type(content_type);
    webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // Headers given here replace the response's own, the content type included.
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    soup_message_headers_append(headers, "Content-Security-Policy", k_content_security_policy);
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    // The response takes the headers over.
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);
    return response;
}

void answer_text(WebKitURISchemeRequest* request, int status, char const* reason)
{
    // Length -1 makes GLib measure the text. The stream neither copies nor frees it and may be
    // read after this function returns, so reason must outlive the request, as the string literals
    // passed here do.
    auto body = GObjectPtr<GInputStream>::adopt(g_memory_input_stream_new_from_data(reason, -1, nullptr));
    auto response = response_for(body.get(), static_cast<gint64>(std::char_traits<char>::length(reason)), status, reason,
        "text/plain; charset=utf-8");
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void serve_request(WebKitURISchemeRequest* request, gpointer)
{
    std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    char const* method = webkit_uri_scheme_request_get_http_method(request);
    // A request without a method is treated as a GET.
    if (method && std::string_view(method) != "GET") {
        answer_text(request, 405, "Method Not Allowed");
        return;
    }
    // The handler is registered for the whole scheme, so addresses with another host than "app"
    // arrive here too.
    if (!is_app_uri(uri)) {
        answer_text(request, 404, "Not Found");
        return;
    }
    auto path = asset_path_of(uri);
    // A path that could not be decoded ends in the same 404 as a file that is not in the table.
    auto asset = path ? find_asset(*path) : std::nullopt;
    if (!asset) {
        spdlog::debug("the interface asked for a missing file: {}", path.value_or(std::string(uri)));
        answer_text(request, 404, "Not Found");
        return;
    }
    // The embedded files live as long as the process: the stream reads them in place.
    auto body = GObjectPtr<GInputStream>::adopt(g_memory_input_stream_new_from_data(asset->data(),
        static_cast<gssize>(asset->size()), nullptr));
    auto response = response_for(body.get(), static_cast<gint64>(asset->size()), 200, "OK",
        content_type_for(*path));
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}

bool is_app_uri(std::string_view uri)
{
    return uri.starts_with(k_app_prefix);
}

void register_app_scheme(WebKitWebContext* context)
{
    // serve_request keeps no state, so there is no user data and nothing to free with the context.
    webkit_web_context_register_uri_scheme(context, k_app_scheme, serve_request, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    // A secure context (crypto.randomUUID and friends) whose module scripts load like any origin's.
    webkit_security_manager_register_uri_scheme_as_secure(security, k_app_scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, k_app_scheme);
}

}

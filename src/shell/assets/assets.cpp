/*
 * Looks up interface files in a table linked into the executable and names the content type that
 * goes with a path. find_asset returns a view of the table's own bytes, so nothing is copied or
 * freed. content_type_for works from the path text alone and does not check that such a file
 * exists. Both take an empty path or "/" to mean the HTML start page.
 */
#include "assets/assets.hpp"

#include <cstddef>

namespace tamsel {

// embed_tool.cpp writes this struct out again in the generated source, so the fields must keep the
// same order and types in both places.
struct EmbeddedAsset {
    char const* path;
    unsigned char const* data;
    std::size_t size;
};

// Generated at build time from frontend/.
extern EmbeddedAsset const k_embedded_assets[];
extern std::size_t const k_embedded_asset_count;

std::optional<std::string_view> find_asset(std::string_view path)
{
    while (!path.empty() && path.front() == '/')
        path.remove_prefix(1);
    if (path.empty())
        path = "index.html";
    // The count leaves out the null entry that closes the generated table, so asset.path is not
    // null in the comparison below.
    for (std::size_t i = 0; i < k_embedded_asset_count; ++i) {
        auto const& asset = k_embedded_assets[i];
        if (path == asset.path)
            return std::string_view(reinterpret_cast<char const*>(asset.data), asset.size);
    }
    return std::nullopt;
}

std::string_view content_type_for(std::string_view path)
{
    struct Type {
        std::string_view extension;
        std::string_view type;
    };
    static constexpr Type types[] = {
        { ".html", "text/html; charset=utf-8" },
        { ".js", "text/javascript; charset=utf-8" },
        { ".mjs", "text/javascript; charset=utf-8" },
        { ".css", "text/css; charset=utf-8" },
        { ".json", "application/json" },
        { ".svg", "image/svg+xml" },
        { ".png", "image/png" },
        { ".ico", "image/x-icon" },
        { ".woff2", "font/woff2" },
        { ".txt", "text/plain; charset=utf-8" },
    };
    if (path.empty() || path == "/")
        return "text/html; charset=utf-8";
    for (auto const& type : types) {
        // The dot is part of the suffix, so "app.mjs" does not match ".js" and goes on to ".mjs".
        // The match is case-sensitive.
        if (path.ends_with(type.extension))
            return type.type;
    }
    return "application/octet-stream";
}

}

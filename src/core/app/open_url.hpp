#pragma once

#include "model/json.hpp"

#include <cstdint>
#include <deque>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tamsel {

// A server folder named by a link such as sftp://user@host:2222/some/folder, decoded.
struct OpenUrlRequest {
    std::string protocol; // "sftp", "ftp" or "ftps"
    std::string host;     // an IPv6 address without its brackets
    std::uint16_t port { 0 };
    std::optional<std::string> username;
    // Used for this one connection only: never stored, logged or shown.
    std::optional<std::string> password;
    std::string path { "/" }; // absolute, without a trailing '/'

    bool operator==(OpenUrlRequest const&) const = default;
};

// Reads an sftp://, ftp:// or ftps:// link; the error is a sentence for the user that never
// repeats the link (it may hold a password).
[[nodiscard]] std::expected<OpenUrlRequest, std::string> parse_open_url(std::string_view text);

// Where a link's password is written (offset and length), so that a copy of the link that others
// may see (the process's command line) can be masked; nothing when it holds none.
[[nodiscard]] std::optional<std::pair<std::size_t, std::size_t>> password_span(std::string_view text);

// {"protocol", "host", "port", "username", "password", "path"}; absent parts are null.
void to_json(Json&, OpenUrlRequest const&);

// Links waiting for a window to open them: the shells put them here, and the page takes them
// when it has booted or when told by the "open-url" event. Safe from any thread.
class OpenUrlInbox {
public:
    // A link that could not be read arrives as its error text, for the page to show.
    void put(std::expected<OpenUrlRequest, std::string> request);
    // Every waiting link, oldest first: a request object, or {"error": text}.
    [[nodiscard]] Json take_all();

private:
    std::mutex m_mutex;
    std::deque<Json> m_waiting;
};

}

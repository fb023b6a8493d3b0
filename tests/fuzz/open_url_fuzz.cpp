// Arbitrary bytes as a link handed to the program: reading it must never crash or hang, and what it
// gives must be usable as it stands: a known protocol and port, a server name, text without control
// characters, an absolute folder.
#include "app/open_url.hpp"
#include "platform/utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

bool clean(std::string_view text)
{
    if (!tamsel::is_valid_utf8(text))
        return false;
    for (char c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return false;
    }
    return true;
}

}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<char const*>(data), size);
    auto request = tamsel::parse_open_url(text);
    if (!request) {
        check(!request.error().empty());
        return 0;
    }
    check(request->protocol == "sftp" || request->protocol == "ftp" || request->protocol == "ftps");
    check(request->port >= 1);
    check(!request->host.empty() && clean(request->host));
    check(!request->username || (!request->username->empty() && clean(*request->username)));
    check(!request->password || (!request->password->empty() && clean(*request->password)));
    check(request->path.starts_with('/') && clean(request->path));
    check(request->path == "/" || !request->path.ends_with('/'));
    // The same link reads the same way again.
    check(tamsel::parse_open_url(text) == request);
    return 0;
}

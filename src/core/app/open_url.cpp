/*
 * Turns a link into a checked connection request and keeps such requests until they are collected.
 * The parser splits the raw text at its delimiters first and decodes the escapes of each part
 * afterwards, so an escaped delimiter cannot move a boundary. The first problem ends the parse
 * with a fixed sentence that names at most the kind of part at fault. A separate function finds
 * the password in the raw text by the same splitting rules. The inbox stores requests and errors
 * alike as JSON under a mutex and hands them all over at once.
 */
#include "app/open_url.hpp"
#include "platform/utf8.hpp"

#include <algorithm>
#include <array>
#include <charconv>

namespace tamsel {

namespace {

// In bytes, checked before anything else so that the later scans and copies work on bounded input.
constexpr std::size_t k_max_length = 8192;

// Names must be lower case, because the parser lowers the link's scheme before looking it up. The
// port applies when the link gives none.
struct Scheme {
    std::string_view name;
    std::uint16_t default_port;
};

// FTPS is explicit TLS on the ordinary control port.
constexpr std::array k_schemes { Scheme { "sftp", 22 }, Scheme { "ftp", 21 }, Scheme { "ftps", 21 } };

using Parsed = std::expected<std::string, std::string>;

// Gives 0 to 15, or -1 for anything that is not a hex digit; callers use the negative value as
// their test.
int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Control characters would reach an FTP command line (CR, LF) or a file name (NUL).
bool has_control(std::string_view text)
{
    // Where char is signed, the bytes of non-ASCII UTF-8 text are negative and would count as
    // below 0x20 without the cast.
    return std::ranges::any_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// Decodes %XX escapes; the result must be UTF-8 text without control characters.
Parsed decode(std::string_view text, std::string_view what)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // Both digits must lie inside the text, so "%4" at its end is broken. In "%2F" the digits
        // are 2 and 15, giving 2 * 16 + 15 = 47, a '/'.
        int high = i + 2 < text.size() ? hex_value(text[i + 1]) : -1;
        int low = high >= 0 ? hex_value(text[i + 2]) : -1;
        if (low < 0)
            return std::unexpected("the link has a broken %-escape in its " + std::string(what));
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    // Checked on the decoded bytes, since escapes can produce invalid sequences or control
    // characters that the raw text does not show.
    if (!is_valid_utf8(out))
        return std::unexpected("the " + std::string(what) + " in the link is not UTF-8 text");
    if (has_control(out))
        return std::unexpected("the " + std::string(what) + " in the link contains control characters");
    return out;
}

// Bytes from 0x80 up pass, so host names with non-ASCII letters are accepted; decode has already
// made sure that they form valid UTF-8.
bool is_name_char(char c)
{
    auto u = static_cast<unsigned char>(c);
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.'
        || c == '_' || c == '~' || u >= 0x80;
}

// Checks only the characters and the presence of a colon, not whether the address is well formed.
// "fe80::1%25eth0" splits into "fe80::1" and "%25eth0" and returns "fe80::1%eth0"; an empty zone
// or one with non-ASCII bytes is refused.
Parsed ipv6_host(std::string_view inside)
{
    std::string_view address = inside.substr(0, inside.find('%'));
    bool shaped = address.find(':') != std::string_view::npos
        && std::ranges::all_of(address, [](char c) { return hex_value(c) >= 0 || c == ':' || c == '.'; });
    if (!shaped)
        return std::unexpected("the address in brackets is not an IPv6 address");
    std::string host(address);
    if (address.size() < inside.size()) {
        // A zone (fe80::1%25eth0) is written with an escaped '%'.
        std::string_view zone = inside.substr(address.size());
        if (!zone.starts_with("%25") || zone.size() == 3
            || !std::ranges::all_of(zone.substr(3), [](char c) { return is_name_char(c) && static_cast<unsigned char>(c) < 0x80; }))
            return std::unexpected("the address in brackets is not an IPv6 address");
        host += "%" + std::string(zone.substr(3));
    }
    return host;
}

// An empty text, as in "host:", means the scheme's default. "22x" fails because the number ends
// before the text does, "70000" because it is out of range, and more than five digits are refused
// even with leading zeros.
std::expected<std::uint16_t, std::string> port_of(std::string_view text, std::uint16_t fallback)
{
    if (text.empty())
        return fallback;
    unsigned value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc {} || end != text.data() + text.size() || text.size() > 5 || value < 1 || value > 65535
        || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; }))
        return std::unexpected("the port must be a number from 1 to 65535");
    return static_cast<std::uint16_t>(value);
}

}

std::expected<OpenUrlRequest, std::string> parse_open_url(std::string_view text)
{
    if (text.size() > k_max_length)
        return std::unexpected("the link is too long");
    auto separator = text.find("://");
    // Without a separator the scheme becomes empty, which matches no entry; the test below then
    // refuses the link before separator is used as an offset.
    std::string scheme(text.substr(0, separator == std::string_view::npos ? 0 : separator));
    std::ranges::transform(scheme, scheme.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    auto known = std::ranges::find(k_schemes, std::string_view(scheme), &Scheme::name);
    if (separator == std::string_view::npos || known == k_schemes.end())
        return std::unexpected("only sftp://, ftp:// and ftps:// links can be opened");

    OpenUrlRequest request;
    request.protocol = scheme;
    std::string_view rest = text.substr(separator + 3);
    auto authority_end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authority_end);
    std::string_view path = authority_end == std::string_view::npos ? std::string_view {} : rest.substr(authority_end);
    // A query or fragment is dropped. An escaped "%3F" is still undecoded here, so it stays part
    // of the folder name.
    path = path.substr(0, path.find_first_of("?#"));

    // The last '@' ends the user part, so an unescaped '@' in a user name still works.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        std::string_view user_info = authority.substr(0, at);
        authority = authority.substr(at + 1);
        // The first colon ends the user name, so "ann:a:b@host" has the password "a:b". Empty
        // parts leave their fields unset.
        auto colon = user_info.find(':');
        auto user = decode(user_info.substr(0, colon), "user name");
        if (!user)
            return std::unexpected(user.error());
        if (!user->empty())
            request.username = std::move(*user);
        if (colon != std::string_view::npos) {
            auto password = decode(user_info.substr(colon + 1), "password");
            if (!password)
                return std::unexpected(password.error());
            if (!password->empty())
                request.password = std::move(*password);
        }
    }

    std::string_view port_text;
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        if (close == std::string_view::npos)
            return std::unexpected("an IPv6 address in the link lacks its closing ]");
        auto host = ipv6_host(authority.substr(1, close - 1));
        if (!host)
            return std::unexpected(host.error());
        request.host = std::move(*host);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty() && !after.starts_with(':'))
            return std::unexpected("the link has text after its IPv6 address");
        port_text = after.empty() ? after : after.substr(1);
    } else {
        auto colon = authority.find(':');
        // A second colon means a bare IPv6 address, where the port could not be told from the last
        // group.
        if (colon != std::string_view::npos && authority.find(':', colon + 1) != std::string_view::npos)
            return std::unexpected("an IPv6 address in a link must be written in brackets");
        auto host = decode(authority.substr(0, colon), "server name");
        if (!host)
            return std::unexpected(host.error());
        // Runs after decoding, so an escaped '/' or '@' cannot slip into the host name.
        if (!std::ranges::all_of(*host, is_name_char))
            return std::unexpected("the server name in the link is not a host name");
        request.host = std::move(*host);
        port_text = colon == std::string_view::npos ? std::string_view {} : authority.substr(colon + 1);
    }
    if (request.host.empty())
        return std::unexpected("the link names no server");
    auto port = port_of(port_text, known->default_port);
    if (!port)
        return std::unexpected(port.error());
    request.port = *port;

    auto folder = decode(path, "folder");
    if (!folder)
        return std::unexpected(folder.error());
    // "/srv/data//" becomes "/srv/data", while the size test keeps a lone "/".
    while (folder->size() > 1 && folder->ends_with('/'))
        folder->pop_back();
    request.path = folder->empty() ? "/" : std::move(*folder);
    return request;
}

std::optional<std::pair<std::size_t, std::size_t>> password_span(std::string_view text)
{
    auto separator = text.find("://");
    if (separator == std::string_view::npos)
        return std::nullopt;
    std::size_t start = separator + 3;
    std::string_view authority = text.substr(start, text.find_first_of("/?#", start) - start);
    auto at = authority.rfind('@');
    if (at == std::string_view::npos)
        return std::nullopt;
    auto colon = authority.substr(0, at).find(':');
    if (colon == std::string_view::npos || colon + 1 == at)
        return std::nullopt;
    return std::pair { start + colon + 1, at - colon - 1 };
}

void to_json(Json& json, OpenUrlRequest const& request)
{
    json = Json::object();
    json["protocol"] = request.protocol;
    json["host"] = request.host;
    json["port"] = request.port;
    json["username"] = request.username ? Json(*request.username) : Json(nullptr);
    json["password"] = request.password ? Json(*request.password) : Json(nullptr);
    json["path"] = request.path;
}

// The entry is built before the lock is taken, which keeps the locked part to one push.
void OpenUrlInbox::put(std::expected<OpenUrlRequest, std::string> request)
{
    Json entry = Json::object();
    if (request)
        entry = *request;
    else
        entry["error"] = request.error();
    std::lock_guard lock(m_mutex);
    m_waiting.push_back(std::move(entry));
}

// Copying out and clearing happen under one lock, so a link goes to exactly one caller. With
// nothing waiting the result is an empty array.
Json OpenUrlInbox::take_all()
{
    std::lock_guard lock(m_mutex);
    Json all = Json::array();
    for (auto& entry : m_waiting)
        all.push_back(std::move(entry));
    m_waiting.clear();
    return all;
}

}

// Arbitrary bytes as a LIST reply (and as an MLSD reply): parsing must never crash or hang, every entry must be sound,
// and on short lines the hand-written matcher must capture exactly what the two regular
// expressions capture (std::regex backtracks like the patterns' reference engine; it is kept to
// short lines because it backtracks exponentially on long runs of tabs).
#include "protocols/ftp_listing.hpp"
#include "platform/utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string_view>

namespace {

constexpr std::size_t k_oracle_line_limit = 40;

std::regex const& unix_form()
{
    static std::regex const pattern(
        R"(^([\-ld])([\-rwxsStT]{9})\s+(\d+)\s+([^ ]+)\s+([^ ]+)\s+(\d+)\s+([^ ]+\s+\d{1,2}\s+(?:\d{1,2}:\d{1,2}|\d{4}))\s+(.+)$)");
    return pattern;
}

std::regex const& dos_form()
{
    static std::regex const pattern(R"(^(\d{2}\-\d{2}\-\d{2}\s+\d{2}:\d{2}\s*[AP]M)\s+(<DIR>)?([\d,]*)\s+(.+)$)");
    return pattern;
}

void check(bool condition)
{
    if (!condition)
        std::abort();
}

void compare_with_regex(std::string const& line)
{
    std::smatch m;
    auto unix_fields = tamsel::match_unix_line(line);
    check(unix_fields.has_value() == std::regex_match(line, m, unix_form()));
    if (unix_fields) {
        check(std::string(1, unix_fields->kind) == m[1].str());
        check(unix_fields->permissions == m[2].str());
        check(unix_fields->links == m[3].str());
        check(unix_fields->owner == m[4].str());
        check(unix_fields->group == m[5].str());
        check(unix_fields->size == m[6].str());
        check(unix_fields->date == m[7].str());
        check(unix_fields->name == m[8].str());
    }
    auto dos_fields = tamsel::match_dos_line(line);
    check(dos_fields.has_value() == std::regex_match(line, m, dos_form()));
    if (dos_fields) {
        check(dos_fields->date == m[1].str());
        check(dos_fields->dir == m[2].matched);
        check(dos_fields->size == m[3].str());
        check(dos_fields->name == m[4].str());
    }
}

}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<char const*>(data), size);
    // A fixed "now" keeps runs reproducible: 2024-07-01 12:00 UTC.
    constexpr std::int64_t now = 1719835200;
    // The same bytes as an MLSD reply.
    for (auto const& entries : { tamsel::parse_listing(text, "/dir", now), tamsel::parse_mlsd_listing(text, "/dir") }) {
        check(entries.has_value() == tamsel::is_valid_utf8(text));
        if (!entries)
            continue;
        for (auto const& entry : *entries) {
            check(!entry.name.empty());
            check(entry.name.find('\n') == std::string::npos);
            check(entry.path == "/dir/" + entry.name);
            check(!entry.modified || *entry.modified >= 0);
            check(tamsel::is_valid_utf8(entry.name));
        }
    }

    // ECMAScript's "." stops at "\r" where the patterns' "." does not: leave such lines out.
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = std::min(text.find('\n', start), text.size());
        std::string line(text.substr(start, end - start));
        if (line.size() <= k_oracle_line_limit && line.find('\r') == std::string::npos)
            compare_with_regex(line);
        start = end + 1;
    }
    return 0;
}

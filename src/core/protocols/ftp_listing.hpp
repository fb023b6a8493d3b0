#pragma once

#include "model/file_entry.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamsel {

// The raw fields of a LIST line in the UNIX form (what `ls -l` prints), exactly as the pattern
//   ^([\-ld])([\-rwxsStT]{9})\s+(\d+)\s+([^ ]+)\s+([^ ]+)\s+(\d+)\s+
//    ([^ ]+\s+\d{1,2}\s+(?:\d{1,2}:\d{1,2}|\d{4}))\s+(.+)$
// captures them with backtracking semantics. The date is split into its three parts.
struct UnixListingFields {
    char kind {};
    std::string_view permissions;
    std::string_view links;
    std::string_view owner;
    std::string_view group;
    std::string_view size;
    std::string_view date;
    std::string_view month;
    std::string_view day;
    std::string_view time_or_year;
    std::string_view name;
};

// The raw fields of a LIST line in the DOS form (IIS), as the pattern
//   ^(\d{2}\-\d{2}\-\d{2}\s+\d{2}:\d{2}\s*[AP]M)\s+(<DIR>)?([\d,]*)\s+(.+)$
// captures them.
struct DosListingFields {
    std::string_view date;
    bool dir {};
    std::string_view size;
    std::string_view name;
};

[[nodiscard]] std::optional<UnixListingFields> match_unix_line(std::string_view line);
[[nodiscard]] std::optional<DosListingFields> match_dos_line(std::string_view line);

// `dir` joined with `name` by one "/": "/pub" + "a" and "/pub/" + "a" both give "/pub/a".
[[nodiscard]] std::string join_remote_path(std::string_view dir, std::string_view name);

// One line as an entry of the listed directory `dir`; nullopt when it fits neither form. `now` (seconds
// since 1970, UTC) dates the lines that give a time of day instead of a year.
[[nodiscard]] std::optional<FileEntry> parse_listing_line(std::string_view line, std::string_view dir, std::int64_t now);

// One line of an MLSD reply ("type=file;size=12;modify=20240102030405; name") as an entry of
// `dir`: the kind from type (cdir and pdir give nullopt, as do lines without facts), size, and
// modify as UTC seconds.
[[nodiscard]] std::optional<FileEntry> parse_mlsd_line(std::string_view line, std::string_view dir);

// Every entry of an MLSD reply in the server's order; fails like parse_listing.
[[nodiscard]] std::expected<std::vector<FileEntry>, std::string> parse_mlsd_listing(std::string_view text,
    std::string_view dir);

// The most a listing may hold: a server that sends more (or never stops) fails the listing
// instead of filling the memory.
inline constexpr std::size_t k_listing_max_entries = 1'000'000;
inline constexpr std::uint64_t k_listing_max_bytes = 256ull * 1024 * 1024;

enum class ListingForm { List, Mlsd };

// Reads a listing reply as it arrives, line by line: only the entries are kept, never the whole
// text.
class ListingReader {
public:
    ListingReader(ListingForm, std::string_view dir, std::int64_t now);

    // Takes the next piece of the reply; false once the listing is refused (error() says why),
    // after which nothing more is read.
    [[nodiscard]] bool feed(std::string_view data);
    // The entries in the server's order, or why the listing was refused.
    [[nodiscard]] std::expected<std::vector<FileEntry>, std::string> finish();
    [[nodiscard]] std::string const& error() const { return m_error; }

private:
    bool take_line(std::string_view line);

    ListingForm m_form;
    std::string m_dir;
    std::int64_t m_now;
    std::string m_partial; // the start of a line whose end has not arrived yet
    std::uint64_t m_bytes { 0 };
    std::vector<FileEntry> m_entries;
    std::string m_error;
};

// Every entry of a LIST reply in the server's order. Fails (with a description of the fault) when
// the text is not valid UTF-8 or beyond the caps above.
[[nodiscard]] std::expected<std::vector<FileEntry>, std::string> parse_listing(std::string_view text,
    std::string_view dir, std::int64_t now);

}

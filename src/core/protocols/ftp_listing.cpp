/*
 * Turns the lines of an FTP directory listing into FileEntry values. Text enters through
 * ListingReader::feed, which cuts it into lines and hands each to take_line, and finish then gives
 * up the entries or the first error. A LIST line is matched against two tables of atoms:
 * match_atoms yields the boundaries between atoms, span cuts the fields out of them, and small
 * parsers turn those fields into sizes and UTC seconds. An MLSD line skips the atoms and is split
 * at its separators. The matched fields are views into the line, so they must be used before the
 * line's storage changes, while a FileEntry owns its strings.
 */
#include "protocols/ftp_listing.hpp"

#include "platform/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <limits>

namespace tamsel {

namespace {

// The two line forms are regular expressions with greedy, backtracking semantics. Matching them
// with std::regex costs microseconds per line and recurses per character; this matcher walks
// the same atoms greedily and only falls back to an exact linear-time search (which finds the
// same captures backtracking would) for the rare line where the greedy walk fails after a choice.

using CharClass = bool (*)(unsigned char);

// The range from tab to carriage return also takes in line feed, vertical tab and form feed, so
// this is the \s of the patterns.
bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
// Only the space itself is excluded, so a tab counts both here and in is_space. An owner or group
// can therefore swallow a tab that the next atom needed, which is one way the greedy walk goes
// wrong.
bool is_not_blank(unsigned char c) { return c != ' '; }
bool is_kind(unsigned char c) { return c == '-' || c == 'l' || c == 'd'; }
bool is_permission(unsigned char c)
{
    return c == '-' || c == 'r' || c == 'w' || c == 'x' || c == 's' || c == 'S' || c == 't' || c == 'T';
}
bool is_digit_or_comma(unsigned char c) { return is_digit(c) || c == ','; }
bool is_dash(unsigned char c) { return c == '-'; }
bool is_colon(unsigned char c) { return c == ':'; }
bool is_a_or_p(unsigned char c) { return c == 'A' || c == 'P'; }
bool is_m(unsigned char c) { return c == 'M'; }

enum class AtomKind {
    Repeat,          // a character class repeated min..max times, greedy
    OptionalLiteral, // (literal)?, greedy
    TimeOrYear,      // (?:\d{1,2}:\d{1,2}|\d{4})
    Rest,            // .+$
};

// Serves as "no upper limit" in an atom and, in match_exact, as "no such position"; no real text
// position can equal it.
constexpr std::size_t k_many = std::numeric_limits<std::size_t>::max();

// Only Repeat reads cls, min and max, and only OptionalLiteral reads literal. The other two kinds
// carry their whole rule in for_each_end.
struct Atom {
    AtomKind kind { AtomKind::Repeat };
    CharClass cls { nullptr };
    std::size_t min { 1 };
    std::size_t max { 1 };
    std::string_view literal {};
};

constexpr Atom repeat(CharClass cls, std::size_t min, std::size_t max) { return { AtomKind::Repeat, cls, min, max }; }
constexpr Atom one(CharClass cls) { return repeat(cls, 1, 1); }
constexpr Atom some(CharClass cls) { return repeat(cls, 1, k_many); }

// The numbers beside the atoms are the indices match_unix_line gives to span, so inserting or
// removing an atom means renumbering those calls too.
constexpr std::array k_unix_atoms {
    one(is_kind),                       // 0 kind
    repeat(is_permission, 9, 9),        // 1 permissions
    some(is_space),                     // 2
    some(is_digit),                     // 3 links
    some(is_space),                     // 4
    some(is_not_blank),                 // 5 owner
    some(is_space),                     // 6
    some(is_not_blank),                 // 7 group
    some(is_space),                     // 8
    some(is_digit),                     // 9 size
    some(is_space),                     // 10
    some(is_not_blank),                 // 11 month (the date starts here)
    some(is_space),                     // 12
    repeat(is_digit, 1, 2),             // 13 day
    some(is_space),                     // 14
    Atom { AtomKind::TimeOrYear },      // 15 time or year (the date ends here)
    some(is_space),                     // 16
    Atom { AtomKind::Rest },            // 17 name
};

// match_dos_line relies on these indices, including the bounds on both sides of atom 13, which
// tell whether "<DIR>" was there.
constexpr std::array k_dos_atoms {
    repeat(is_digit, 2, 2),             // 0 month (the date starts here)
    one(is_dash),                       // 1
    repeat(is_digit, 2, 2),             // 2 day
    one(is_dash),                       // 3
    repeat(is_digit, 2, 2),             // 4 year
    some(is_space),                     // 5
    repeat(is_digit, 2, 2),             // 6 hour
    one(is_colon),                      // 7
    repeat(is_digit, 2, 2),             // 8 minute
    repeat(is_space, 0, k_many),        // 9
    one(is_a_or_p),                     // 10
    one(is_m),                          // 11 (the date ends here)
    some(is_space),                     // 12
    Atom { AtomKind::OptionalLiteral, nullptr, 0, 1, "<DIR>" }, // 13
    repeat(is_digit_or_comma, 0, k_many), // 14 size
    some(is_space),                     // 15
    Atom { AtomKind::Rest },            // 16 name
};

// Asks only for `count` digits starting at `pos`; more digits may follow, and it is up to the next
// atom to reject them.
bool digits_at(std::string_view text, std::size_t pos, std::size_t count)
{
    if (pos + count > text.size())
        return false;
    for (std::size_t k = 0; k < count; ++k) {
        if (!is_digit(text[pos + k]))
            return false;
    }
    return true;
}

// Counts up to atom.max characters and may answer less than atom.min; judging that is left to the
// caller.
std::size_t run_length(Atom const& atom, std::string_view text, std::size_t pos)
{
    std::size_t run = 0;
    while (run < atom.max && pos + run < text.size() && atom.cls(static_cast<unsigned char>(text[pos + run])))
        ++run;
    return run;
}

// Calls `visit` with every end position the atom can reach from `pos`, in the order backtracking
// tries them, until `visit` answers true. Answers whether it did.
template<typename Visit>
bool for_each_end(Atom const& atom, std::string_view text, std::size_t pos, Visit&& visit)
{
    switch (atom.kind) {
    case AtomKind::Repeat: {
        std::size_t run = run_length(atom, text, pos);
        // Longest first: with a run of 3 and a minimum of 1 the lengths tried are 3, 2, 1. A run
        // shorter than the minimum gives no round at all, and because k is compared before it is
        // decremented, a minimum of 0 ends the loop without using a wrapped value.
        for (std::size_t k = run + 1; k-- > atom.min;) {
            if (visit(pos + k))
                return true;
        }
        return false;
    }
    case AtomKind::OptionalLiteral:
        // Taking the literal comes before skipping it, as a greedy "?" does. When the rest of the
        // pattern cannot follow the literal, visit answers false and the skip is tried.
        if (text.substr(pos).starts_with(atom.literal) && visit(pos + atom.literal.size()))
            return true;
        return visit(pos);
    case AtomKind::TimeOrYear:
        // Two digits go before one on both sides of the colon. For "12:34" the ends offered are
        // after "12:34" and then after "12:3"; one hour digit fails there because a "2" follows it
        // and not a colon.
        for (std::size_t hours : { 2u, 1u }) {
            if (!digits_at(text, pos, hours) || pos + hours >= text.size() || text[pos + hours] != ':')
                continue;
            for (std::size_t minutes : { 2u, 1u }) {
                if (digits_at(text, pos + hours + 1, minutes) && visit(pos + hours + 1 + minutes))
                    return true;
            }
        }
        // The year is the second alternative, so it comes up only after every clock reading has
        // been turned down.
        return digits_at(text, pos, 4) && visit(pos + 4);
    case AtomKind::Rest:
        // The name needs at least one character and, like "." in a regular expression, does not
        // cross a line feed. Its one possible end is the end of the text.
        return pos < text.size() && text.find('\n', pos) == std::string_view::npos && visit(text.size());
    }
    return false;
}

// Where each atom ends: bounds[i] is the start of atom i, bounds[i + 1] its end.
template<std::size_t N>
using Bounds = std::array<std::size_t, N + 1>;

// The exact search: marks, atom by atom from the last, every position from which the rest of the
// pattern matches, then walks forward taking at each atom the first end that backtracking would
// try and that can still finish. Linear in the line length per atom.
template<std::size_t N>
std::optional<Bounds<N>> match_exact(std::array<Atom, N> const& atoms, std::string_view text)
{
    std::size_t const n = text.size();
    // can[atom, pos] says whether the atoms from `atom` on can match the text from `pos` to its
    // very end. The extra row stands for "no atoms left" and the extra column for the position
    // after the last character.
    std::vector<bool> can((N + 1) * (n + 1), false);
    auto index = [n](std::size_t atom, std::size_t pos) { return atom * (n + 1) + pos; };
    // With no atoms left, only the end of the text counts as a match; every other true cell is
    // derived from this one.
    can[index(N, n)] = true;

    std::size_t const last_newline = text.rfind('\n');
    // Both scratch arrays are shared by all the atoms, and each Repeat atom fills them again
    // before reading them. next_true has one more slot to hold the sentinel behind position n.
    std::vector<std::size_t> run(n + 1);
    std::vector<std::size_t> next_true(n + 2);
    // Backwards, because the row of atom i is computed from the row of atom i + 1.
    for (std::size_t i = N; i-- > 0;) {
        Atom const& atom = atoms[i];
        if (atom.kind == AtomKind::Repeat) {
            // next_true[q]: the first position >= q from which atom i + 1 onwards matches.
            next_true[n + 1] = k_many;
            for (std::size_t q = n + 1; q-- > 0;)
                next_true[q] = can[index(i + 1, q)] ? q : next_true[q + 1];
            run[n] = 0;
            for (std::size_t p = n; p-- > 0;)
                run[p] = atom.cls(static_cast<unsigned char>(text[p])) ? run[p + 1] + 1 : 0;
            for (std::size_t p = 0; p <= n; ++p) {
                // From p the atom can end anywhere from p + min to p + reach, so it matches when
                // the first workable position at or after p + min lies within that range. With min
                // 1, a run of 4 at p = 10 and next_true[11] = 13, it does, since 13 <= 14.
                std::size_t reach = std::min(run[p], atom.max);
                if (reach < atom.min)
                    continue;
                // The check above keeps this index in range: the run covers at least min
                // characters, so p + min is at most n.
                std::size_t first = next_true[p + atom.min];
                can[index(i, p)] = first != k_many && first <= p + reach;
            }
        } else if (atom.kind == AtomKind::Rest) {
            // Position n is left out because the name may not be empty.
            for (std::size_t p = 0; p < n; ++p) {
                bool no_newline = last_newline == std::string_view::npos || p > last_newline;
                can[index(i, p)] = no_newline && can[index(i + 1, n)];
            }
        } else {
            for (std::size_t p = 0; p <= n; ++p)
                can[index(i, p)] = for_each_end(atom, text, p, [&](std::size_t q) { return bool(can[index(i + 1, q)]); });
        }
    }
    if (!can[index(0, 0)])
        return std::nullopt;

    Bounds<N> bounds {};
    for (std::size_t i = 0; i < N; ++i) {
        // can[0, 0] is true, so each step finds an end that still leads to a full match and the
        // answer of for_each_end needs no check. Taking the first such end gives the captures that
        // backtracking would.
        for_each_end(atoms[i], text, bounds[i], [&](std::size_t q) {
            if (!can[index(i + 1, q)])
                return false;
            bounds[i + 1] = q;
            return true;
        });
    }
    return bounds;
}

// Example of a fallback: in a DOS line with "PM", two spaces and the name, but no "<DIR>" and no
// size, atom 12 takes both spaces and atom 15 finds none. Atom 12 had a choice, so match_exact
// runs and gives one space to each.
template<std::size_t N>
std::optional<Bounds<N>> match_atoms(std::array<Atom, N> const& atoms, std::string_view text)
{
    // The greedy walk is the first path backtracking tries: when it reaches the end it is the
    // answer. When it fails after an atom that had only one way to match, nothing else can match.
    Bounds<N> bounds {};
    bool had_choice = false;
    for (std::size_t i = 0; i < N; ++i) {
        std::size_t ends = 0;
        for_each_end(atoms[i], text, bounds[i], [&](std::size_t q) {
            if (ends++ == 0)
                bounds[i + 1] = q;
            // The first end is kept as the greedy one, and a second is asked for only to learn
            // that there was a choice. Stopping there spares the walk the remaining ends.
            return ends > 1;
        });
        if (ends == 0)
            return had_choice ? match_exact(atoms, text) : std::nullopt;
        had_choice = had_choice || ends > 1;
    }
    if (bounds[N] == text.size())
        return bounds;
    return had_choice ? match_exact(atoms, text) : std::nullopt;
}

// Both atom numbers are inclusive: the text runs from the start of first_atom to the end of
// last_atom. `bounds` must come from matching this same `text`.
template<std::size_t M>
std::string_view span(std::string_view text, std::array<std::size_t, M> const& bounds, std::size_t first_atom,
    std::size_t last_atom)
{
    return text.substr(bounds[first_atom], bounds[last_atom + 1] - bounds[first_atom]);
}

// Strict: an empty text, a sign, a space or a value beyond 64 bits gives nullopt, never a partial
// number.
std::optional<std::uint64_t> parse_number(std::string_view digits)
{
    if (digits.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) {
        if (!is_digit(c))
            return std::nullopt;
        unsigned digit = static_cast<unsigned>(c - '0');
        // Tests before multiplying, so nothing wraps. The largest value is 18446744073709551615:
        // after 1844674407370955161 a digit of 5 is accepted, while for 6 the limit drops to
        // 1844674407370955160 and the number is refused.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

bool equals_ignoring_case(std::string_view a, std::string_view b)
{
    // The sizes are compared first because std::equal reads as many characters from b as a has.
    // Only ASCII letters are folded, whatever the locale.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

// English month names, abbreviated or in full, in any case ("Jan", "JAN", "January").
std::optional<unsigned> parse_month(std::string_view text)
{
    static constexpr std::array<std::string_view, 12> names { "january", "february", "march", "april", "may",
        "june", "july", "august", "september", "october", "november", "december" };
    for (unsigned m = 0; m < names.size(); ++m) {
        if (equals_ignoring_case(text, names[m]) || equals_ignoring_case(text, names[m].substr(0, 3)))
            return m + 1;
    }
    return std::nullopt;
}

// Example: 2024-01-02 03:04 is day 19724 since 1970, so 19724 * 86400 + 3 * 3600 + 4 * 60 =
// 1704164640.
std::optional<std::int64_t> utc_seconds(std::int64_t y, std::uint64_t m, std::uint64_t d, std::uint64_t hour,
    std::uint64_t minute)
{
    using namespace std::chrono;
    // The ranges are checked on the wide types, before the casts below could cut a large number
    // down to a plausible one. A month or day of 0 passes here and is refused by date.ok(), as is
    // 30 February.
    if (y < -32767 || y > 32767 || m > 12 || d > 31 || hour > 23 || minute > 59)
        return std::nullopt;
    year_month_day date { year(static_cast<int>(y)), month(static_cast<unsigned>(m)), day(static_cast<unsigned>(d)) };
    if (!date.ok())
        return std::nullopt;
    auto days_since_epoch = sys_days(date).time_since_epoch().count();
    return std::int64_t(days_since_epoch) * 86400 + std::int64_t(hour) * 3600 + std::int64_t(minute) * 60;
}

int year_of(std::int64_t seconds)
{
    using namespace std::chrono;
    // floor rounds towards the earlier day, so a time before 1970 also lands on the right date.
    auto days_since_epoch = floor<days>(sys_seconds(std::chrono::seconds(seconds)));
    return int(year_month_day(days_since_epoch).year());
}

// Dates before 1970 are unknown.
std::optional<std::int64_t> since_epoch(std::optional<std::int64_t> seconds)
{
    if (!seconds || *seconds < 0)
        return std::nullopt;
    return seconds;
}

std::optional<std::int64_t> unix_date(UnixListingFields const& fields, std::int64_t now)
{
    auto month = parse_month(fields.month);
    auto day = parse_number(fields.day);
    if (!month || !day)
        return std::nullopt;
    auto colon = fields.time_or_year.find(':');
    if (colon == std::string_view::npos) {
        auto year = parse_number(fields.time_or_year);
        // The year is used unchecked because the pattern lets a value without a colon through only
        // as four digits, which parse_number always accepts.
        return since_epoch(utc_seconds(std::int64_t(*year), *month, *day, 0, 0));
    }
    auto hour = parse_number(fields.time_or_year.substr(0, colon));
    auto minute = parse_number(fields.time_or_year.substr(colon + 1));
    if (!hour || !minute)
        return std::nullopt;
    // ls gives a time of day instead of the year for the last six months. The current year would
    // date a file from last December in the future in January, so a date more than a day ahead
    // of now (time zones) belongs to the year before.
    constexpr std::int64_t k_day = 86400;
    int current = year_of(now);
    auto seconds = utc_seconds(current, *month, *day, *hour, *minute);
    // With now at 10 January 2024, "Dec 31 23:00" is first read as 2024, lies far ahead and
    // becomes 2023. The same retry covers a date the current year lacks: "Feb 29" read in January
    // 2025 belongs to 2024.
    if (!seconds || *seconds > now + k_day)
        seconds = utc_seconds(current - 1, *month, *day, *hour, *minute);
    return since_epoch(seconds);
}

// "MM-DD-YY HH:MM[ ]AM" as the DOS pattern matched it.
std::optional<std::int64_t> dos_date(std::string_view date)
{
    // The pattern fixes the width of "MM-DD-YY", so its parts sit at 0, 3 and 6. The blanks after
    // it vary in number and are skipped before the clock is read by position.
    auto month = parse_number(date.substr(0, 2));
    auto day = parse_number(date.substr(3, 2));
    auto year = parse_number(date.substr(6, 2));
    std::string_view clock = date.substr(8);
    while (!clock.empty() && is_space(clock.front()))
        clock.remove_prefix(1);
    auto hour = parse_number(clock.substr(0, 2));
    auto minute = parse_number(clock.substr(3, 2));
    // The pattern admits any two digits as the hour, but a twelve-hour clock has only 1 to 12;
    // "00" and "13" leave the date unknown.
    if (!month || !day || !year || !hour || !minute || *hour < 1 || *hour > 12)
        return std::nullopt;
    // Counted from the end, because there may be blanks between the minutes and the "AM" or "PM".
    bool afternoon = clock[clock.size() - 2] == 'P';
    // The remainder turns 12 into 0 first: 12 AM is hour 0, 12 PM is 12 and 3 PM is 15.
    std::uint64_t hour24 = *hour % 12 + (afternoon ? 12 : 0);
    // Two-digit years as POSIX reads them: 69-99 are 1969-1999, 00-68 are 2000-2068.
    std::int64_t full_year = *year >= 69 ? 1900 + std::int64_t(*year) : 2000 + std::int64_t(*year);
    return since_epoch(utc_seconds(full_year, *month, *day, hour24, *minute));
}

// Commas are dropped wherever they stand, so "1,234" gives 1234. The pattern allows an empty size,
// as beside "<DIR>", and that becomes an unknown size, not 0.
std::optional<std::uint64_t> dos_size(std::string_view text)
{
    std::string digits;
    for (char c : text) {
        if (c != ',')
            digits += c;
    }
    return parse_number(digits);
}

}

std::optional<UnixListingFields> match_unix_line(std::string_view line)
{
    auto bounds = match_atoms(k_unix_atoms, line);
    if (!bounds)
        return std::nullopt;
    auto const& b = *bounds;
    UnixListingFields fields;
    // A match proves that the line has a first character, so the index is valid.
    fields.kind = line[0];
    fields.permissions = span(line, b, 1, 1);
    fields.links = span(line, b, 3, 3);
    fields.owner = span(line, b, 5, 5);
    fields.group = span(line, b, 7, 7);
    fields.size = span(line, b, 9, 9);
    // Covers atoms 11 to 15, so it keeps the blanks between month, day and time as the server sent
    // them.
    fields.date = span(line, b, 11, 15);
    fields.month = span(line, b, 11, 11);
    fields.day = span(line, b, 13, 13);
    fields.time_or_year = span(line, b, 15, 15);
    fields.name = span(line, b, 17, 17);
    return fields;
}

std::optional<DosListingFields> match_dos_line(std::string_view line)
{
    auto bounds = match_atoms(k_dos_atoms, line);
    if (!bounds)
        return std::nullopt;
    auto const& b = *bounds;
    DosListingFields fields;
    fields.date = span(line, b, 0, 11);
    // The optional atom took some text exactly when its end lies beyond its start.
    fields.dir = b[14] > b[13];
    fields.size = span(line, b, 14, 14);
    fields.name = span(line, b, 16, 16);
    return fields;
}

// An empty `dir` does not end in "/", so the result is then "/" and the name.
std::string join_remote_path(std::string_view dir, std::string_view name)
{
    std::string path(dir);
    if (!path.ends_with('/'))
        path += '/';
    path += name;
    return path;
}

// A UNIX line begins with "-", "l" or "d" and a DOS line with a digit, so no line fits both forms.
// An unreadable size or date leaves just that field empty; the entry is still returned.
std::optional<FileEntry> parse_listing_line(std::string_view line, std::string_view dir, std::int64_t now)
{
    if (auto unix_fields = match_unix_line(line)) {
        std::string_view name = unix_fields->name;
        EntryKind kind = EntryKind::File;
        if (unix_fields->kind == 'd') {
            kind = EntryKind::Dir;
        } else if (unix_fields->kind == 'l') {
            kind = EntryKind::Symlink;
            // The name ends before the first " -> " and the link's target is dropped. Without an
            // arrow, find gives npos and substr keeps the whole name.
            name = name.substr(0, name.find(" -> "));
        }
        return FileEntry { std::string(name), join_remote_path(dir, name), kind, parse_number(unix_fields->size),
            unix_date(*unix_fields, now) };
    }
    if (auto dos_fields = match_dos_line(line)) {
        return FileEntry { std::string(dos_fields->name), join_remote_path(dir, dos_fields->name),
            dos_fields->dir ? EntryKind::Dir : EntryKind::File, dos_size(dos_fields->size), dos_date(dos_fields->date) };
    }
    return std::nullopt;
}

namespace {

// "20240102030405" or "20240102030405.123" (UTC) as seconds since 1970.
std::optional<std::int64_t> mlsd_time(std::string_view text)
{
    if (auto dot = text.find('.'); dot != std::string_view::npos)
        text = text.substr(0, dot);
    // Exactly fourteen digits are required here, which is what lets `field` below dereference
    // parse_number without a check.
    if (text.size() != 14 || !std::all_of(text.begin(), text.end(), [](char c) { return is_digit(c); }))
        return std::nullopt;
    auto field = [&](std::size_t pos, std::size_t count) { return *parse_number(text.substr(pos, count)); };
    auto minutes = utc_seconds(static_cast<std::int64_t>(field(0, 4)), field(4, 2), field(6, 2), field(8, 2), field(10, 2));
    std::uint64_t seconds = field(12, 2);
    // A second of 60 is let through for leap seconds and simply carries over: 23:59:60 becomes
    // midnight of the next day.
    if (!minutes || seconds > 60)
        return std::nullopt;
    return since_epoch(*minutes + static_cast<std::int64_t>(seconds));
}

}

std::optional<FileEntry> parse_mlsd_line(std::string_view line, std::string_view dir)
{
    // The facts end at the first space; the name is everything after it, spaces included.
    auto space = line.find(' ');
    // A space in front means there are no facts at all.
    if (space == std::string_view::npos || space == 0)
        return std::nullopt;
    std::string_view facts = line.substr(0, space);
    std::string_view name = line.substr(space + 1);
    if (name.empty() || name == "." || name == "..")
        return std::nullopt;
    FileEntry entry { std::string(name), join_remote_path(dir, name), EntryKind::File, std::nullopt, std::nullopt };
    bool typed = false;
    while (!facts.empty()) {
        auto end = facts.find(';');
        std::string_view fact = facts.substr(0, end);
        // Moves on before the fact is looked at, so the `continue` below cannot loop forever. A
        // last fact without ";" leaves nothing behind and ends the loop.
        facts = end == std::string_view::npos ? std::string_view {} : facts.substr(end + 1);
        auto equals = fact.find('=');
        if (equals == std::string_view::npos)
            continue;
        std::string_view key = fact.substr(0, equals);
        // Split at the first "=" only, so a value may hold another one, as "type=OS.unix=slink"
        // does.
        std::string_view value = fact.substr(equals + 1);
        if (equals_ignoring_case(key, "type")) {
            typed = true;
            if (equals_ignoring_case(value, "cdir") || equals_ignoring_case(value, "pdir"))
                return std::nullopt;
            // Other values, "file" among them, keep the kind File set above. The slink test
            // compares just the first 13 characters, so a link target appended after them does not
            // matter.
            if (equals_ignoring_case(value, "dir"))
                entry.kind = EntryKind::Dir;
            else if ((value.size() >= 13 && equals_ignoring_case(value.substr(0, 13), "OS.unix=slink"))
                || equals_ignoring_case(value, "OS.unix=symlink"))
                entry.kind = EntryKind::Symlink;
        } else if (equals_ignoring_case(key, "size")) {
            entry.size = parse_number(value);
        } else if (equals_ignoring_case(key, "modify")) {
            entry.modified = mlsd_time(value);
        }
    }
    // A line without a type fact is no entry, even when it has a size and a name.
    if (!typed)
        return std::nullopt;
    return entry;
}

ListingReader::ListingReader(ListingForm form, std::string_view dir, std::int64_t now)
    : m_form(form)
    , m_dir(dir)
    , m_now(now)
{
}

// False means that the whole listing is refused and m_error is set. A line that is merely not an
// entry, such as "total 12" above a UNIX listing, is skipped and answers true.
bool ListingReader::take_line(std::string_view line)
{
    if (line.ends_with('\r'))
        line.remove_suffix(1);
    if (line.empty())
        return true;
    // Line by line is as good as the whole text: a line break never sits inside a UTF-8 sequence.
    if (!is_valid_utf8(line)) {
        m_error = "the listing is not valid UTF-8";
        return false;
    }
    auto entry = m_form == ListingForm::Mlsd ? parse_mlsd_line(line, m_dir) : parse_listing_line(line, m_dir, m_now);
    if (entry) {
        // Checked only when another entry is about to be added, so a listing of exactly the
        // maximum passes and one more fails it.
        if (m_entries.size() == k_listing_max_entries) {
            m_error = fmt::format("the listing has more than {} entries", k_listing_max_entries);
            return false;
        }
        m_entries.push_back(std::move(*entry));
    }
    return true;
}

bool ListingReader::feed(std::string_view data)
{
    // An error is final: later pieces are neither counted nor parsed.
    if (!m_error.empty())
        return false;
    // Counted before parsing, which also caps m_partial when a server sends one endless line.
    m_bytes += data.size();
    if (m_bytes > k_listing_max_bytes) {
        m_error = fmt::format("the listing is larger than {} MiB", k_listing_max_bytes / (1024 * 1024));
        return false;
    }
    for (;;) {
        auto end = data.find('\n');
        if (end == std::string_view::npos)
            break;
        bool taken;
        // A line that lies wholly within this piece is parsed where it is; only one begun in an
        // earlier piece is put together in m_partial. After "ab", the piece "c\nd" yields the line
        // "abc" and leaves "d" waiting.
        if (m_partial.empty()) {
            taken = take_line(data.substr(0, end));
        } else {
            m_partial.append(data.substr(0, end));
            taken = take_line(m_partial);
            // Cleared only after take_line returns, because the line it was given is a view of
            // this string.
            m_partial.clear();
        }
        if (!taken)
            return false;
        data.remove_prefix(end + 1);
    }
    m_partial.append(data);
    return true;
}

std::expected<std::vector<FileEntry>, std::string> ListingReader::finish()
{
    if (m_error.empty() && !m_partial.empty()) {
        // The last line may come without a line feed. It is moved out and m_partial emptied, so
        // that a line is never taken twice.
        std::string last = std::move(m_partial);
        m_partial.clear();
        (void)take_line(last);
    }
    if (!m_error.empty())
        return std::unexpected(m_error);
    // The entries are moved out, so finish is meant to be called once, at the end. After an error
    // the entries read so far are not handed out.
    return std::move(m_entries);
}

std::expected<std::vector<FileEntry>, std::string> parse_mlsd_listing(std::string_view text, std::string_view dir)
{
    // MLSD lines carry full dates, so the reader never uses `now` in this form and 0 will do.
    ListingReader reader(ListingForm::Mlsd, dir, 0);
    (void)reader.feed(text);
    return reader.finish();
}

std::expected<std::vector<FileEntry>, std::string> parse_listing(std::string_view text, std::string_view dir,
    std::int64_t now)
{
    ListingReader reader(ListingForm::List, dir, now);
    (void)reader.feed(text);
    // The answer of feed can be dropped because a refusal stays in m_error, and finish reports it.
    return reader.finish();
}

}

/*
 * Checks how FTP directory listings become file entries, from single lines up to whole replies,
 * against expected values and against reference regular expressions. One table of listing lines
 * serves twice: parse_listing_line must give the entry written beside each line, and the
 * lower-level matchers must cut the same lines into the same fields as std::regex does. Times of
 * day carry no year, so the tests hand in a fixed present moment instead of reading the clock.
 * Further tests cover MLSD facts, bytes that are not UTF-8, path joining and very long lines.
 */
#include "protocols/ftp_listing.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>

namespace tamsel {

namespace {

// Turns a calendar date into Unix seconds by counting days since 1970-01-01. 2021-01-05 is day
// 18632, so utc(2021, 1, 5) gives 18632 * 86400 = 1609804800. The date is not checked, so callers
// must pass a real one.
std::int64_t utc(int y, unsigned m, unsigned d, int hour = 0, int minute = 0)
{
    using namespace std::chrono;
    auto day_count = sys_days(year_month_day { year(y), month(m), day(d) }).time_since_epoch().count();
    // The day count is widened before it is multiplied, since the product of a date after January
    // 2038 no longer fits in 32 bits.
    return std::int64_t(day_count) * 86400 + hour * 3600 + minute * 60;
}

// 2024-07-01 12:00 UTC: lines with a time of day are read relative to this.
std::int64_t const k_now = utc(2024, 7, 1, 12);

// One listing line and the entry it must give. Rows with parsed false leave out the remaining
// fields, so name is null there and must not be read.
struct LineCase {
    char const* what;
    char const* line;
    bool parsed;
    char const* name;
    EntryKind kind;
    std::optional<std::uint64_t> size;
    std::optional<std::int64_t> modified;
};

// Shape decides whether a line parses, and values are judged afterwards: "Feb 30  2020" still
// gives an entry named bad, only without a time, and a size beyond 64 bits leaves just the size
// empty. A time of day does not move to the previous year merely for being ahead of now: Jul 1
// 18:30 stays in 2024 although now is 12:00 that day, while Dec 20 becomes 2023. Two-digit DOS
// years split between centuries, 22 giving 2022 and 99 giving 1999. Rows added here are also run
// through the matcher comparison below.
std::vector<LineCase> const k_lines {
    // GNU ls -l
    { "ls file with year", "-rw-r--r-- 1 root root 1234 Jan  5  2021 readme.txt", true, "readme.txt", EntryKind::File, 1234, utc(2021, 1, 5) },
    { "ls directory with time", "drwxr-xr-x 2 root root 4096 Mar 14 09:26 pub", true, "pub", EntryKind::Dir, 4096, utc(2024, 3, 14, 9, 26) },
    { "ls link cut at the arrow", "lrwxrwxrwx 1 root root 7 Jan 05 2021 latest -> releases/1.2", true, "latest", EntryKind::Symlink, 7, utc(2021, 1, 5) },
    { "ls sticky directory", "drwxrwxrwt 10 root root 4096 Jun 30 23:59 tmp", true, "tmp", EntryKind::Dir, 4096, utc(2024, 6, 30, 23, 59) },
    { "ls setuid file", "-rwsr-xr-x 1 root root 63960 Feb  7  2020 passwd", true, "passwd", EntryKind::File, 63960, utc(2020, 2, 7) },
    { "ls capital S and T", "drwSr-x--T 3 alice staff 96 Dec 24  2019 odd", true, "odd", EntryKind::Dir, 96, utc(2019, 12, 24) },
    { "ls name with spaces", "-rw-r--r-- 1 u g 10 Jan  1  2020 my  file name.txt", true, "my  file name.txt", EntryKind::File, 10, utc(2020, 1, 1) },
    { "ls non-ASCII name", "-rw-r--r-- 1 u g 3 Jan  1  2020 Ünïcødé 文件.txt", true, "Ünïcødé 文件.txt", EntryKind::File, 3, utc(2020, 1, 1) },
    { "ls name with arrow but not a link", "-rw-r--r-- 1 u g 3 Jan  1  2020 a -> b", true, "a -> b", EntryKind::File, 3, utc(2020, 1, 1) },
    { "ls link to a name with arrow", "lrwxrwxrwx 1 u g 3 Jan  1  2020 x -> y -> z", true, "x", EntryKind::Symlink, 3, utc(2020, 1, 1) },
    { "ls dot entries are kept", "drwxr-xr-x 2 u g 4096 Jan  1  2020 ..", true, "..", EntryKind::Dir, 4096, utc(2020, 1, 1) },
    { "ls before 1970 is unknown", "-rw-r--r-- 1 u g 1 Dec 31  1969 old", true, "old", EntryKind::File, 1, std::nullopt },
    { "ls 1970 itself", "-rw-r--r-- 1 u g 1 Jan  1  1970 epoch", true, "epoch", EntryKind::File, 1, 0 },
    { "ls impossible date", "-rw-r--r-- 1 u g 1 Feb 30  2020 bad", true, "bad", EntryKind::File, 1, std::nullopt },
    { "ls month in another language", "-rw-r--r-- 1 u g 1 Mär  3  2020 fremd", true, "fremd", EntryKind::File, 1, std::nullopt },
    { "ls full month name", "-rw-r--r-- 1 u g 1 January  3  2020 full", true, "full", EntryKind::File, 1, utc(2020, 1, 3) },
    { "ls hour out of range", "-rw-r--r-- 1 u g 1 Jan  3 24:00 late", true, "late", EntryKind::File, 1, std::nullopt },
    { "ls size beyond 64 bits", "-rw-r--r-- 1 u g 99999999999999999999 Jan  1  2020 huge", true, "huge", EntryKind::File, std::nullopt, utc(2020, 1, 1) },
    { "ls tabs between fields", "-rw-r--r--\t1\tu\tg\t5\tJan\t1\t2020\ttabbed", true, "tabbed", EntryKind::File, 5, utc(2020, 1, 1) },
    // vsftpd (numeric ids, padded columns, two-digit days)
    { "vsftpd file", "-rw-r--r--    1 1000     1000         5 Jan 05 10:00 a.txt", true, "a.txt", EntryKind::File, 5, utc(2024, 1, 5, 10, 0) },
    { "vsftpd directory", "drwxr-xr-x    2 0        0            6 Jun 10  2019 docs", true, "docs", EntryKind::Dir, 6, utc(2019, 6, 10) },
    { "vsftpd link", "lrwxrwxrwx    1 0        0            9 Apr 02  2023 current -> /srv/1.0", true, "current", EntryKind::Symlink, 9, utc(2023, 4, 2) },
    // pure-ftpd
    { "pure-ftpd file", "-rw-r--r--    1 ftpuser    ftpgroup          42 Feb 28 12:00 notes.md", true, "notes.md", EntryKind::File, 42, utc(2024, 2, 28, 12, 0) },
    { "pure-ftpd directory", "drwxr-xr-x    2 1000       1000             4096 Jul  1 11:12 incoming", true, "incoming", EntryKind::Dir, 4096, utc(2024, 7, 1, 11, 12) },
    // A time of day later than now belongs to the year before (written last December, read in July).
    { "time of day ahead of now", "-rw-r--r-- 1 u g 1 Dec 20 08:00 december", true, "december", EntryKind::File, 1, utc(2023, 12, 20, 8, 0) },
    { "time of day later today", "-rw-r--r-- 1 u g 1 Jul  1 18:30 tonight", true, "tonight", EntryKind::File, 1, utc(2024, 7, 1, 18, 30) },
    // IIS in its DOS form
    { "IIS directory", "01-05-21  03:04PM       <DIR>          docs", true, "docs", EntryKind::Dir, std::nullopt, utc(2021, 1, 5, 15, 4) },
    { "IIS file with commas", "02-18-20  10:12AM                 1,234 report final.pdf", true, "report final.pdf", EntryKind::File, 1234, utc(2020, 2, 18, 10, 12) },
    { "IIS midnight and noon", "03-01-22  12:00AM                    0 midnight", true, "midnight", EntryKind::File, 0, utc(2022, 3, 1, 0, 0) },
    { "IIS noon", "03-01-22  12:30PM                   17 noon", true, "noon", EntryKind::File, 17, utc(2022, 3, 1, 12, 30) },
    { "IIS last century", "12-31-99  11:59PM                    7 old.txt", true, "old.txt", EntryKind::File, 7, utc(1999, 12, 31, 23, 59) },
    { "IIS 1969 is unknown", "07-20-69  08:17PM                    7 moon.txt", true, "moon.txt", EntryKind::File, 7, std::nullopt },
    { "IIS space before AM", "04-01-23  09:05 AM  512 spaced", true, "spaced", EntryKind::File, 512, utc(2023, 4, 1, 9, 5) },
    // Neither form
    { "total line", "total 12", false },
    { "character device", "crw-rw-rw- 1 root root 1, 3 Jan  1  2020 null", false },
    { "ACL marker after permissions", "-rw-r--r--+ 1 u g 1 Jan  1  2020 acl", false },
    { "missing name", "-rw-r--r-- 1 u g 1 Jan  1  2020", false },
    { "DOS with four-digit year", "01-05-2021  03:04PM       <DIR>          docs", false },
    { "free text", "226 Transfer complete", false },
};

}

// Runs the table through parse_listing_line with /pub as the directory. Rows that must be refused
// are checked for an empty result only.
TEST(FtpListing, ReadsRealListingLines)
{
    for (auto const& c : k_lines) {
        // Names the row in a failure message, which matters because the assertion below ends the
        // whole loop at the first mismatch.
        SCOPED_TRACE(c.what);
        auto entry = parse_listing_line(c.line, "/pub", k_now);
        // Has to be an assertion that stops the test, since the lines below dereference entry.
        ASSERT_EQ(entry.has_value(), c.parsed) << c.line;
        // A refused row has no name, and building a std::string from its null pointer would be
        // undefined.
        if (!c.parsed)
            continue;
        EXPECT_EQ(entry->name, c.name);
        // The path is the directory, one slash and the name as listed. Nothing is resolved, so the
        // row for .. expects /pub/.. here.
        EXPECT_EQ(entry->path, std::string("/pub/") + c.name);
        EXPECT_EQ(entry->kind, c.kind);
        EXPECT_EQ(entry->size, c.size);
        // Compares optionals, so an unknown time and time 0 are different results: the 1970 row
        // must give 0 and the 1969 row must give nothing.
        EXPECT_EQ(entry->modified, c.modified);
    }
}

// The hand-written matcher must capture exactly what the two patterns capture with backtracking;
// std::regex (ECMAScript, also backtracking) is the reference. The fuzzer checks the same on
// arbitrary input.
TEST(FtpListing, MatcherAgreesWithTheRegularExpressions)
{
    // Groups 1 to 8 are kind, permissions, links, owner, group, size, date and name. Owner and
    // group exclude only the space, so a tab may belong to them or to the gap around them, and
    // this is where several splits become possible.
    std::regex const unix_form(R"(^([\-ld])([\-rwxsStT]{9})\s+(\d+)\s+([^ ]+)\s+([^ ]+)\s+(\d+)\s+([^ ]+\s+\d{1,2}\s+(?:\d{1,2}:\d{1,2}|\d{4}))\s+(.+)$)");
    // The size group may match nothing, which is how a <DIR> line without a number still fits.
    // Marker and size have no gap between them, so "<DIR>5 x" fills both groups.
    std::regex const dos_form(R"(^(\d{2}\-\d{2}\-\d{2}\s+\d{2}:\d{2}\s*[AP]M)\s+(<DIR>)?([\d,]*)\s+(.+)$)");
    // The table's lines plus some built to be ambiguous. In "1 u\tg\t5 6 Jan 1 2020 x" the owner
    // first takes "u\tg\t5", which leaves Jan where the size should be. It then backs off to
    // "u\tg", with group 5 and size 6. In a line ending in "2020 \t " the gap gives back its last
    // character, so the name is a single space.
    std::vector<std::string> lines;
    for (auto const& c : k_lines)
        lines.emplace_back(c.line);
    // Lines where the greedy first choice fails and backtracking picks another split.
    lines.insert(lines.end(), {
        "-rw-r--r-- 1 a\tb c 5 Jan 1 2020 x",
        "-rw-r--r-- 1 u g 5 Jan 1 12:345 name",
        "-rw-r--r-- 1 u g 5 Jan 12 2020",
        "-rw-r--r-- 1 u g 5 Jan 1 2020 \t ",
        "-rw-r--r-- 1 u\tg\t5 6 Jan 1 2020 x",
        "-rw-r--r-- 1 u g 5 Jan 1 1:2 2020 x",
        "01-05-21 03:04PM <DIR>",
        "01-05-21 03:04PM <DIR> ",
        "01-05-21 03:04PM  12,3  ",
        "01-05-21 03:04PM<DIR> x",
        "01-05-21\t03:04\tAM\t\t<DIR>5 x",
    });
    // Lines of both forms go through both matchers, so a DOS line must also be refused as a Unix
    // line wherever the pattern refuses it.
    for (auto const& line : lines) {
        SCOPED_TRACE(line);
        // The match refers into line instead of copying it, and both patterns use the same object.
        // The Unix groups therefore have to be compared before the DOS match overwrites them.
        std::smatch m;
        auto fields = match_unix_line(line);
        // regex_match fills m while the assertion evaluates its arguments, and the comparisons
        // below rely on that.
        ASSERT_EQ(fields.has_value(), std::regex_match(line, m, unix_form));
        if (fields) {
            // The kind is a single character, so it is made into a string of length one to compare
            // with the group.
            EXPECT_EQ(std::string(1, fields->kind), m[1].str());
            EXPECT_EQ(fields->permissions, m[2].str());
            EXPECT_EQ(fields->links, m[3].str());
            EXPECT_EQ(fields->owner, m[4].str());
            EXPECT_EQ(fields->group, m[5].str());
            EXPECT_EQ(fields->size, m[6].str());
            EXPECT_EQ(fields->date, m[7].str());
            EXPECT_EQ(fields->name, m[8].str());
        }
        auto dos = match_dos_line(line);
        ASSERT_EQ(dos.has_value(), std::regex_match(line, m, dos_form));
        if (dos) {
            EXPECT_EQ(dos->date, m[1].str());
            // The matcher reports the marker as a flag, so it is compared with whether the group
            // took part in the match, not with its text.
            EXPECT_EQ(dos->dir, m[2].matched);
            // At this level the size is still text with its commas: 1,234 is compared as written
            // and becomes a number only in parse_listing_line.
            EXPECT_EQ(dos->size, m[3].str());
            EXPECT_EQ(dos->name, m[4].str());
        }
    }
}

// Follows a reply from raw text to sorted entries. The total line and the empty line give no
// entries and do not fail the reply.
TEST(FtpListing, ReadsAWholeReply)
{
    // Mixes CRLF with a bare LF and leaves the last line without an ending, so these forms must
    // all close a line and the final entry must not be lost.
    std::string reply = "total 12\r\n"
                        "drwxr-xr-x 2 u g 4096 Jan  1  2020 beta\r\n"
                        "\r\n"
                        "-rw-r--r-- 1 u g 1 Jan  1  2020 zeta\r\n"
                        "-rw-r--r-- 1 u g 2 Jan  1  2020 Alpha\n"
                        "lrwxrwxrwx 1 u g 3 Jan  1  2020 last -> zeta";
    auto entries = parse_listing(reply, "/", k_now);
    ASSERT_TRUE(entries.has_value());
    std::vector<std::string> paths;
    for (auto const& e : *entries)
        paths.push_back(e.path);
    // Server order; the session sorts afterwards.
    EXPECT_EQ(paths, (std::vector<std::string> { "/beta", "/zeta", "/Alpha", "/last" }));

    // Sorts in place. The directory beta comes ahead of Alpha, and the link is ordered among the
    // files, so last stands between Alpha and zeta.
    sort_dirs_first(*entries);
    EXPECT_EQ((*entries)[0].name, "beta");
    EXPECT_EQ((*entries)[1].name, "Alpha");
    EXPECT_EQ((*entries)[2].name, "last");
    EXPECT_EQ((*entries)[3].name, "zeta");
}

// MLSD lines carry their facts as name=value pairs before the file name. The times are complete
// and in UTC, so no present moment is passed in.
TEST(FtpListing, ReadsMlsdLines)
{
    // An empty expected value means that the line must give no entry.
    struct Case {
        char const* line;
        std::optional<FileEntry> expected;
    };
    // Builds the expected entry with its path under /pub, so a row states the name only once.
    auto file = [](char const* name, EntryKind kind, std::optional<std::uint64_t> size, std::optional<std::int64_t> modified) {
        return std::optional(FileEntry { name, std::string("/pub/") + name, kind, size, modified });
    };
    // Fact names and types match in either case, and fractions of a second are dropped:
    // 20210105133007.250 is 1609804800 + 48607 = 1609853407. A size or time that cannot be read
    // leaves that field empty but keeps the entry. Lines without a type, of type cdir or pdir, or
    // named . give nothing, unlike the ls form above, which keeps its dot entries.
    Case const cases[] = {
        { "type=file;size=12;modify=20210105133000;perm=r; .htaccess", file(".htaccess", EntryKind::File, 12, 1609853400) },
        { "Type=DIR;Modify=20210105133007.250; my docs", file("my docs", EntryKind::Dir, std::nullopt, 1609853407) },
        { "type=OS.unix=slink:/etc/hosts;size=10; hosts", file("hosts", EntryKind::Symlink, 10, std::nullopt) },
        { "type=file;size=huge;modify=2021; odd", file("odd", EntryKind::File, std::nullopt, std::nullopt) },
        { "type=file;modify=19691231235959; old", file("old", EntryKind::File, std::nullopt, std::nullopt) },
        { "type=cdir;modify=20210105133000; /pub", std::nullopt },
        { "type=pdir; ..", std::nullopt },
        { "type=file; .", std::nullopt },
        { "size=3; untyped", std::nullopt },
        { "no-facts-at-all", std::nullopt },
        { " leading space", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.line);
        auto entry = parse_mlsd_line(c.line, "/pub");
        ASSERT_EQ(entry.has_value(), c.expected.has_value());
        if (!entry)
            continue;
        // Fields are compared one at a time so that a failure tells which of them differs.
        EXPECT_EQ(entry->name, c.expected->name);
        EXPECT_EQ(entry->path, c.expected->path);
        EXPECT_EQ(entry->kind, c.expected->kind);
        EXPECT_EQ(entry->size, c.expected->size);
        EXPECT_EQ(entry->modified, c.expected->modified);
    }
    // Four lines, one of them empty, must leave two entries: the cdir line is passed over and both
    // line endings are accepted.
    auto whole = parse_mlsd_listing("type=cdir; /pub\r\ntype=file;size=1; a\r\n\r\ntype=dir; b\n", "/pub");
    ASSERT_TRUE(whole.has_value());
    // Stops here on a wrong count, because the next check indexes the second entry.
    ASSERT_EQ(whole->size(), 2u);
    EXPECT_EQ((*whole)[1].path, "/pub/b");
    // The byte e9 is é in Latin-1, but in UTF-8 it opens a three-byte sequence. A carriage return
    // follows instead, so the text is invalid and the whole listing fails.
    EXPECT_FALSE(parse_mlsd_listing("type=file; caf\xe9\r\n", "/pub").has_value());
}

// One undecodable name costs the good lines as well: the entry for fine is not handed back on its
// own.
TEST(FtpListing, InvalidUtf8FailsTheWholeListing)
{
    std::string reply = "-rw-r--r-- 1 u g 1 Jan  1  2020 fine\r\n"
                        "-rw-r--r-- 1 u g 1 Jan  1  2020 caf\xe9\r\n";
    auto entries = parse_listing(reply, "/", k_now);
    ASSERT_FALSE(entries.has_value());
    EXPECT_EQ(entries.error(), "the listing is not valid UTF-8");
    // Even on a line that would be skipped.
    EXPECT_FALSE(parse_listing("total \xff\xfe\r\n", "/", k_now).has_value());
}

// A slash is added only where the directory does not already end in one, which also covers the
// root. A relative directory stays relative.
TEST(FtpListing, JoinsPathsWithOneSlash)
{
    struct Case {
        char const* dir;
        char const* expected;
    };
    for (auto c : { Case { "/pub", "/pub/readme.txt" }, Case { "/pub/", "/pub/readme.txt" }, Case { "/", "/readme.txt" },
             Case { "docs", "docs/readme.txt" } })
        EXPECT_EQ(join_remote_path(c.dir, "readme.txt"), c.expected);
}

TEST(FtpListing, LongHostileLinesStayLinear)
{
    // A line of tabs gives the patterns many ways to split; the matcher must neither recurse per
    // character nor take quadratic time.
    std::string line = "-rw-r--r-- 1 u";
    line.append(200000, '\t');
    line += "x";
    EXPECT_FALSE(parse_listing_line(line, "/", k_now).has_value());
    // The opposite case: a line that does match, with a very long name that must come back at full
    // length. No time limit is asserted, so slow matching would show only in how long the test
    // runs.
    std::string name(200000, 'n');
    auto entry = parse_listing_line("-rw-r--r-- 1 u g 1 Jan  1  2020 " + name, "/", k_now);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->name.size(), name.size());
}

}

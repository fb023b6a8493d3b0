// A listing's answer is written entry by entry into its text: the same bytes as the entries'
// values would give, and a peak of memory near the text itself rather than a tree beside it.
#include "app/bridge_frames.hpp"
#include "commands/wire.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <limits>

namespace tamsel {

namespace {

// Kibibytes of the process's peak resident set, or of its current one.
std::size_t status_kib(char const* field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(field))
            return std::stoul(line.substr(std::strlen(field) + 1));
    }
    return 0;
}

// Starts the peak over from the current resident set (Linux: clear_refs "5").
bool reset_peak()
{
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return clear.good();
}

std::vector<FileEntry> many_entries(std::size_t count)
{
    std::vector<FileEntry> entries;
    entries.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        std::string name = "report-" + std::to_string(i) + ".csv";
        entries.push_back({ name, "/srv/archive/2026/quarterly/" + name, i % 10 ? EntryKind::File : EntryKind::Dir,
            i % 10 ? std::optional<std::uint64_t>(i * 37) : std::nullopt, 1'700'000'000 + static_cast<std::int64_t>(i) });
    }
    return entries;
}

}

TEST(ListingAnswer, WritesTheSameTextAsTheEntriesValues)
{
    std::string const bad = "caf\xC3 \xFF";
    struct Case {
        char const* name;
        std::vector<FileEntry> entries;
    };
    Case const cases[] = {
        { "empty", {} },
        { "every kind, sizes and times absent or not",
            { { "a.txt", "/a.txt", EntryKind::File, 12, 1'700'000'000 }, { "docs", "/docs", EntryKind::Dir, std::nullopt, std::nullopt },
                { "link", "/link", EntryKind::Symlink, 0, -5 },
                { "big", "/big", EntryKind::File, std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::int64_t>::min() } } },
        { "quotes, backslashes and control bytes", { { "a\"b\\c\n\t\x01", "/x/a\"b\\c\n\t\x01", EntryKind::File, 1, 2 } } },
        { "not UTF-8, mended", { { bad, "/" + bad, EntryKind::File, 1, 2 } } },
        { "multibyte names", { { "résumé 文件 😀", "/home/ü/résumé 文件 😀", EntryKind::File, 3, 4 } } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string expected = json_text(Json(c.entries));
        EXPECT_EQ(listing_answer(c.entries).take_text(), expected);
        EXPECT_EQ(answer_frame(Json(3), listing_answer(c.entries)), R"({"id":3,"ok":)" + expected + "}");
        EXPECT_EQ(answer_frame(std::nullopt, listing_answer(c.entries)), R"({"ok":)" + expected + "}");
    }
}

TEST(ListingAnswer, AFramedListingPeaksNearItsOwnText)
{
    auto entries = many_entries(200'000);
    auto before = status_kib("VmRSS:");
    if (!reset_peak() || before == 0)
        GTEST_SKIP() << "this kernel does not let a process read back and reset its peak memory";
    std::size_t text_bytes = answer_frame(Json(1), listing_answer(entries)).size();
    std::size_t grown = (status_kib("VmHWM:") - before) * 1024;
    // The text once, a second copy while the frame is put around it, and the allocator's slack.
    EXPECT_LT(grown, 3 * text_bytes) << "peak grew by " << grown << " bytes for " << text_bytes << " bytes of text";
}

}

/*
 * Checks how a transfer deals with a target that already exists: finding an unused name, turning a
 * choice and the facts of both files into a step, and reading modes and choices from words. The
 * cases are tables of plain values, with the taken names given as a set, so neither a disk nor a
 * server takes part.
 */
#include "transfers/conflicts.hpp"

#include <gtest/gtest.h>

#include <set>

namespace tamsel {

TEST(ConflictNames, TheFirstFreeNameKeepsTheExtension)
{
    struct Case {
        char const* path;
        std::set<std::string> taken;
        char const* expected;
    };
    // No set of taken names holds the path itself, yet each result carries a number: free_name
    // does not hand back the original name, even when the callback would call it free. Only the
    // last dot splits off an extension, so "archive.tar.gz" gets its number before ".gz".
    Case const cases[] = {
        { "/d/report.pdf", {}, "/d/report (1).pdf" },
        { "/d/report.pdf", { "/d/report (1).pdf", "/d/report (2).pdf" }, "/d/report (3).pdf" },
        { "/d/README", {}, "/d/README (1)" },
        { "/d/archive.tar.gz", {}, "/d/archive.tar (1).gz" },
        // A leading dot starts the name, not an extension; a dot in a folder's name is no extension either.
        { "/d/.profile", {}, "/d/.profile (1)" },
        { "/d.v2/notes", {}, "/d.v2/notes (1)" },
        { "/d/.config.json", {}, "/d/.config (1).json" },
        { "plain", {}, "plain (1)" },
    };
    for (auto const& c : cases) {
        // The callback answers true for a name that is taken.
        auto found = free_name(c.path, [&](std::string const& candidate) { return c.taken.contains(candidate); });
        EXPECT_EQ(found, c.expected) << c.path;
    }
}

TEST(ConflictSteps, EachChoiceDecidesByBothSides)
{
    using Kind = TargetStep::Kind;
    // The facts are the size first, then the modification time: 300 bytes at time 2000. The
    // unknown one has neither.
    FileFacts const big_new { 300, 2000 };
    FileFacts const small_old { 100, 1000 };
    FileFacts const unknown {};
    struct Case {
        ConflictChoice choice;
        FileFacts source;
        FileFacts target;
        Kind expected;
    };
    // Missing facts fall to different sides: Newer skips, while Resume replaces the whole file.
    // Resume appends only when the target is shorter, as with 100 of 300 bytes present.
    Case const cases[] = {
        { ConflictChoice::Overwrite, small_old, big_new, Kind::Replace },
        { ConflictChoice::Newer, big_new, small_old, Kind::Replace },
        { ConflictChoice::Newer, small_old, big_new, Kind::Skip },
        { ConflictChoice::Newer, big_new, big_new, Kind::Skip },   // the same time is not newer
        { ConflictChoice::Newer, big_new, unknown, Kind::Skip },   // nothing proves it newer
        { ConflictChoice::Resume, big_new, small_old, Kind::Resume },
        { ConflictChoice::Resume, small_old, big_new, Kind::Replace }, // a longer target is no prefix
        { ConflictChoice::Resume, big_new, big_new, Kind::Replace },   // nothing to append
        { ConflictChoice::Resume, big_new, unknown, Kind::Replace },
        { ConflictChoice::Skip, big_new, small_old, Kind::Skip },
        { ConflictChoice::Rename, big_new, small_old, Kind::Rename },
        { ConflictChoice::Cancel, big_new, small_old, Kind::Cancel },
    };
    for (auto const& c : cases) {
        auto step = step_for(c.choice, c.source, c.target);
        EXPECT_EQ(step.kind, c.expected) << static_cast<int>(c.choice) << " " << c.source.size.value_or(0) << "/"
                                         << c.target.size.value_or(0);
        // A skip must give a reason, and any other step must leave it empty.
        EXPECT_EQ(step.kind == Kind::Skip, !step.reason.empty());
    }
}

TEST(ConflictWords, ModesAndChoicesReadOnlyTheirNames)
{
    EXPECT_EQ(conflict_mode_from("ask"), ConflictMode::Ask);
    EXPECT_EQ(conflict_mode_from("rename"), ConflictMode::Rename);
    // The two sets of words differ at one point each: "cancel" is a choice but no mode, and "ask"
    // is a mode but no choice.
    EXPECT_EQ(conflict_mode_from("cancel"), std::nullopt);
    EXPECT_EQ(conflict_mode_from("Overwrite"), std::nullopt);
    EXPECT_EQ(conflict_choice_from("cancel"), ConflictChoice::Cancel);
    EXPECT_EQ(conflict_choice_from("ask"), std::nullopt);
    // For these words, going through the mode must end at the same choice as reading the word
    // directly.
    for (auto word : { "overwrite", "newer", "resume", "skip", "rename" })
        EXPECT_EQ(preset_choice(*conflict_mode_from(word)), conflict_choice_from(word)) << word;
    EXPECT_EQ(preset_choice(ConflictMode::Ask), std::nullopt);
}

}

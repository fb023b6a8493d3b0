/*
 * Runs the local file commands and the platform queries against a real temporary directory and
 * checks both the JSON answer and what is left on disk. Each test builds its own TestApp, lays out
 * files, folders and links under its temp directory, and then calls a command by name with JSON
 * arguments. The ok helper yields the value of a command that must succeed, and error yields the
 * error value of one that must fail. Several tests go on to look at the disk, because a refused or
 * failed command must leave the existing entries as they were.
 */
#include "support/test_app.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace tamsel {

using test::names_of;
using test::TestApp;
namespace fs = std::filesystem;

namespace {


// Returns a copy of the first entry with that name, or a JSON null when none has it.
Json entry_named(Json const& entries, std::string const& name)
{
    for (auto const& entry : entries) {
        if (entry["name"] == name)
            return entry;
    }
    return nullptr;
}

}

TEST(LocalList, DirectoriesFirstThenNamesByByteOrder)
{
    TestApp t;
    auto dir = t.temp() / "list";
    fs::create_directories(dir / "A");
    fs::create_directories(dir / "a");
    test::write_file(dir / "b.txt", "bb");
    test::write_file(dir / "C.txt", "c");
    test::write_file(dir / "10.txt", "");
    test::write_file(dir / "9.txt", "");
    test::write_file(dir / ".hidden", "");
    fs::create_directory_symlink(dir / "A", dir / "link-to-dir");
    auto entries = t.ok("local_list", { { "path", dir.string() } });
    // In byte order "." (0x2E) comes before digits, digits before capitals and capitals before
    // small letters, so "10.txt" precedes "9.txt" and "C.txt" precedes "b.txt". The link sorts
    // among the files although it points to a directory.
    EXPECT_EQ(names_of(entries),
        (std::vector<std::string> { "A", "a", ".hidden", "10.txt", "9.txt", "C.txt", "b.txt", "link-to-dir" }));

    auto file = entry_named(entries, "b.txt");
    EXPECT_EQ(file["path"], (dir / "b.txt").string());
    EXPECT_EQ(file["kind"], "file");
    EXPECT_EQ(file["size"], 2);
    EXPECT_TRUE(file["modified"].is_number_integer());
    EXPECT_EQ(file["permissions"], nullptr);
    // The keys are compared as a sequence, so a field that is added, dropped or moved fails here.
    EXPECT_EQ(std::vector<std::string>({ "name", "path", "kind", "size", "modified", "permissions" }),
        [&] { std::vector<std::string> keys; for (auto const& [key, value] : file.items()) keys.push_back(key); return keys; }());

    // A link is reported as such, never followed: no size of its own target.
    auto link = entry_named(entries, "link-to-dir");
    EXPECT_EQ(link["kind"], "symlink");
    EXPECT_EQ(link["size"], nullptr);
    // A directory has no size either: the answer is null, not the size the file system keeps for
    // the directory itself.
    EXPECT_EQ(entry_named(entries, "A")["size"], nullptr);
}

TEST(LocalList, PathsJoinWithOneSeparatorAndOddNamesSurvive)
{
    TestApp t;
    auto dir = t.temp() / "odd";
    fs::create_directory(dir);
    // Linux file names are plain bytes, so a file can carry 0xFF, which is never valid UTF-8. The
    // listing must still be valid text, so the byte comes back as U+FFFD (EF BF BD), while the
    // valid "é" in the next name passes unchanged.
    test::write_file(dir / "bad-\xff-name", "");
    test::write_file(dir / "caf\xc3\xa9", "");
    auto entries = t.ok("local_list", { { "path", dir.string() + "/" } });
    EXPECT_EQ(names_of(entries), (std::vector<std::string> { "bad-\xef\xbf\xbd-name", "caf\xc3\xa9" }));
    // The request ended in a slash, yet the path must hold one separator, not two. Index 1 is the
    // second name because "b" sorts before "c".
    EXPECT_EQ(entries[1]["path"], dir.string() + "/caf\xc3\xa9");
}

TEST(LocalList, DatesBefore1970AreNull)
{
    TestApp t;
    auto file = t.temp() / "old";
    test::write_file(file, "");
    // Access and modification time both become one day before the epoch: -86400 seconds is
    // 1969-12-31 00:00 UTC.
    struct timespec times[2] = { { -86400, 0 }, { -86400, 0 } };
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    auto entries = t.ok("local_list", { { "path", t.temp().str() } });
    EXPECT_EQ(entry_named(entries, "old")["modified"], nullptr);
}

TEST(LocalCommands, FailuresCarryTheSystemMessage)
{
    TestApp t;
    auto existing = t.temp() / "exists";
    fs::create_directory(existing);
    struct Case {
        char const* command;
        Json args;
        char const* message;
    };
    // The numbers are Linux errno values: 2 is ENOENT, 17 is EEXIST and 20 is ENOTDIR. The mkdir
    // case under "no/such" shows that missing parents are not created. The last three sources, an
    // empty path, the root and one ending in "..", have no final name that the entry could take in
    // the destination.
    Case const cases[] = {
        { "local_list", { { "path", (t.temp() / "missing").string() } }, "No such file or directory (os error 2)" },
        { "local_list", { { "path", (t.temp() / "tamsel.db").string() } }, "Not a directory (os error 20)" },
        { "local_mkdir", { { "path", existing.string() } }, "File exists (os error 17)" },
        { "local_mkdir", { { "path", (t.temp() / "no" / "such" / "x").string() } }, "No such file or directory (os error 2)" },
        { "local_rename", { { "from", (t.temp() / "missing").string() }, { "to", (t.temp() / "x").string() } },
            "No such file or directory (os error 2)" },
        { "local_delete", { { "path", (t.temp() / "missing").string() } }, "No such file or directory (os error 2)" },
        { "local_move_into", { { "srcPath", "" }, { "destDir", existing.string() } }, "invalid source path" },
        { "local_move_into", { { "srcPath", "/" }, { "destDir", existing.string() } }, "invalid source path" },
        { "local_move_into", { { "srcPath", existing.string() + "/.." }, { "destDir", existing.string() } }, "invalid source path" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(t.error(c.command, c.args), Json({ { "internal", c.message } })) << c.command << " " << c.args.dump();
    // This folder was the target of the failing mkdir and the destination of the refused moves,
    // and it must outlive them all.
    EXPECT_TRUE(fs::is_directory(existing));
}

TEST(LocalCommands, MkdirRenameAndMoveInto)
{
    TestApp t;
    auto made = t.temp() / "made";
    EXPECT_EQ(t.ok("local_mkdir", { { "path", made.string() } }), nullptr);
    EXPECT_TRUE(fs::is_directory(made));

    auto dest = t.temp() / "dest";
    fs::create_directory(dest);
    test::write_file(t.temp() / "a.txt", "new");
    test::write_file(dest / "a.txt", "old");
    // An existing entry of the name is replaced only when the request says so.
    Json move = { { "srcPath", (t.temp() / "a.txt").string() }, { "destDir", dest.string() } };
    auto refused = t.error("local_move_into", move);
    EXPECT_TRUE(refused.contains("alreadyExists")) << refused.dump();
    // A refusal must touch neither side: the target keeps its old content and the source stays
    // where it was.
    EXPECT_EQ(test::read_file(dest / "a.txt"), "old");
    EXPECT_TRUE(fs::exists(t.temp() / "a.txt"));
    move["overwrite"] = true;
    EXPECT_EQ(t.ok("local_move_into", move), nullptr);
    EXPECT_EQ(test::read_file(dest / "a.txt"), "new");
    EXPECT_FALSE(fs::exists(t.temp() / "a.txt"));

    // A trailing separator still names the folder itself.
    EXPECT_EQ(t.ok("local_move_into", { { "srcPath", made.string() + "/" }, { "destDir", dest.string() } }), nullptr);
    // In std::filesystem a path ending in a slash has an empty filename, so arriving as "made"
    // shows that the name came from the component before the slash.
    EXPECT_TRUE(fs::is_directory(dest / "made"));

    EXPECT_EQ(t.ok("local_rename", { { "from", (dest / "a.txt").string() }, { "to", (dest / "b.txt").string() } }), nullptr);
    EXPECT_EQ(test::read_file(dest / "b.txt"), "new");
    test::write_file(dest / "c.txt", "other");
    // Unlike a move, a rename takes the full target path, so the clash is with the file named in
    // "to".
    Json rename = { { "from", (dest / "b.txt").string() }, { "to", (dest / "c.txt").string() } };
    EXPECT_TRUE(t.error("local_rename", rename).contains("alreadyExists"));
    EXPECT_EQ(test::read_file(dest / "c.txt"), "other");
    // A folder in the way counts as much as a file.
    EXPECT_TRUE(t.error("local_rename", { { "from", (dest / "b.txt").string() }, { "to", (dest / "made").string() } })
                    .contains("alreadyExists"));
    rename["overwrite"] = true;
    EXPECT_EQ(t.ok("local_rename", rename), nullptr);
    EXPECT_EQ(test::read_file(dest / "c.txt"), "new");
    EXPECT_FALSE(fs::exists(dest / "b.txt"));
}

TEST(LocalCommands, MovingToAnotherFileSystemFails)
{
    TestApp t;
    struct stat tmp_info {}, shm_info {};
    // The test needs two file systems, which the differing device numbers prove. Where the temp
    // directory shares a device with /dev/shm, or either cannot be read, it is skipped.
    if (stat(t.temp().path().c_str(), &tmp_info) != 0 || stat("/dev/shm", &shm_info) != 0 || tmp_info.st_dev == shm_info.st_dev)
        GTEST_SKIP() << "no second file system to move to";
    // The process id keeps test processes that run at the same time out of each other's folder.
    auto target = fs::path("/dev/shm") / ("tamsel-test-" + std::to_string(getpid()));
    fs::create_directory(target);
    test::write_file(t.temp() / "f", "x");
    auto answer = t.error("local_move_into", { { "srcPath", (t.temp() / "f").string() }, { "destDir", target.string() } });
    // The folder lies outside the temp directory, so the test removes it itself.
    fs::remove_all(target);
    EXPECT_EQ(answer, Json({ { "internal", "Invalid cross-device link (os error 18)" } }));
    // The move does not fall back to copying and deleting, so the source is still in place after
    // the failure.
    EXPECT_TRUE(fs::exists(t.temp() / "f"));
}

TEST(LocalDelete, RemovesTreesWithReadOnlyFilesAndLinksAsLinks)
{
    TestApp t;
    // This folder lies outside the tree to be deleted and is reached only through links. A delete
    // that followed one of them would destroy the "precious" file.
    auto keep = t.temp() / "keep";
    fs::create_directories(keep / "inner");
    test::write_file(keep / "inner" / "precious", "data");

    auto tree = t.temp() / "tree";
    fs::create_directories(tree / "sub" / "deeper");
    // On Linux, removing a file needs write permission on its folder, not on the file, so the
    // read-only mode set next must not stop the delete.
    test::write_file(tree / "sub" / "deeper" / "readonly", "r");
    ::chmod((tree / "sub" / "deeper" / "readonly").c_str(), 0400);
    fs::create_directory_symlink(keep, tree / "sub" / "link-to-keep");
    fs::create_symlink(keep / "inner" / "precious", tree / "file-link");
    EXPECT_EQ(t.ok("local_delete", { { "path", tree.string() } }), nullptr);
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    EXPECT_EQ(test::read_file(keep / "inner" / "precious"), "data");

    // A link to a folder given directly: the link goes, the folder stays.
    fs::create_directory_symlink(keep, t.temp() / "direct-link");
    EXPECT_EQ(t.ok("local_delete", { { "path", (t.temp() / "direct-link").string() } }), nullptr);
    // symlink_status looks at the link itself. A plain exists would follow it and answer for the
    // folder behind it.
    EXPECT_FALSE(fs::exists(fs::symlink_status(t.temp() / "direct-link")));
    EXPECT_TRUE(fs::exists(keep / "inner" / "precious"));

    auto lone = t.temp() / "lone-readonly";
    test::write_file(lone, "x");
    ::chmod(lone.c_str(), 0400);
    EXPECT_EQ(t.ok("local_delete", { { "path", lone.string() } }), nullptr);
    EXPECT_FALSE(fs::exists(lone));
}

TEST(PlatformCommands, FactsAboutTheMachine)
{
    TestApp t;
    auto info = t.ok("platform_info");
    EXPECT_EQ(info["os"], "linux");
    // Only the presence of these two is checked, as their values depend on the machine that runs
    // the test.
    EXPECT_TRUE(info.contains("desktop") && info.contains("session"));
    EXPECT_EQ(info["secretStore"], "memory");
    std::vector<std::string> keys;
    for (auto const& [key, value] : info.items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string> { "os", "desktop", "session", "secretStore" }));

    EXPECT_TRUE(t.ok("local_home_dir").is_string());
    EXPECT_TRUE(t.ok("app_data_dir").get<std::string>().ends_with("/tamsel"));
    // Opening starts the desktop's opener and does not wait for it, even for a missing path.
    auto opened = t.call("local_open", { { "path", (t.temp() / "missing file").string() } });
    // Either outcome passes, since whether an opener can be started depends on the machine. A
    // failed start must still carry the system's message.
    if (opened)
        EXPECT_EQ(opened->value(), nullptr);
    else
        EXPECT_EQ(error_value(opened.error()), Json({ { "internal", "No such file or directory (os error 2)" } }));
}

}

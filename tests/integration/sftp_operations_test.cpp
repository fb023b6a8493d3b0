/*
 * Runs the file operations and transfers of an SFTP session against a real server and checks the
 * effect on the server's files, which the tests read directly since both ends are on one machine.
 * ProgressLog is the way into a running transfer: it records each reported total and can answer
 * one report with a cancel or a pause. Tests that depend on the number of channels start their own
 * server through SftpUploadChannels, the others use the fixture's session. Failures are compared
 * by their full text, and several tests go on using the session afterwards to show that it
 * survived.
 */
#include "platform/local_file_writer.hpp"
#include "support/log_capture.hpp"
#include "support/sftp_session_test.hpp"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

namespace tamsel {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::same_content;
using test::write_random_file;
using test::write_file;

// The most that one progress report may add to the previous one: 64 KiB.
constexpr std::uint64_t k_chunk = 65536;

// Records the totals a transfer reports and answers `stop_with` at call number `stop_at`.
struct ProgressLog {
    std::vector<std::uint64_t> totals;
    // Counted from one, since the total is stored before the comparison. Zero therefore never
    // matches and the transfer runs through.
    std::size_t stop_at { 0 };
    ProgressControl stop_with { ProgressControl::Continue };

    // The callback holds a pointer to this log, so the log has to stay in place until the transfer
    // has returned.
    ProgressCallback callback()
    {
        return [this](std::uint64_t total) {
            totals.push_back(total);
            // With stop_at 3 the first two reports answer Continue and the third answers
            // stop_with.
            return totals.size() == stop_at ? stop_with : ProgressControl::Continue;
        };
    }

    // Every report moved forward by at most one chunk.
    void expect_steps() const
    {
        // Starting from zero makes a first report of 0 bytes fail, just like a repeated total. The
        // totals 65536 and 100000 pass: the steps are 65536 and 34464.
        std::uint64_t previous = 0;
        for (auto total : totals) {
            EXPECT_GT(total, previous);
            EXPECT_LE(total - previous, k_chunk);
            previous = total;
        }
    }

    // ... and the last one is the whole size.
    void expect_steps_up_to(std::uint64_t size) const
    {
        // Needs to be fatal, because back() on an empty vector is undefined.
        ASSERT_FALSE(totals.empty());
        expect_steps();
        EXPECT_EQ(totals.back(), size);
    }
};

// root() is the server's folder as the test process sees it; remote() gives the same place as the
// path string that the session takes.
class SftpOperations : public test::SftpSessionTest {
protected:
    fs::path root() { return server().root(); }
    std::string remote(std::string const& name) { return (root() / name).string(); }
};

// The result points into the given vector, so it is valid only while that vector lives unchanged.
// Null means that no entry has the name.
FileEntry const* find_entry(std::vector<FileEntry> const& entries, std::string const& name)
{
    auto it = std::find_if(entries.begin(), entries.end(), [&](FileEntry const& e) { return e.name == name; });
    return it == entries.end() ? nullptr : &*it;
}

TEST_F(SftpOperations, ListingShowsEntriesWithKindsSizesAndJoinedPaths)
{
    write_file(root() / "notes.txt", "hello");
    fs::create_directory(root() / "docs");
    write_file(root() / "docs" / "inside.txt", "x");
    fs::create_directory_symlink(root() / "docs", root() / "link-to-docs");
    // The byte 0xFF can occur in a Linux file name but never in valid UTF-8. The listing is
    // expected to show U+FFFD in its place, the bytes EF BF BD.
    write_file(root() / "bad-\xff-name", "");
    // A fixed whole second for access and modification time lets the listing be compared with an
    // exact number.
    timespec const times[2] = { { 1'700'000'000, 0 }, { 1'700'000'000, 0 } };
    ASSERT_EQ(::utimensat(AT_FDCWD, (root() / "notes.txt").c_str(), times, 0), 0);

    for (std::string const& listed : { root().string(), root().string() + "/" }) {
        SCOPED_TRACE(listed);
        auto entries = session().list_dir(listed);
        ASSERT_TRUE(entries) << entries.error();
        // The four are notes.txt, docs, the link and the badly named file. A fifth would be ".",
        // ".." or inside.txt, which lies one level down.
        ASSERT_EQ(entries->size(), 4u);
        EXPECT_EQ(find_entry(*entries, "."), nullptr);
        EXPECT_EQ(find_entry(*entries, ".."), nullptr);

        auto const* notes = find_entry(*entries, "notes.txt");
        ASSERT_NE(notes, nullptr);
        EXPECT_EQ(notes->path, root().string() + "/notes.txt");
        EXPECT_EQ(notes->kind, EntryKind::File);
        EXPECT_EQ(notes->size, 5u);
        EXPECT_EQ(notes->modified, 1'700'000'000);

        auto const* docs = find_entry(*entries, "docs");
        ASSERT_NE(docs, nullptr);
        EXPECT_EQ(docs->kind, EntryKind::Dir);
        EXPECT_EQ(docs->path, root().string() + "/docs");

        // Links are reported, not followed.
        auto const* link = find_entry(*entries, "link-to-docs");
        ASSERT_NE(link, nullptr);
        EXPECT_EQ(link->kind, EntryKind::Symlink);

        auto const* bad = find_entry(*entries, "bad-\xEF\xBF\xBD-name");
        ASSERT_NE(bad, nullptr);
        // The path carries the replacement character too, not the byte that is on the disk.
        EXPECT_EQ(bad->path, root().string() + "/bad-\xEF\xBF\xBD-name");
    }

    auto top = session().list_dir("/");
    ASSERT_TRUE(top) << top.error();
    auto const* tmp = find_entry(*top, "tmp");
    ASSERT_NE(tmp, nullptr);
    // The root already ends in a slash, so joining blindly would give "//tmp".
    EXPECT_EQ(tmp->path, "/tmp");
    EXPECT_EQ(tmp->kind, EntryKind::Dir);
}

TEST_F(SftpOperations, ListingSomethingThatIsNoFolderFails)
{
    write_file(root() / "plain.txt", "x");
    // OpenSSH answers "no such file" for a path that is not a folder too.
    for (auto const& path : { remote("plain.txt"), remote("missing") }) {
        auto entries = session().list_dir(path);
        ASSERT_FALSE(entries) << path;
        EXPECT_EQ(entries.error(), "readdir failed: no such file or folder");
    }
}

// Here the link counts as a Dir because stat looks at its target, whereas the listing reports the
// same kind of link as a Symlink.
TEST_F(SftpOperations, StatFollowsLinksAndNamesTheLastComponent)
{
    write_file(root() / "notes.txt", "hello");
    fs::create_directory(root() / "docs");
    fs::create_directory_symlink(root() / "docs", root() / "link-to-docs");
    struct Case {
        std::string path;
        std::string name;
        EntryKind kind;
    };
    // The name is what follows the last slash of the path asked for, even for a link. For "/"
    // nothing follows, so it is empty.
    Case const cases[] = {
        { remote("notes.txt"), "notes.txt", EntryKind::File },
        { remote("docs"), "docs", EntryKind::Dir },
        { remote("link-to-docs"), "link-to-docs", EntryKind::Dir },
        { "/", "", EntryKind::Dir },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        auto entry = session().stat(c.path);
        ASSERT_TRUE(entry) << entry.error();
        EXPECT_EQ(entry->name, c.name);
        EXPECT_EQ(entry->path, c.path);
        EXPECT_EQ(entry->kind, c.kind);
        EXPECT_TRUE(entry->modified.has_value());
    }
    // Only the file's size is checked, as the size of a folder depends on the file system.
    EXPECT_EQ(session().stat(remote("notes.txt"))->size, 5u);

    auto missing = session().stat(remote("missing"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "stat failed: no such file or folder");
}

TEST_F(SftpOperations, HomeIsTheFolderTheLoginStartsIn)
{
    passwd const* account = ::getpwnam(server().user().c_str());
    ASSERT_NE(account, nullptr);
    auto home = session().home_dir();
    ASSERT_TRUE(home) << home.error();
    // The account record may name the home through a symbolic link, while the session is expected
    // to give the resolved path.
    EXPECT_EQ(*home, fs::canonical(account->pw_dir).string());
}

TEST_F(SftpOperations, MakeDirCreatesOneLevel)
{
    ASSERT_TRUE(session().make_dir(remote("new")));
    EXPECT_TRUE(fs::is_directory(root() / "new"));
    // The mask keeps the special bits as well as the permission bits, so a set-group-ID or sticky
    // bit would also fail the comparison with 0755.
    EXPECT_EQ(fs::status(root() / "new").permissions() & fs::perms::all, fs::perms(0755));

    for (auto const& [path, message] :
        { std::pair { remote("new"), "mkdir failed: a file or folder of that name already exists" },
            std::pair { remote("no/parents"), "mkdir failed: no such file or folder" } }) {
        auto made = session().make_dir(path);
        ASSERT_FALSE(made) << path;
        EXPECT_EQ(made.error(), message);
    }
    // The failed "no/parents" must not have created its first level on the way.
    EXPECT_FALSE(fs::exists(root() / "no"));
}

TEST_F(SftpOperations, RenameMovesEntries)
{
    write_file(root() / "a.txt", "content");
    // Made through the session so that the folder belongs to the login account, which needs to
    // write in it for the next rename.
    ASSERT_TRUE(session().make_dir(remote("folder")));
    ASSERT_TRUE(session().rename(remote("a.txt"), remote("folder/b.txt")));
    EXPECT_FALSE(fs::exists(root() / "a.txt"));
    EXPECT_EQ(read_file(root() / "folder" / "b.txt"), "content");

    // Renaming a folder has to carry its content along, which the file moved in above makes
    // visible.
    ASSERT_TRUE(session().rename(remote("folder"), remote("renamed")));
    EXPECT_TRUE(fs::exists(root() / "renamed" / "b.txt"));

    auto missing = session().rename(remote("missing"), remote("other"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "rename failed: no such file or folder");
}

TEST_F(SftpOperations, DeleteRemovesFilesAndEmptyFoldersOnly)
{
    write_file(root() / "file.txt", "x");
    fs::create_directory(root() / "empty");
    fs::create_directory(root() / "full");
    write_file(root() / "full" / "keep.txt", "keep");
    fs::create_directory_symlink(root() / "full", root() / "link-to-full");
    // The login account must own both folders. Otherwise "full" could be refused for lack of
    // permission, and the case would say nothing about its content.
    server().give_to_user(root() / "empty");
    server().give_to_user(root() / "full");

    struct Case {
        std::string name;
        bool removed;
        char const* message = nullptr;
    };
    // The link points to the folder that cannot be deleted, so its removal shows that the link
    // itself went. The check of keep.txt at the end shows that the target was left alone.
    Case const cases[] = {
        { "file.txt", true },
        { "empty", true },
        { "link-to-full", true },
        { "full", false, "delete failed" },
        { "missing", false, "delete failed: no such file or folder" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto deleted = session().remove_entry(remote(c.name));
        EXPECT_EQ(deleted.has_value(), c.removed);
        std::error_code error;
        if (c.removed) {
            // symlink_status looks at the entry itself, so a link left behind would count as still
            // there. With the error code, a missing path does not throw.
            EXPECT_FALSE(fs::exists(fs::symlink_status(root() / c.name, error)));
        } else {
            EXPECT_EQ(deleted.error(), c.message);
        }
    }
    EXPECT_EQ(read_file(root() / "full" / "keep.txt"), "keep");
}

TEST_F(SftpOperations, LargeFilesRoundTripByteForByte)
{
    // 100 MiB, or 104857600 bytes, which takes at least 1600 reports of one chunk each.
    constexpr std::uint64_t size = 100ull << 20;
    write_random_file(local("source.bin"), size, 42);

    ProgressLog upload_progress;
    // The upload is compared with the source before the download starts, so a mismatch can be put
    // down to one direction.
    auto uploaded = session().upload(local("source.bin").string(), remote("copy.bin"), upload_progress.callback());
    ASSERT_TRUE(uploaded) << uploaded.error();
    upload_progress.expect_steps_up_to(size);
    EXPECT_TRUE(same_content(local("source.bin"), root() / "copy.bin"));

    ProgressLog download_progress;
    auto downloaded = session().download(remote("copy.bin"), local("back.bin").string(), download_progress.callback());
    ASSERT_TRUE(downloaded) << downloaded.error();
    download_progress.expect_steps_up_to(size);
    EXPECT_TRUE(same_content(local("source.bin"), local("back.bin")));
}

TEST_F(SftpOperations, TransfersReplaceWholeFilesAndEmptyOnesNeverReport)
{
    // The old content is much longer than the five new bytes. Writing over it without cutting the
    // file would leave a tail of x behind.
    write_file(root() / "long.txt", std::string(300'000, 'x'));
    // Without this the login account might not be allowed to overwrite a file that the test
    // process created.
    server().give_to_user(root() / "long.txt");
    write_file(local("short.txt"), "short");
    ASSERT_TRUE(session().upload(local("short.txt").string(), remote("long.txt")));
    EXPECT_EQ(read_file(root() / "long.txt"), "short");

    write_file(local("long-local.txt"), std::string(300'000, 'y'));
    ASSERT_TRUE(session().download(remote("long.txt"), local("long-local.txt").string()));
    EXPECT_EQ(read_file(local("long-local.txt")), "short");

    write_file(local("empty"), "");
    // An empty file has no bytes to report, and a total of 0 would break the rule that each report
    // moves forward. Both logs must stay empty while the files still appear.
    ProgressLog up, down;
    ASSERT_TRUE(session().upload(local("empty").string(), remote("empty"), up.callback()));
    EXPECT_TRUE(fs::exists(root() / "empty"));
    EXPECT_EQ(fs::file_size(root() / "empty"), 0u);
    ASSERT_TRUE(session().download(remote("empty"), local("empty-back").string(), down.callback()));
    EXPECT_EQ(fs::file_size(local("empty-back")), 0u);
    EXPECT_TRUE(up.totals.empty());
    EXPECT_TRUE(down.totals.empty());
}

// A paused download keeps what it wrote beside the target, for a later attempt to go on from;
// a cancelled one removes it.
TEST_F(SftpOperations, AStoppedDownloadKeepsWhatItWroteOnlyWhenPaused)
{
    // 1 MiB is 16 full chunks. Three reports cover at most 192 KiB, so the stop comes well before
    // the end.
    write_random_file(root() / "big.bin", 1 << 20, 7);
    struct Case {
        ProgressControl answer;
        char const* message;
    };
    // Cancel comes before Pause because both use the same target. The cancelled run must leave no
    // partial file behind, so the paused one starts from the first byte.
    for (auto const& c : { Case { ProgressControl::Cancel, "cancelled" }, Case { ProgressControl::Pause, "paused" } }) {
        SCOPED_TRACE(c.message);
        ProgressLog progress { .stop_at = 3, .stop_with = c.answer };
        auto downloaded = session().download(remote("big.bin"), local("part.bin").string(), progress.callback());
        ASSERT_FALSE(downloaded);
        EXPECT_EQ(downloaded.error(), c.message);
        // A chunk is whatever one read brought, so only full chunks would make 64, 128 and 192 KiB.
        ASSERT_EQ(progress.totals.size(), 3u);
        progress.expect_steps();
        // In both cases the target's own name stays free: an unfinished download is found only
        // under partial_path.
        EXPECT_FALSE(fs::exists(local("part.bin")));
        auto partial = partial_path(local("part.bin").string());
        if (c.answer == ProgressControl::Cancel) {
            EXPECT_FALSE(fs::exists(partial));
            continue;
        }
        // The last reported total has to match the bytes on disk exactly, since a later attempt
        // would go on from the end of that file.
        auto kept = progress.totals.back();
        EXPECT_EQ(fs::file_size(partial), kept);
        auto whole = read_file(root() / "big.bin");
        EXPECT_EQ(read_file(partial), whole.substr(0, kept));
    }
}

TEST_F(SftpOperations, AStoppedUploadEndsAtOnce)
{
    // 12 MiB goes over one channel; 40 MiB over two, the second writing from the middle on. What
    // a lane had handed over when the stop came still lands: at most its read-ahead buffer
    // (4.2 MB), which a slow client may have filled by the third report, so the files are large
    // enough that this stays below half of them.
    for (std::uint64_t size : { 12ull << 20, 40ull << 20 }) {
        write_random_file(local("big.bin"), size, 9);
        auto whole = read_file(local("big.bin"));
        for (auto answer : { ProgressControl::Cancel, ProgressControl::Pause }) {
            SCOPED_TRACE(testing::Message() << size << " bytes, " << (answer == ProgressControl::Cancel ? "cancel" : "pause"));
            // By the third report both channels have writes in flight.
            ProgressLog progress { .stop_at = 3, .stop_with = answer };
            // Each round has to start without a remote file, since the paused round leaves one
            // behind and the cancel check is about a file that is new.
            fs::remove(root() / "big.bin");
            auto uploaded = session().upload(local("big.bin").string(), remote("big.bin"), progress.callback());
            ASSERT_FALSE(uploaded);
            EXPECT_EQ(uploaded.error(), answer == ProgressControl::Cancel ? "cancelled" : "paused");
            // Exactly three: after the answer that stops the upload, neither channel may report
            // again.
            ASSERT_EQ(progress.totals.size(), 3u);
            progress.expect_steps();
            // A cancelled new file goes. What reached the server of a paused one stays there, and
            // it is a prefix of the file: no gap, nothing of a later part.
            if (answer == ProgressControl::Cancel) {
                EXPECT_FALSE(fs::exists(root() / "big.bin"));
                continue;
            }
            auto sent = read_file(root() / "big.bin");
            // For the larger size the second channel starts at the middle, 20 MiB in. A file that
            // reached half its size could hold bytes of that later part, with a gap before them.
            EXPECT_LT(sent.size(), size / 2);
            // Compared inside EXPECT_TRUE so that a failure prints the length and not megabytes of
            // random bytes.
            EXPECT_TRUE(sent == whole.substr(0, sent.size())) << sent.size() << " bytes on the server";
        }
    }
}

// A session on a server of its own that allows `max_sessions` channels per connection, and a
// local file large enough for an upload over two channels.
class SftpUploadChannels : public ::testing::Test {
protected:
    static constexpr std::uint64_t k_size = 24ull << 20;

    // An assertion that fails here leaves only this function. Callers therefore have to check
    // HasFatalFailure() before they touch server() or session(), which may still be empty.
    void open_server(int max_sessions)
    {
        m_server.emplace(max_sessions);
        auto opened = test::open_sftp(*m_server);
        ASSERT_TRUE(opened) << opened.error();
        m_session = *opened;
        write_random_file(source(), k_size, 11);
    }

    test::SshServer& server() { return *m_server; }
    SftpSession& session() { return *m_session; }
    fs::path source() { return m_local.path() / "big.bin"; }

private:
    test::ClientHome m_home;
    test::TempDir m_local;
    std::optional<test::SshServer> m_server;
    // Declared last and so released first, while its server, the local folder and the home still
    // exist.
    std::shared_ptr<SftpSession> m_session;
};

// A server that lets a connection open one channel at a time gets a large upload over that one.
TEST_F(SftpUploadChannels, AServerWithOneChannelGetsALargeUploadWhole)
{
    open_server(1);
    ASSERT_FALSE(HasFatalFailure());
    ProgressLog progress;
    auto target = server().root() / "big.bin";
    auto uploaded = session().upload(source().string(), target.string(), progress.callback());
    ASSERT_TRUE(uploaded) << uploaded.error();
    // The totals have to add up to the whole size even though the second channel was refused.
    progress.expect_steps_up_to(k_size);
    EXPECT_TRUE(same_content(source(), target));
    // The refused channel left the session fit for the next operation.
    auto stat = session().stat(target.string());
    ASSERT_TRUE(stat) << stat.error();
    EXPECT_EQ(stat->size, k_size);
}

// Large uploads at once still leave the connection a channel for a listing: only two uploads of a
// connection use a second channel at a time (3 uploads, 5 channels, the server allows 6). Each
// upload holds its channels, blocked in its first report, until the listing has answered.
TEST_F(SftpUploadChannels, LargeUploadsAtOnceLeaveAChannelForAListing)
{
    open_server(6);
    ASSERT_FALSE(HasFatalFailure());

    // Guards reported and listed, which the upload threads share with the test's thread.
    std::mutex mutex;
    std::condition_variable changed;
    int reported = 0;
    bool listed = false;
    constexpr int uploads = 3;
    // Sized before the threads start, so each writes to its own element without a lock and the
    // vector never moves. The elements are read only after the joins.
    std::vector<SessionResult<void>> results(uploads);
    std::vector<std::thread> threads;
    for (int i = 0; i < uploads; ++i) {
        // The index is captured by value because the loop goes on changing it. What is captured by
        // reference outlives the threads, since they are joined before the test ends.
        threads.emplace_back([&, i] {
            bool first = true;
            auto target = server().root() / ("copy" + std::to_string(i));
            results[i] = session().upload(source().string(), target.string(), [&](std::uint64_t) {
                // True for an upload's first report only. Later ones pass straight through, so
                // each upload is counted once and blocks once.
                if (std::exchange(first, false)) {
                    std::unique_lock lock(mutex);
                    ++reported;
                    changed.notify_all();
                    // Waiting gives up the mutex, so the other uploads can count themselves. The
                    // condition is tested before sleeping, so an upload that reports late does not
                    // block once the listing is done.
                    changed.wait(lock, [&] { return listed; });
                }
                return ProgressControl::Continue;
            });
        });
    }
    // Kept in a variable and checked after the joins. A fatal assertion here would leave with
    // threads still running, and destroying a joinable std::thread ends the process.
    bool all_running = false;
    {
        std::unique_lock lock(mutex);
        all_running = changed.wait_for(lock, std::chrono::seconds(60), [&] { return reported == uploads; });
    }
    // Runs while the uploads sit in their first report and so hold their channels. If the wait
    // above timed out the listing is tried anyway, and the uploads are released in either case.
    auto listing = session().list_dir(server().root().string());
    {
        std::lock_guard lock(mutex);
        // Set under the mutex so that no upload can test the flag, find it false and then miss the
        // notification before it sleeps.
        listed = true;
    }
    changed.notify_all();
    for (auto& thread : threads)
        thread.join();

    EXPECT_TRUE(all_running);
    EXPECT_TRUE(listing) << listing.error() << server().log();
    for (int i = 0; i < uploads; ++i) {
        EXPECT_TRUE(results[i]) << results[i].error();
        EXPECT_TRUE(same_content(source(), server().root() / ("copy" + std::to_string(i)))) << i;
    }
}

TEST_F(SftpOperations, FailedTransfersLeaveTheOtherSideAlone)
{
    // Where a row can, it aims at a file that already exists with known content, so a transfer
    // that opened or cut its target before failing would be noticed.
    write_file(root() / "existing.txt", "remote content");
    fs::create_directory(root() / "folder");
    write_file(local("existing.txt"), "local content");
    fs::create_directory(local("folder"));

    struct Case {
        char const* name;
        bool upload;
        std::string from;
        std::string to;
        char const* message;
    };
    // The failing side varies: the source is missing or a folder, or the target's folder is
    // missing. In the first two the target must not be touched at all.
    Case const cases[] = {
        { "missing local file", true, local("missing").string(), remote("existing.txt"), "open local file failed" },
        { "local folder", true, local("folder").string(), remote("existing.txt"), "open local file failed" },
        { "remote folder missing", true, local("existing.txt").string(), remote("no/such.txt"),
            "create remote file failed: no such file or folder" },
        { "missing remote file", false, remote("missing"), local("existing.txt").string(),
            "open remote file failed: no such file or folder" },
        { "remote folder", false, remote("folder"), local("existing.txt").string(), "open remote file failed" },
        { "local folder missing", false, remote("existing.txt"), local("no/such.txt").string(),
            "create local file failed: No such file or directory (os error 2)" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto moved = c.upload ? session().upload(c.from, c.to) : session().download(c.from, c.to);
        ASSERT_FALSE(moved);
        EXPECT_EQ(moved.error(), c.message);
        // Both files are checked after each case, whichever direction it ran, so damage is
        // reported under the row that caused it.
        EXPECT_EQ(read_file(root() / "existing.txt"), "remote content");
        EXPECT_EQ(read_file(local("existing.txt")), "local content");
        // A failure leaves the session usable.
        EXPECT_TRUE(session().list_dir(root().string()));
    }
}

using test::LogCapture;

// A failed step answers its fixed text with the server's reason where its status names one, and
// the log says what the server or the OS answered.
TEST_F(SftpOperations, EveryFailureAnswersItsTextAndLogsTheCause)
{
    fs::create_directory(root() / "folder");
    test::write_file(root() / "folder" / "inside.txt", "x");
    // The account has to own the folder, so that deleting it fails because of inside.txt and not
    // for lack of permission.
    server().give_to_user(root() / "folder");
    // Owned by root: the login account may read it but not write into it.
    fs::create_directory(root() / "locked");
    fs::permissions(root() / "locked", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec
            | fs::perms::others_read | fs::perms::others_exec);
    test::write_file(local("upload.txt"), "data");

    struct Case {
        char const* name;
        std::function<SessionResult<void>()> run;
        char const* message;
        char const* cause;
        char const* reason; // what the answer adds to the message, if anything
    };
    // Lets stat and list_dir share a table with operations that return nothing: the value is
    // dropped and the error passed on.
    auto discard = [](auto result) { return result ? SessionResult<void> {} : std::unexpected(result.error()); };
    // The status LIBSSH2_FX_FAILURE names no cause by itself. For mkdir the answer still says that
    // the name is taken, while for delete it stays at the bare message, hence the null reason. In
    // the rows that fail locally, cause and reason are the same text from the OS. Writing to
    // /dev/full always fails with "No space left on device", which stands in for a full disk.
    Case const cases[] = {
        { "mkdir of an existing folder", [&] { return session().make_dir(remote("folder")); }, "mkdir failed",
            "LIBSSH2_FX_FAILURE", "a file or folder of that name already exists" },
        { "mkdir below a missing folder", [&] { return session().make_dir(remote("missing/new")); }, "mkdir failed",
            "LIBSSH2_FX_NO_SUCH_FILE", "no such file or folder" },
        { "mkdir in a folder of another user", [&] { return session().make_dir(remote("locked/new")); }, "mkdir failed",
            "LIBSSH2_FX_PERMISSION_DENIED", "permission denied" },
        { "stat of a missing path", [&] { return discard(session().stat(remote("missing"))); }, "stat failed",
            "LIBSSH2_FX_NO_SUCH_FILE", "no such file or folder" },
        { "listing of a missing folder", [&] { return discard(session().list_dir(remote("missing"))); },
            "readdir failed", "LIBSSH2_FX_NO_SUCH_FILE", "no such file or folder" },
        { "rename of a missing path", [&] { return session().rename(remote("missing"), remote("other")); },
            "rename failed", "LIBSSH2_FX_NO_SUCH_FILE", "no such file or folder" },
        { "delete of a folder with a file", [&] { return session().remove_entry(remote("folder")); }, "delete failed",
            "LIBSSH2_FX_FAILURE", nullptr },
        { "download of a missing file",
            [&] { return session().download(remote("missing"), local("down.txt").string()); }, "open remote file failed",
            "LIBSSH2_FX_NO_SUCH_FILE", "no such file or folder" },
        { "upload into a folder of another user",
            [&] { return session().upload(local("upload.txt").string(), remote("locked/up.txt")); },
            "create remote file failed", "LIBSSH2_FX_PERMISSION_DENIED", "permission denied" },
        { "download into a missing local folder",
            [&] { return session().download(remote("folder/inside.txt"), local("missing/down.txt").string()); },
            "create local file failed", "No such file or directory (os error 2)", "No such file or directory (os error 2)" },
        { "download onto a full disk", [&] { return session().download(remote("folder/inside.txt"), "/dev/full"); },
            "write local file failed", "No space left on device (os error 28)", "No space left on device (os error 28)" },
    };
    for (auto const& c : cases) {
        // One capture per case, so that a line logged by an earlier row cannot satisfy the search
        // of a later one.
        LogCapture log;
        auto result = c.run();
        // Fatal because error() may only be read from a result that failed.
        ASSERT_FALSE(result) << c.name;
        // For mkdir in "locked" the answer is "mkdir failed: permission denied", while the log
        // line has to contain "mkdir failed: LIBSSH2_FX_PERMISSION_DENIED".
        EXPECT_EQ(result.error(), c.reason ? std::string(c.message) + ": " + c.reason : c.message) << c.name;
        EXPECT_NE(log.text().find(std::string(c.message) + ": " + c.cause), std::string::npos)
            << c.name << ": " << log.text();
    }
}

}
}

// SFTP transfers never destroy a good copy, keep modification times, and go on from the bytes an
// earlier attempt left.
#include "platform/local_file_writer.hpp"
#include "support/sftp_session_test.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>

namespace tamsel {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::same_content;
using test::write_file;
using test::write_random_file;

constexpr std::int64_t k_old_time = 1'000'000'000; // 2001-09-09

std::int64_t modified_of(fs::path const& path)
{
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mtime;
}

// The first total a transfer reports, and a stop answered once the total reaches `stop_from`.
struct Watch {
    std::uint64_t stop_from { UINT64_MAX };
    ProgressControl stop_with { ProgressControl::Pause };
    std::function<void()> at_stop {};
    std::optional<std::uint64_t> first;
    std::uint64_t last { 0 };

    ProgressCallback callback()
    {
        return [this](std::uint64_t total) {
            if (!first)
                first = total;
            last = total;
            if (total < stop_from)
                return ProgressControl::Continue;
            stop_from = UINT64_MAX;
            if (at_stop)
                at_stop();
            return stop_with;
        };
    }
};

class SftpSafeTransfers : public test::SftpSessionTest {
protected:
    fs::path root() { return server().root(); }
    std::string remote(std::string const& name) { return (root() / name).string(); }
    fs::path remote_partial(std::string const& name) { return partial_path(remote(name)); }
    fs::path local_partial(std::string const& name) { return partial_path(local(name).string()); }
};

// A download that fails half way (the file shrinks, grows, or the connection goes) says why and
// leaves the old local copy byte for byte, with the new bytes beside it under a hidden name.
TEST_F(SftpSafeTransfers, AFailedDownloadLeavesTheOldCopyAndItsPartBeside)
{
    constexpr std::uint64_t size = 64 << 20;
    struct Case {
        char const* name;
        std::function<void(fs::path const&)> meddle;
        char const* error_start;
    };
    Case const cases[] = {
        { "shrinks", [](fs::path const& file) { fs::resize_file(file, 1 << 20); },
            "read remote file failed: the file ended after " },
        { "grows", [](fs::path const& file) { fs::resize_file(file, size + 4096); },
            "read remote file failed: the file changed size during the transfer (67108864 bytes when it began, " },
        { "loses its connection", [](fs::path const&) {}, "read remote file failed: " },
    };
    auto source = root() / "source.bin";
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        write_random_file(source, size, 5);
        server().give_to_user(source);
        write_random_file(local("copy.bin"), 800'000, 6);
        auto old_copy = read_file(local("copy.bin"));
        auto original = read_file(source);
        bool lose = std::string_view(c.name) == "loses its connection";
        Watch watch { .stop_from = 3 * 65536, .stop_with = ProgressControl::Continue, .at_stop = [&] {
            c.meddle(source);
            if (lose)
                session().interrupt();
        } };
        auto downloaded = session().download(source.string(), local("copy.bin").string(), watch.callback());
        ASSERT_FALSE(downloaded);
        EXPECT_TRUE(downloaded.error().starts_with(c.error_start)) << downloaded.error();
        EXPECT_TRUE(read_file(local("copy.bin")) == old_copy);
        ASSERT_TRUE(fs::exists(local_partial("copy.bin")));
        auto part = read_file(local_partial("copy.bin"));
        EXPECT_GT(part.size(), 0u);
        EXPECT_TRUE(part == original.substr(0, part.size()));
    }
}

// Cancel removes what a transfer wrote; pause keeps it, and the next attempt goes on from it,
// reporting totals from there, to a whole copy. Up and down, over one channel and two.
TEST_F(SftpSafeTransfers, PauseKeepsThePartAndResumeMovesOnlyTheRest)
{
    for (std::uint64_t size : { 8ull << 20, 40ull << 20 }) {
        SCOPED_TRACE(size);
        write_random_file(local("up.bin"), size, 7);
        write_random_file(root() / "down.bin", size, 8);
        server().give_to_user(root() / "down.bin");
        fs::remove(root() / "up.bin");
        fs::remove(local("down.bin"));

        Watch cancel_up { .stop_from = size / 2, .stop_with = ProgressControl::Cancel };
        ASSERT_EQ(session().upload(local("up.bin").string(), remote("up.bin"), cancel_up.callback()).error(), "cancelled");
        EXPECT_FALSE(fs::exists(root() / "up.bin"));
        Watch cancel_down { .stop_from = size / 2, .stop_with = ProgressControl::Cancel };
        ASSERT_EQ(session().download(remote("down.bin"), local("down.bin").string(), cancel_down.callback()).error(),
            "cancelled");
        EXPECT_FALSE(fs::exists(local_partial("down.bin")));
        EXPECT_FALSE(fs::exists(local("down.bin")));

        // Up: a new file is written in place, and the next attempt appends to what arrived.
        TransferPlan up;
        Watch pause { .stop_from = size / 2 };
        ASSERT_EQ(session().upload(local("up.bin").string(), remote("up.bin"), pause.callback(), up).error(), "paused");
        EXPECT_EQ(up.way, UploadWay::InPlace);
        auto arrived = fs::file_size(root() / "up.bin");
        EXPECT_GT(arrived, 0u);
        up.resume_from = arrived;
        Watch rest;
        auto uploaded = session().upload(local("up.bin").string(), remote("up.bin"), rest.callback(), up);
        ASSERT_TRUE(uploaded) << uploaded.error();
        ASSERT_TRUE(rest.first);
        EXPECT_GT(*rest.first, arrived);
        EXPECT_LE(*rest.first, arrived + 65536);
        EXPECT_EQ(rest.last, size);
        EXPECT_TRUE(same_content(local("up.bin"), root() / "up.bin"));

        // Down: the part beside the target is where the next attempt goes on.
        TransferPlan down;
        Watch pause_down { .stop_from = size / 2 };
        ASSERT_EQ(session().download(remote("down.bin"), local("down.bin").string(), pause_down.callback(), down).error(),
            "paused");
        ASSERT_TRUE(fs::exists(local_partial("down.bin")));
        auto kept = fs::file_size(local_partial("down.bin"));
        EXPECT_EQ(down.source_size, size);
        down.resume_from = kept;
        Watch rest_down;
        auto downloaded = session().download(remote("down.bin"), local("down.bin").string(), rest_down.callback(), down);
        ASSERT_TRUE(downloaded) << downloaded.error();
        ASSERT_TRUE(rest_down.first);
        EXPECT_GT(*rest_down.first, kept);
        EXPECT_LE(*rest_down.first, kept + 65536);
        EXPECT_TRUE(same_content(root() / "down.bin", local("down.bin")));
        EXPECT_FALSE(fs::exists(local_partial("down.bin")));
    }
}

// An upload over an existing file goes beside it: cut off, it leaves the old file as it was;
// complete, it replaces the file whole and leaves nothing else behind.
TEST_F(SftpSafeTransfers, AnUploadOverAFileReplacesItOnlyWhenComplete)
{
    write_file(root() / "target.bin", std::string(300'000, 'o'));
    server().give_to_user(root() / "target.bin");
    write_random_file(local("new.bin"), 8 << 20, 9);

    // The connection goes a quarter of the way in.
    Watch cut { .stop_from = 2 << 20, .stop_with = ProgressControl::Continue, .at_stop = [&] { session().interrupt(); } };
    TransferPlan plan;
    auto failed = session().upload(local("new.bin").string(), remote("target.bin"), cut.callback(), plan);
    ASSERT_FALSE(failed);
    EXPECT_EQ(plan.way, UploadWay::Staged);
    EXPECT_EQ(read_file(root() / "target.bin"), std::string(300'000, 'o'));
    ASSERT_TRUE(fs::exists(remote_partial("target.bin")));
    auto part = read_file(remote_partial("target.bin"));
    EXPECT_TRUE(part == read_file(local("new.bin")).substr(0, part.size()));

    // A new session goes on from the part and puts the whole file in place.
    auto again = test::open_sftp(server());
    ASSERT_TRUE(again) << again.error();
    plan.resume_from = part.size();
    auto uploaded = (*again)->upload(local("new.bin").string(), remote("target.bin"), {}, plan);
    ASSERT_TRUE(uploaded) << uploaded.error();
    EXPECT_TRUE(same_content(local("new.bin"), root() / "target.bin"));
    EXPECT_FALSE(fs::exists(remote_partial("target.bin")));
    EXPECT_FALSE(fs::exists(hidden_beside(remote("target.bin"), ".tamsel-old")));

    // Cancelled over an existing file: the old file stays and the part goes.
    write_random_file(local("other.bin"), 8 << 20, 10);
    Watch cancel { .stop_from = 1 << 20, .stop_with = ProgressControl::Cancel };
    EXPECT_EQ((*again)->upload(local("other.bin").string(), remote("target.bin"), cancel.callback()).error(), "cancelled");
    EXPECT_TRUE(same_content(local("new.bin"), root() / "target.bin"));
    EXPECT_FALSE(fs::exists(remote_partial("target.bin")));
}

// With the plan's keep_time the copy gets the source's modification time, both ways; without it,
// the time of the copy.
TEST_F(SftpSafeTransfers, ModificationTimesAreKeptWhenAsked)
{
    write_random_file(local("up.bin"), 100'000, 11);
    set_modified_time(local("up.bin").string(), k_old_time).value();
    write_random_file(root() / "down.bin", 100'000, 12);
    server().give_to_user(root() / "down.bin");
    set_modified_time((root() / "down.bin").string(), k_old_time + 60).value();
    for (bool keep : { true, false }) {
        SCOPED_TRACE(keep ? "kept" : "not kept");
        fs::remove(root() / "up.bin");
        TransferPlan up { .keep_time = keep };
        ASSERT_TRUE(session().upload(local("up.bin").string(), remote("up.bin"), {}, up));
        TransferPlan down { .keep_time = keep };
        ASSERT_TRUE(session().download(remote("down.bin"), local("down.bin").string(), {}, down));
        if (keep) {
            EXPECT_EQ(modified_of(root() / "up.bin"), k_old_time);
            EXPECT_EQ(modified_of(local("down.bin")), k_old_time + 60);
        } else {
            EXPECT_GT(modified_of(root() / "up.bin"), k_old_time + 3600);
            EXPECT_GT(modified_of(local("down.bin")), k_old_time + 3600);
        }
    }
    // Over an existing file too (the staged way).
    TransferPlan over { .keep_time = true };
    ASSERT_TRUE(session().upload(local("up.bin").string(), remote("up.bin"), {}, over));
    EXPECT_EQ(over.way, UploadWay::Staged);
    EXPECT_EQ(modified_of(root() / "up.bin"), k_old_time);
}

}
}

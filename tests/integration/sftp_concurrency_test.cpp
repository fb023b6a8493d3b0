/*
 * Transfers run on threads of their own while the same SFTP session is used, disconnected or
 * shared by other threads. Progress callbacks publish the bytes moved in an atomic, and the main
 * thread waits for the first MiB before it acts, so that it acts in the middle of a transfer. The
 * tests check that a listing does not wait for an upload, that a disconnect does not cut off a
 * running download, and that parallel operations do not mix up their results. Contents are
 * compared only after the transfer's future has been collected.
 */
#include "app/app_state.hpp"
#include "protocols/connection_registry.hpp"
#include "commands/remote_commands.hpp"
#include "support/sftp_session_test.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace tamsel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// 100 MiB, or 104857600 bytes: large enough that a transfer is still running when the main thread
// acts after the first MiB.
constexpr std::uint64_t k_size = 100ull << 20;

class SftpConcurrency : public test::SftpSessionTest {
protected:
    // Waits until the transfer has reported at least `bytes`.
    static bool wait_for_progress(std::atomic<std::uint64_t> const& moved, std::uint64_t bytes)
    {
        // The count stops rising when a transfer fails early, so the deadline is what ends the
        // wait then, with false.
        auto deadline = std::chrono::steady_clock::now() + 120s;
        while (moved.load() < bytes) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }
};

TEST_F(SftpConcurrency, AListingIsAnsweredWhileAnUploadOfTheSameSessionRuns)
{
    test::write_random_file(local("big.bin"), k_size, 3);
    for (int i = 0; i < 3; ++i)
        test::write_file(server().root() / ("file" + std::to_string(i)), "x");

    // Both atomics are captured by reference and have to be declared before `upload`. If an
    // assertion leaves the test early, the future is destroyed first, and its destructor waits for
    // the thread that still writes to them.
    std::atomic<std::uint64_t> moved { 0 };
    std::atomic<bool> upload_done { false };
    auto upload = std::async(std::launch::async, [&] {
        auto result = session().upload(local("big.bin").string(), (server().root() / "big.bin").string(),
            [&](std::uint64_t total) {
                moved = total;
                return ProgressControl::Continue;
            });
        upload_done = true;
        return result;
    });

    ASSERT_TRUE(wait_for_progress(moved, 1 << 20));
    auto before = moved.load();
    auto listing = session().list_dir(server().root().string());
    // The flag is read directly after the listing returns and before any check. Read later, the
    // upload could have finished in the meantime and the test would fail without cause.
    bool upload_was_running = !upload_done.load();
    auto after = moved.load();

    ASSERT_TRUE(listing) << listing.error();
    // The three small files must be listed; "at least" leaves room for an entry of the upload in
    // progress.
    EXPECT_GE(listing->size(), 3u);
    EXPECT_TRUE(upload_was_running) << "the listing waited for the whole upload";
    auto uploaded = upload.get();
    ASSERT_TRUE(uploaded) << uploaded.error();
    EXPECT_LT(before, k_size);
    EXPECT_LE(before, after);
    EXPECT_TRUE(test::same_content(local("big.bin"), server().root() / "big.bin"));
}

TEST_F(SftpConcurrency, DisconnectDuringADownloadLetsItFinishThenTheSessionCloses)
{
    test::write_random_file(server().root() / "big.bin", k_size, 5);
    AppState app;
    app.connections = std::make_shared<ConnectionRegistry>();
    // A weak pointer watches the session without keeping it alive. It is taken before the move
    // below, after which the registry is the owner and `owned` is empty.
    std::weak_ptr<SftpSession> watcher;
    {
        auto owned = take_session();
        watcher = owned;
        app.connections->register_session("c1", std::move(owned));
    }

    std::atomic<std::uint64_t> moved { 0 };
    auto download = std::async(std::launch::async, [&] {
        // The worker's way: find the session, then use it outside the registry's lock.
        auto found = app.connections->find_session("c1");
        // `found` is a shared owner for as long as the lambda runs, and that is what keeps the
        // session alive once the registry has let go of it.
        if (!found)
            return SessionResult<void>(std::unexpected("connection not found"));
        return found->download((server().root() / "big.bin").string(), local("big.bin").string(),
            [&](std::uint64_t total) {
                moved = total;
                return ProgressControl::Continue;
            });
    });

    ASSERT_TRUE(wait_for_progress(moved, 1 << 20));
    // The disconnect has to succeed while the download is under way. From then on the id is
    // unknown to lookups and commands, although the session still exists.
    ASSERT_TRUE(disconnect(app, "c1"));
    EXPECT_EQ(app.connections->find_session("c1"), nullptr);
    EXPECT_EQ(remote_list(app, "c1", "/").error(), AppError::not_found("connection not found"));

    // get() returns after the lambda has ended and its `found` is gone, so the watcher can be
    // checked below without further waiting.
    auto downloaded = download.get();
    ASSERT_TRUE(downloaded) << downloaded.error();
    EXPECT_TRUE(test::same_content(server().root() / "big.bin", local("big.bin")));
    // The download held the last reference; releasing it closed the connection.
    EXPECT_TRUE(watcher.expired());
}

TEST_F(SftpConcurrency, OperationsOfOneSessionRunSideBySide)
{
    constexpr int threads = 4;
    constexpr int rounds = 8;
    std::vector<std::future<std::string>> workers;
    for (int t = 0; t < threads; ++t) {
        // A worker answers the step that failed as text, or an empty string when all rounds
        // passed, and the main thread does the checking.
        workers.push_back(std::async(std::launch::async, [this, t]() -> std::string {
            auto dir = (server().root() / ("worker" + std::to_string(t))).string();
            if (auto made = session().make_dir(dir); !made)
                return made.error();
            for (int round = 0; round < rounds; ++round) {
                auto name = "f" + std::to_string(round);
                auto source = local(std::to_string(t) + "-" + name);
                // Size and content differ for each worker and round, so a mixed-up answer shows.
                // Worker 2 in round 3 writes 200003 bytes with 203 as the third argument.
                test::write_random_file(source, 200'000 + round, static_cast<std::uint64_t>(t * 100 + round));
                auto remote = dir + "/" + name;
                if (auto up = session().upload(source.string(), remote); !up)
                    return "upload: " + up.error();
                auto entry = session().stat(remote);
                if (!entry || entry->size != fs::file_size(source))
                    return "stat of " + remote;
                auto listing = session().list_dir(dir);
                // Each worker has a folder to itself, so after round 0 it holds one file and after
                // round 7 eight, whatever the others do.
                if (!listing || listing->size() != static_cast<std::size_t>(round + 1))
                    return "listing of " + dir;
                auto back = source.string() + ".back";
                if (auto down = session().download(remote, back); !down)
                    return "download: " + down.error();
                if (!test::same_content(source, back))
                    return "content of " + remote;
            }
            return {};
        }));
    }
    for (auto& worker : workers)
        EXPECT_EQ(worker.get(), "");
}

}
}

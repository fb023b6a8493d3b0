// Transfers through the queue never destroy a good copy and go on where they stopped: the real
// `tamsel --serve` against vsftpd on loopback, slowed down so that a transfer can be caught half
// way.
#include "platform/local_file_writer.hpp"
#include "platform/random.hpp"
#include "support/ftp_servers.hpp"
#include "support/serve_process.hpp"
#include "support/sshd.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

namespace tamsel {

namespace {

using namespace std::chrono_literals;
using test::FtpServerFamily;
using test::FtpServerOptions;
using test::ServeProcess;
namespace fs = std::filesystem;

constexpr std::uint64_t k_size = 4 << 20;
constexpr std::int64_t k_old_time = 1'000'000'000; // 2001-09-09

std::string enqueue(ServeProcess& app, char const* kind, std::string const& connection, fs::path const& local,
    std::string const& remote)
{
    auto id = app.ok("enqueue_transfer",
        { { "kind", kind }, { "connectionId", connection }, { "localPath", local.string() }, { "remotePath", remote },
            { "fileName", fs::path(remote).filename().string() }, { "totalBytes", k_size } });
    return id.get<std::string>();
}

bool is_final(Json const& state)
{
    return state == "completed" || state == "cancelled" || state == "paused"
        || (state.is_object() && state.contains("failed"));
}

// The state the task's run ends in, after the `after`-th event of the page.
Json end_state(ServeProcess& app, std::string const& id, std::size_t after = 0)
{
    std::size_t index = 0;
    auto found = app.wait_for_event(
        [&](Json const& frame) {
            return index++ >= after && frame.value("event", "") == "transfer-state-changed"
                && frame["payload"].value("id", "") == id && is_final(frame["payload"]["state"]);
        },
        120s);
    return found ? (*found)["payload"]["state"] : Json("<no end>");
}

// Waits until the task has reported at least `bytes`.
bool wait_moved(ServeProcess& app, std::string const& id, std::uint64_t bytes)
{
    return app
        .wait_for_event(
            [&](Json const& frame) {
                return frame.value("event", "") == "transfer-progress" && frame["payload"].value("id", "") == id
                    && frame["payload"].value("transferred_bytes", std::uint64_t(0)) >= bytes;
            },
            60s)
        .has_value();
}

// The bytes of the task's first progress report after the `after`-th event of the page.
std::uint64_t first_report_after(ServeProcess& app, std::string const& id, std::size_t after)
{
    std::size_t index = 0;
    auto found = app.wait_for_event(
        [&](Json const& frame) {
            return index++ >= after && frame.value("event", "") == "transfer-progress"
                && frame["payload"].value("id", "") == id;
        },
        5s);
    return found ? (*found)["payload"]["transferred_bytes"].get<std::uint64_t>() : 0;
}

std::int64_t modified_of(fs::path const& path)
{
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mtime;
}

}

using SafeTransfers = test::FtpTest;

// The lane's server process dies half way: the task waits for its retry with the old local copy
// untouched and the new bytes beside it; the retry goes on from them (REST) over a new session
// and puts the whole file in place.
TEST_F(SafeTransfers, ADroppedDownloadKeepsTheOldCopyAndItsRetryGoesOnFromItsPart)
{
    START_FTP_SERVER(server, FtpServerFamily::Vsftpd, FtpServerOptions { .max_rate = 1 << 20 });
    ServeProcess app;
    test::TempDir local;
    test::write_random_file(server->local("new.bin"), k_size, 21);
    test::write_random_file(local / "copy.bin", 800'000, 22);
    auto old_copy = test::read_file(local / "copy.bin");
    auto connection = app.ok("connect", { { "params", server->connect_params() } }).get<std::string>();
    // Replacing the old copy is the point here, not the question before it.
    app.ok("set_pref", { { "key", "transfer_conflict" }, { "value", "overwrite" } });
    auto id = enqueue(app, "download", connection, local / "copy.bin", "/new.bin");
    ASSERT_TRUE(wait_moved(app, id, k_size / 4));
    // The pane's session came first; the newest is the lane.
    server->kill_session(server->sessions().back());
    auto waiting = app.wait_for_event(
        [&](Json const& frame) {
            return frame.value("event", "") == "transfer-state-changed" && frame["payload"].value("id", "") == id
                && frame["payload"]["state"] == Json { { "retrying", 1 } };
        },
        60s);
    ASSERT_TRUE(waiting);
    auto before = app.events().size();
    EXPECT_TRUE(test::read_file(local / "copy.bin") == old_copy);
    auto partial = fs::path(partial_path((local / "copy.bin").string()));
    ASSERT_TRUE(fs::exists(partial));
    auto kept = fs::file_size(partial);
    EXPECT_GE(kept, k_size / 4);
    EXPECT_TRUE(test::read_file(partial) == test::read_file(server->local("new.bin")).substr(0, kept));

    ASSERT_EQ(end_state(app, id, before), "completed");
    EXPECT_TRUE(test::same_content(server->local("new.bin"), local / "copy.bin"));
    EXPECT_FALSE(fs::exists(partial));
    EXPECT_NE(server->protocol_log().find("\"REST " + std::to_string(kept)), std::string::npos) << server->protocol_log();
    // The connection's log says why the task waited, and where it went on from.
    std::string said;
    for (auto const& line : app.ok("get_session_log", { { "connectionId", connection } }))
        said += line.value("text", "") + "\n";
    EXPECT_NE(said.find("retrying in 2 s (attempt 1 of 3)"), std::string::npos) << said;
    EXPECT_NE(said.find("going on from byte " + std::to_string(kept)), std::string::npos) << said;
}

// Paused at about half and resumed, a transfer moves only the rest: its first report after the
// resume is past what it had moved, and the server saw REST from there both ways.
TEST_F(SafeTransfers, PauseAtHalfThenResumeMovesOnlyTheRestUpAndDown)
{
    START_FTP_SERVER(server, FtpServerFamily::Vsftpd, FtpServerOptions { .max_rate = 1 << 20 });
    ServeProcess app;
    test::TempDir local;
    test::write_random_file(local / "up.bin", k_size, 23);
    test::write_random_file(server->local("down.bin"), k_size, 24);
    auto connection = app.ok("connect", { { "params", server->connect_params() } }).get<std::string>();
    struct Case {
        char const* kind;
        fs::path local;
        std::string remote;
        char const* resumed_by;
    };
    for (auto const& c : { Case { "upload", local / "up.bin", "/up.bin", "\"REST " },
             Case { "download", local / "down.bin", "/down.bin", "\"REST " } }) {
        SCOPED_TRACE(c.kind);
        auto id = enqueue(app, c.kind, connection, c.local, c.remote);
        ASSERT_TRUE(wait_moved(app, id, k_size / 2));
        app.ok("pause_task", { { "id", id } });
        ASSERT_EQ(end_state(app, id), "paused");
        auto moved = app.ok("list_tasks").back()["transferredBytes"].get<std::uint64_t>();
        EXPECT_LT(moved, k_size);

        auto before = app.events().size();
        app.ok("resume_task", { { "id", id } });
        ASSERT_EQ(end_state(app, id, before), "completed");
        // An upload's bytes that sat in the socket buffers when it stopped may all have reached
        // the server since: then nothing is left to move, and nothing is reported.
        auto first = first_report_after(app, id, before);
        if (first != 0 || std::string_view(c.kind) == "download") {
            EXPECT_GE(first, k_size / 4);
            EXPECT_GT(first, moved - std::min<std::uint64_t>(moved, 1 << 20));
        }
        EXPECT_TRUE(test::same_content(c.local, server->local(c.remote)));
        EXPECT_NE(server->protocol_log().find(c.resumed_by), std::string::npos) << server->protocol_log();
    }
}

// The preference "preserve_modified_times" (on unless set) decides whether a download keeps the
// server's time; vsftpd offers no MFMT, so an upload there simply keeps the time of its upload.
TEST_F(SafeTransfers, DownloadsKeepTheServersTimeUnlessThePreferenceIsOff)
{
    SUITE_FTP_SERVER(server, FtpServerFamily::Vsftpd, false);
    ServeProcess app;
    test::TempDir local;
    test::write_random_file(server->local("timed.bin"), 1000, 25);
    ASSERT_EQ(set_modified_time(server->local("timed.bin").string(), k_old_time), OsResult<void> {});
    auto connection = app.ok("connect", { { "params", server->connect_params() } }).get<std::string>();
    for (bool keep : { true, false }) {
        SCOPED_TRACE(keep ? "on" : "off");
        if (!keep)
            app.ok("set_pref", { { "key", "preserve_modified_times" }, { "value", "false" } });
        auto target = local / (keep ? "kept.bin" : "fresh.bin");
        auto id = enqueue(app, "download", connection, target, "/timed.bin");
        ASSERT_EQ(end_state(app, id), "completed");
        EXPECT_TRUE(test::same_content(server->local("timed.bin"), target));
        if (keep)
            EXPECT_EQ(modified_of(target), k_old_time);
        else
            EXPECT_GT(modified_of(target), k_old_time + 3600);
    }
}

}

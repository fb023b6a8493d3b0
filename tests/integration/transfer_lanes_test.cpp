// Transfer lanes end to end: the real `tamsel --serve` against vsftpd and sshd on loopback. Each
// running transfer has a session of its own beside the one that answers the panes; lanes keep
// their login and channel for the next file, shrink to what the server allows, and end with the
// connection.
#include "platform/local_file_writer.hpp"
#include "platform/random.hpp"
#include "support/ftp_servers.hpp"
#include "support/serve_process.hpp"
#include "support/sshd.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <thread>

namespace tamsel {

namespace {

using namespace std::chrono_literals;
using test::FtpServer;
using test::FtpServerFamily;
using test::FtpServerOptions;
using test::ServeProcess;
namespace fs = std::filesystem;

std::string enqueue(ServeProcess& app, char const* kind, std::string const& connection, fs::path const& local,
    std::string const& remote, std::uint64_t total)
{
    auto id = app.ok("enqueue_transfer",
        { { "kind", kind }, { "connectionId", connection }, { "localPath", local.string() }, { "remotePath", remote },
            { "fileName", fs::path(remote).filename().string() }, { "totalBytes", total } });
    EXPECT_TRUE(id.is_string()) << id.dump();
    return id.get<std::string>();
}

bool is_state_of(Json const& frame, std::string const& id)
{
    return frame.value("event", "") == "transfer-state-changed" && frame["payload"].value("id", "") == id;
}

bool is_final(Json const& state)
{
    return state == "completed" || state == "cancelled" || (state.is_object() && state.contains("failed"));
}

// The state a task's run ended in.
Json final_state(ServeProcess& app, std::string const& id)
{
    auto found = app.wait_for_event(
        [&](Json const& frame) { return is_state_of(frame, id) && is_final(frame["payload"]["state"]); }, 120s);
    return found ? (*found)["payload"]["state"] : Json("<no final state>");
}

// Waits until the task has moved some bytes.
bool wait_moving(ServeProcess& app, std::string const& id)
{
    return app
        .wait_for_event(
            [&](Json const& frame) {
                return frame.value("event", "") == "transfer-progress" && frame["payload"].value("id", "") == id
                    && frame["payload"].value("transferred_bytes", std::uint64_t(0)) > 0;
            },
            60s)
        .has_value();
}

// The commands vsftpd logged, in order, per session process.
std::map<std::string, std::vector<std::string>> commands_by_session(std::string const& log)
{
    std::map<std::string, std::vector<std::string>> sessions;
    static std::regex const line(R"(\[pid (\d+)\].*FTP command: Client "[^"]*", "([A-Z]+))");
    std::istringstream in(log);
    std::string text;
    std::smatch match;
    while (std::getline(in, text)) {
        if (std::regex_search(text, match, line))
            sessions[match[1]].push_back(match[2]);
    }
    return sessions;
}

std::size_t count_of(std::string const& text, std::string const& needle)
{
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++count;
    return count;
}


// Four files of `size` on the server, a connection with four lanes allowed, and a download of
// each that has moved at least once; empty ids when one never moved.
std::pair<std::string, std::vector<std::string>> four_moving_downloads(ServeProcess& app, FtpServer& server,
    std::filesystem::path const& local, std::uint64_t size)
{
    for (int i = 0; i < 4; ++i)
        server.put_file("/big" + std::to_string(i), std::string(size, 'b'));
    auto connection = app.ok("connect", { { "params", server.connect_params() } }).get<std::string>();
    app.ok("set_max_concurrent", { { "n", 4 } });
    std::vector<std::string> ids;
    for (int i = 0; i < 4; ++i) {
        auto name = "big" + std::to_string(i);
        ids.push_back(enqueue(app, "download", connection, local / name, "/" + name, size));
    }
    for (auto const& id : ids) {
        if (!wait_moving(app, id))
            return { connection, {} };
    }
    return { connection, ids };
}

// The task's progress as the page saw it: every report within the file and never going back,
// the last one the whole file.
void expect_one_tasks_progress(ServeProcess& app, std::string const& id, std::uint64_t size)
{
    std::vector<std::uint64_t> reports;
    for (auto const& frame : app.events()) {
        if (frame.value("event", "") == "transfer-progress" && frame["payload"].value("id", "") == id)
            reports.push_back(frame["payload"]["transferred_bytes"].get<std::uint64_t>());
    }
    ASSERT_GE(reports.size(), 2u);
    EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end())) << Json(reports).dump();
    EXPECT_EQ(reports.back(), size);
    auto listed = app.ok("list_tasks");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["transferredBytes"], size);
}

// A connection with four lanes allowed and one large download queued on it: the connection's
// and the task's ids.
std::pair<std::string, std::string> enqueue_alone(ServeProcess& app, Json const& params, fs::path const& local,
    std::string const& remote, std::uint64_t size)
{
    auto connection = app.ok("connect", { { "params", params } }).get<std::string>();
    app.ok("set_max_concurrent", { { "n", 4 } });
    return { connection, enqueue(app, "download", connection, local, remote, size) };
}

// Waits until the server's log holds `count` of `needle`.
bool wait_logged(FtpServer const& server, std::string const& needle, std::size_t count)
{
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (count_of(server.protocol_log(), needle) < count) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

constexpr std::uint64_t k_split_size = 40ull << 20;

// A 40 MiB download alone on a connection with four lanes, once all four parts have started
// (on a server slow enough that none ends soon); an empty task id when they never did.
std::pair<std::string, std::string> split_download_started(ServeProcess& app, FtpServer& server,
    fs::path const& local, std::uint64_t seed)
{
    test::write_random_file(server.local("big.bin"), k_split_size, seed);
    auto started = enqueue_alone(app, server.connect_params(), local / "big.bin", "/big.bin", k_split_size);
    if (!wait_logged(server, "\"RETR ", 4))
        started.second.clear();
    return started;
}
}

using ConnectionLanes = test::FtpTest;

// Four downloads held back by the server's rate hold four lanes; the pane's listing does not wait
// for any of them.
TEST_F(ConnectionLanes, AListingIsAnsweredWhileFourTransfersRunOnTheSameConnection)
{
    START_FTP_SERVER(server, FtpServerFamily::Vsftpd, FtpServerOptions { .max_rate = 256 * 1024 });
    ServeProcess app;
    test::TempDir local;
    auto [connection, ids] = four_moving_downloads(app, *server, local.path(), 8 << 20);
    ASSERT_EQ(ids.size(), 4u);

    auto listing = app.ok("remote_list", { { "connectionId", connection }, { "path", "/" } });
    ASSERT_EQ(listing.size(), 4u) << listing.dump();
    // Each file takes half a minute at this rate: none of them has ended yet.
    for (auto const& frame : app.events()) {
        if (frame.value("event", "") == "transfer-state-changed") {
            EXPECT_FALSE(is_final(frame["payload"]["state"])) << frame.dump();
        }
    }
    EXPECT_EQ(server->sessions().size(), 5u);

    for (auto const& id : ids)
        app.ok("cancel_task", { { "id", id } });
    for (auto const& id : ids)
        EXPECT_EQ(final_state(app, id), "cancelled");
}

// vsftpd refuses a third session from one address: the pane's and one lane are all there is,
// and the ten files go through that lane one after the other.
TEST_F(ConnectionLanes, AServerLimitedToTwoSessionsStillCompletesTenQueuedTransfers)
{
    START_FTP_SERVER(server, FtpServerFamily::Vsftpd, FtpServerOptions { .max_per_ip = 2 });
    ServeProcess app;
    test::TempDir local;
    auto connection = app.ok("connect", { { "params", server->connect_params() } }).get<std::string>();
    app.ok("set_max_concurrent", { { "n", 4 } });

    std::vector<std::string> ids;
    for (int i = 0; i < 10; ++i) {
        auto name = "f" + std::to_string(i);
        test::write_random_file(local / name, 64 * 1024, i);
        ids.push_back(enqueue(app, "upload", connection, local / name, "/" + name, 64 * 1024));
    }
    for (std::size_t i = 0; i < ids.size(); ++i) {
        auto name = "f" + std::to_string(i);
        EXPECT_EQ(final_state(app, ids[i]), "completed") << name;
        EXPECT_TRUE(test::same_content(local / name, server->local(name))) << name;
    }
    EXPECT_NE(server->protocol_log().find("too many connections"), std::string::npos)
        << "the server never refused a session";
    // The pane still answers.
    EXPECT_EQ(app.ok("remote_list", { { "connectionId", connection }, { "path", "/" } }).size(), 10u);
}

// One lane's server process dies mid-file: that task fails, the other lanes and the pane go on.
TEST_F(ConnectionLanes, ALaneKilledMidTransferIsRetriedAndTheOthersGoOn)
{
    START_FTP_SERVER(server, FtpServerFamily::Vsftpd, FtpServerOptions { .max_rate = 512 * 1024 });
    ServeProcess app;
    test::TempDir local;
    constexpr std::uint64_t k_size = 3 << 20;
    auto [connection, ids] = four_moving_downloads(app, *server, local.path(), k_size);
    ASSERT_EQ(ids.size(), 4u);

    // The pane's session came first; the newest is a lane.
    auto sessions = server->sessions();
    ASSERT_EQ(sessions.size(), 5u);
    server->kill_session(sessions.back());

    for (std::size_t i = 0; i < ids.size(); ++i) {
        EXPECT_EQ(final_state(app, ids[i]), "completed");
        EXPECT_EQ(fs::file_size(local / ("big" + std::to_string(i))), k_size);
    }
    // Only the killed lane's task waited for a retry.
    std::set<std::string> retried;
    for (auto const& frame : app.events()) {
        if (frame.value("event", "") == "transfer-state-changed" && frame["payload"]["state"].is_object()
            && frame["payload"]["state"].contains("retrying"))
            retried.insert(frame["payload"].value("id", ""));
    }
    EXPECT_EQ(retried.size(), 1u);
    EXPECT_EQ(app.ok("remote_list", { { "connectionId", connection }, { "path", "/" } }).size(), 4u);
}

// After the files, the lanes stay logged in beside the pane; disconnect ends every one of them.
TEST_F(ConnectionLanes, DisconnectEndsThePoolsSessions)
{
    SUITE_FTP_SERVER(server, FtpServerFamily::Vsftpd, false);
    ServeProcess app;
    test::TempDir local;
    auto connection = app.ok("connect", { { "params", server->connect_params() } }).get<std::string>();
    app.ok("set_max_concurrent", { { "n", 3 } });
    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i) {
        auto name = "f" + std::to_string(i);
        test::write_random_file(local / name, 1024, i);
        ids.push_back(enqueue(app, "upload", connection, local / name, "/" + name, 1024));
    }
    for (auto const& id : ids)
        ASSERT_EQ(final_state(app, id), "completed");
    // Three lanes when the three tasks overlap; a slow host (a sanitizer build) may finish the
    // first file before the third is queued, and that lane takes it.
    EXPECT_GE(server->sessions().size(), 3u);
    EXPECT_LE(server->sessions().size(), 4u);

    app.ok("disconnect", { { "connectionId", connection } });
    EXPECT_TRUE(server->wait_for_sessions_to_end());
}

// One lane moves five files on one login; each file after the first costs MDTM, PASV and STOR
// only: whether a file is there already (a new one is written in place, an existing one beside
// it and renamed over it), the passive port, and the transfer with its reply.
TEST_F(ConnectionLanes, AnFtpLaneKeepsItsLoginForTheNextFiles)
{
    SUITE_FTP_SERVER(server, FtpServerFamily::Vsftpd, false);
    ServeProcess app;
    test::TempDir local;
    auto connection = app.ok("connect", { { "params", server->connect_params() } }).get<std::string>();
    app.ok("set_max_concurrent", { { "n", 1 } });
    std::vector<std::string> ids;
    for (int i = 0; i < 5; ++i) {
        auto name = "f" + std::to_string(i);
        test::write_random_file(local / name, 32 * 1024, i);
        ids.push_back(enqueue(app, "upload", connection, local / name, "/" + name, 32 * 1024));
    }
    for (auto const& id : ids)
        ASSERT_EQ(final_state(app, id), "completed");

    auto log = server->protocol_log();
    // Logged in twice: the pane's session and one lane.
    EXPECT_EQ(count_of(log, "\"USER "), 2u) << log;
    // vsftpd logs a session's commands after the login under the pid of its own process.
    auto sessions = commands_by_session(log);
    std::vector<std::string> lane;
    for (auto const& [pid, commands] : sessions) {
        if (std::count(commands.begin(), commands.end(), "STOR") > 0)
            lane = commands;
    }
    ASSERT_EQ(std::count(lane.begin(), lane.end(), "STOR"), 5) << log;
    auto first = std::find(lane.begin(), lane.end(), "STOR");
    std::vector<std::string> after(first + 1, lane.end());
    std::vector<std::string> expected;
    for (int i = 0; i < 4; ++i)
        expected.insert(expected.end(), { "MDTM", "PASV", "STOR" });
    EXPECT_EQ(after, expected);
}

// A 40 MiB download alone in the queue goes over the four lanes at once: four RETRs on four
// sessions, three of them from an offset, each part landing in its place in the one local file.
TEST_F(ConnectionLanes, ALargeDownloadAloneIsSplitOverTheIdleLanes)
{
    // Slow enough that every lane has logged in before the first part ends.
    START_FTP_SERVER(server, FtpServerFamily::Vsftpd, FtpServerOptions { .max_rate = 4 << 20 });
    ServeProcess app;
    test::TempDir local;
    test::write_random_file(server->local("big.bin"), k_split_size, 40);
    server->put_file("/small.bin", "after");
    auto [connection, id] = enqueue_alone(app, server->connect_params(), local / "big.bin", "/big.bin", k_split_size);
    ASSERT_EQ(final_state(app, id), "completed");
    EXPECT_TRUE(test::same_content(server->local("big.bin"), local / "big.bin"));
    expect_one_tasks_progress(app, id, k_split_size);

    auto log = server->protocol_log();
    int retrieving = 0;
    for (auto const& [pid, commands] : commands_by_session(log))
        retrieving += std::count(commands.begin(), commands.end(), "RETR") > 0;
    EXPECT_EQ(retrieving, 4) << log;
    EXPECT_EQ(count_of(log, "\"REST "), 3u) << log;

    // The lanes whose parts ended mid-file log in again for the next files.
    std::vector<std::string> after;
    for (int i = 0; i < 4; ++i)
        after.push_back(enqueue(app, "download", connection, local / ("small" + std::to_string(i)), "/small.bin", 5));
    for (std::size_t i = 0; i < after.size(); ++i) {
        EXPECT_EQ(final_state(app, after[i]), "completed");
        EXPECT_EQ(fs::file_size(local / ("small" + std::to_string(i))), 5u);
    }
}

// Cancelling a split download ends every part's data connection: the server logs each of the
// four as failed, none as done.
TEST_F(ConnectionLanes, CancellingASplitDownloadStopsEveryPart)
{
    START_FTP_SERVER(server, FtpServerFamily::Vsftpd, FtpServerOptions { .max_rate = 512 * 1024 });
    ServeProcess app;
    test::TempDir local;
    auto [connection, id] = split_download_started(app, *server, local.path(), 41);
    ASSERT_FALSE(id.empty()) << server->protocol_log();

    app.ok("cancel_task", { { "id", id } });
    EXPECT_EQ(final_state(app, id), "cancelled");
    // The run drops the task once its parts have ended.
    EXPECT_TRUE(app.wait_for_event([&](Json const& frame) {
        return frame.value("event", "") == "transfer-removed" && frame["payload"].value("id", "") == id;
    }));
    EXPECT_TRUE(wait_logged(*server, "FAIL DOWNLOAD", 4));
    auto log = server->protocol_log();
    EXPECT_EQ(count_of(log, "FAIL DOWNLOAD"), 4u) << log;
    EXPECT_EQ(count_of(log, "OK DOWNLOAD"), 0u) << log;
}

// One part's session dies: the task fails with that part's reason, the other parts stop, and
// the connection goes on serving.
TEST_F(ConnectionLanes, APartThatDropsMakesTheSplitDownloadGoOnFromItsPrefixOnOneLane)
{
    START_FTP_SERVER(server, FtpServerFamily::Vsftpd, FtpServerOptions { .max_rate = 512 * 1024 });
    ServeProcess app;
    test::TempDir local;
    auto [connection, id] = split_download_started(app, *server, local.path(), 42);
    ASSERT_FALSE(id.empty()) << server->protocol_log();

    // The pane's session came first; the newest is a lane with a part.
    server->kill_session(server->sessions().back());
    ASSERT_TRUE(app.wait_for_event(
        [&](Json const& frame) {
            return is_state_of(frame, id) && frame["payload"]["state"] == Json { { "retrying", 1 } };
        },
        60s));
    // The three other parts' data connections end too (the killed one logs nothing).
    EXPECT_TRUE(wait_logged(*server, "FAIL DOWNLOAD", 3));
    EXPECT_EQ(count_of(server->protocol_log(), "OK DOWNLOAD"), 0u) << server->protocol_log();
    // What stays is the prefix the parts had filled without a gap; the retry goes on after it in
    // one piece (the rest would take a minute at this rate: the test cancels it then).
    auto partial = fs::path(partial_path((local.path() / "big.bin").string()));
    ASSERT_TRUE(fs::exists(partial));
    auto kept = fs::file_size(partial);
    EXPECT_TRUE(test::read_file(partial) == test::read_file(server->local("big.bin")).substr(0, kept));
    EXPECT_TRUE(wait_logged(*server, "\"REST " + std::to_string(kept), 1)) << server->protocol_log();
    EXPECT_TRUE(wait_logged(*server, "\"RETR ", 5)) << server->protocol_log();
    app.ok("cancel_task", { { "id", id } });
    EXPECT_EQ(final_state(app, id), "cancelled");
    EXPECT_EQ(app.ok("remote_list", { { "connectionId", connection }, { "path", "/" } }).size(), 1u);
}

class SftpLanes : public test::SshTest { };

// One lane moves five files on one login and one SFTP channel.
TEST_F(SftpLanes, AnSftpLaneKeepsItsLoginAndChannelForTheNextFiles)
{
    ServeProcess app;
    test::trust_server(app.home(), server());
    test::TempDir local;
    Json params = server().connect_params();
    auto connection = app.ok("connect", { { "params", params } }).get<std::string>();
    app.ok("set_max_concurrent", { { "n", 1 } });
    std::vector<std::string> ids;
    for (int i = 0; i < 5; ++i) {
        auto name = "f" + std::to_string(i);
        test::write_random_file(local / name, 32 * 1024, i);
        ids.push_back(enqueue(app, "upload", connection, local / name, (server().root() / name).string(), 32 * 1024));
    }
    for (auto const& id : ids)
        ASSERT_EQ(final_state(app, id), "completed") << app.output();
    for (int i = 0; i < 5; ++i) {
        auto name = "f" + std::to_string(i);
        EXPECT_TRUE(test::same_content(local / name, server().root() / name)) << name;
    }

    auto log = server().log();
    EXPECT_EQ(count_of(log, "Accepted password"), 2u) << log;
    EXPECT_EQ(count_of(log, "Starting session"), 1u) << log;
}

// The same over SFTP: four sessions each read their part of the one file, from its offset.
TEST_F(SftpLanes, ALargeDownloadAloneIsSplitOverTheIdleLanes)
{
    ServeProcess app;
    test::trust_server(app.home(), server());
    test::TempDir local;
    auto remote = server().root() / "big.bin";
    test::write_random_file(remote, k_split_size, 43);
    server().give_to_user(remote);
    Json params = server().connect_params();
    auto id = enqueue_alone(app, params, local / "big.bin", remote.string(), k_split_size).second;
    ASSERT_EQ(final_state(app, id), "completed");
    EXPECT_TRUE(test::same_content(remote, local / "big.bin"));
    expect_one_tasks_progress(app, id, k_split_size);
    // Four lanes logged in beside the pane; the pane opened no channel, and at least two lanes
    // each opened one for a part (a lane that logged in after the last part was taken has none).
    auto log = server().log();
    EXPECT_EQ(count_of(log, "Accepted password"), 5u) << log;
    EXPECT_GE(count_of(log, "Starting session"), 2u) << log;
}

}

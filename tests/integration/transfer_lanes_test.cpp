// Transfer lanes end to end: the real `tamsel --serve` against vsftpd and sshd on loopback. Each
// running transfer has a session of its own beside the one that answers the panes; lanes keep
// their login and channel for the next file, shrink to what the server allows, and end with the
// connection.
#include "platform/random.hpp"
#include "support/ftp_servers.hpp"
#include "support/serve_process.hpp"
#include "support/sshd.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

namespace tamsel {

namespace {

using namespace std::chrono_literals;
using test::FtpServer;
using test::FtpServerFamily;
using test::FtpServerOptions;
using test::ServeProcess;
namespace fs = std::filesystem;

Json ftp_params(FtpServer const& server)
{
    return Json { { "id", uuid_v4() }, { "label", "lanes" }, { "protocol", "ftp" }, { "host", server.host() },
        { "port", server.port() }, { "username", server.user() }, { "password", server.password() },
        { "keyPath", nullptr } };
}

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
    auto connection = app.ok("connect", { { "params", ftp_params(server) } }).get<std::string>();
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
        if (frame.value("event", "") == "transfer-state-changed")
            EXPECT_FALSE(is_final(frame["payload"]["state"])) << frame.dump();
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
    auto connection = app.ok("connect", { { "params", ftp_params(*server) } }).get<std::string>();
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
TEST_F(ConnectionLanes, ALaneKilledMidTransferFailsOnlyItsTask)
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

    int completed = 0;
    std::vector<Json> failed;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        auto state = final_state(app, ids[i]);
        if (state == "completed") {
            ++completed;
            EXPECT_EQ(fs::file_size(local / ("big" + std::to_string(i))), k_size);
        } else {
            failed.push_back(state);
        }
    }
    EXPECT_EQ(completed, 3);
    ASSERT_EQ(failed.size(), 1u) << Json(failed).dump();
    EXPECT_TRUE(failed[0].contains("failed")) << failed[0].dump();
    EXPECT_EQ(app.ok("remote_list", { { "connectionId", connection }, { "path", "/" } }).size(), 4u);
}

// After the files, three lanes stay logged in beside the pane; disconnect ends all four sessions.
TEST_F(ConnectionLanes, DisconnectEndsThePoolsSessions)
{
    SUITE_FTP_SERVER(server, FtpServerFamily::Vsftpd, false);
    ServeProcess app;
    test::TempDir local;
    auto connection = app.ok("connect", { { "params", ftp_params(*server) } }).get<std::string>();
    app.ok("set_max_concurrent", { { "n", 3 } });
    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i) {
        auto name = "f" + std::to_string(i);
        test::write_random_file(local / name, 1024, i);
        ids.push_back(enqueue(app, "upload", connection, local / name, "/" + name, 1024));
    }
    for (auto const& id : ids)
        ASSERT_EQ(final_state(app, id), "completed");
    EXPECT_EQ(server->sessions().size(), 4u);

    app.ok("disconnect", { { "connectionId", connection } });
    EXPECT_TRUE(server->wait_for_sessions_to_end());
}

// One lane moves five files on one login; each file after the first costs PASV and STOR only:
// the passive port, and the transfer with its reply.
TEST_F(ConnectionLanes, AnFtpLaneKeepsItsLoginForTheNextFiles)
{
    SUITE_FTP_SERVER(server, FtpServerFamily::Vsftpd, false);
    ServeProcess app;
    test::TempDir local;
    auto connection = app.ok("connect", { { "params", ftp_params(*server) } }).get<std::string>();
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
        expected.insert(expected.end(), { "PASV", "STOR" });
    EXPECT_EQ(after, expected);
}

class SftpLanes : public test::SshTest { };

// One lane moves five files on one login and one SFTP channel.
TEST_F(SftpLanes, AnSftpLaneKeepsItsLoginAndChannelForTheNextFiles)
{
    ServeProcess app;
    test::trust_server(app.home(), server());
    test::TempDir local;
    Json params = { { "id", uuid_v4() }, { "label", "lanes" }, { "protocol", "sftp" }, { "host", "127.0.0.1" },
        { "port", server().port() }, { "username", server().user() }, { "password", server().password() },
        { "keyPath", nullptr } };
    auto connection = app.ok("connect", { { "params", params } }).get<std::string>();
    app.ok("set_max_concurrent", { { "n", 1 } });
    std::vector<std::string> ids;
    for (int i = 0; i < 5; ++i) {
        auto name = "f" + std::to_string(i);
        test::write_random_file(local / name, 32 * 1024, i);
        ids.push_back(enqueue(app, "upload", connection, local / name, (server().root() / name).string(), 32 * 1024));
    }
    for (auto const& id : ids)
        ASSERT_EQ(final_state(app, id), "completed");
    for (int i = 0; i < 5; ++i) {
        auto name = "f" + std::to_string(i);
        EXPECT_TRUE(test::same_content(local / name, server().root() / name)) << name;
    }

    auto log = server().log();
    EXPECT_EQ(count_of(log, "Accepted password"), 2u) << log;
    EXPECT_EQ(count_of(log, "Starting session"), 1u) << log;
}

}

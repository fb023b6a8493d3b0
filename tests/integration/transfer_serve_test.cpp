// Transfers end to end: the real executable over --serve, real sshd servers on loopback, and the
// events as a page receives them over the WebSocket.
#include "platform/local_file_writer.hpp"
#include "platform/random.hpp"
#include "support/programs.hpp"
#include "support/serve_process.hpp"
#include "support/sshd.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace tamsel {

namespace {

using namespace std::chrono_literals;
using test::ServeProcess;
using test::SshServer;
namespace fs = std::filesystem;

constexpr std::uint64_t k_mib = 1024 * 1024;

std::string open_connection(ServeProcess& host, SshServer const& server)
{
    test::trust_server(host.home(), server);
    return host.ok("connect", { { "params", server.connect_params() } }).get<std::string>();
}

std::string enqueue(ServeProcess& host, char const* kind, std::string const& connection, fs::path const& local,
    fs::path const& remote, std::uint64_t total)
{
    return host
        .ok("enqueue_transfer",
            { { "kind", kind }, { "connectionId", connection }, { "localPath", local.string() },
                { "remotePath", remote.string() }, { "fileName", remote.filename().string() }, { "totalBytes", total } })
        .get<std::string>();
}

bool is_event_of(Json const& frame, std::string_view event, std::string const& id)
{
    return frame.value("event", "") == event && frame["payload"].value("id", "") == id;
}

// Waits for the `nth` "transfer-state-changed" of this task to this state; fails on a failure
// the test did not ask for.
void wait_state(ServeProcess& host, std::string const& id, Json const& state, int nth = 1,
    std::chrono::milliseconds timeout = 120s)
{
    int seen = 0;
    auto found = host.wait_for_event(
        [&](Json const& frame) {
            if (!is_event_of(frame, "transfer-state-changed", id))
                return false;
            Json const& now = frame["payload"]["state"];
            if (now.is_object() && now.contains("failed") && !(state.is_object() && state.contains("failed")))
                return true;
            return now == state && ++seen == nth;
        },
        timeout);
    ASSERT_TRUE(found) << "no " << state.dump() << " for " << id;
    ASSERT_EQ((*found)["payload"]["state"], state) << id;
}

// The first progress event of the task after the `after`-th event of the page.
std::optional<Json> wait_progress(ServeProcess& host, std::string const& id, std::size_t after = 0)
{
    std::size_t index = 0;
    return host.wait_for_event(
        [&](Json const& frame) { return index++ >= after && is_event_of(frame, "transfer-progress", id); }, 120s);
}

// Every event of one task, in arrival order: {"event", "payload"} frames.
std::vector<Json> events_of(ServeProcess& host, std::string const& id)
{
    std::vector<Json> found;
    for (auto const& frame : host.events()) {
        if (frame.contains("payload") && frame["payload"].value("id", "") == id)
            found.push_back(frame);
    }
    return found;
}

pid_t read_pid(fs::path const& file)
{
    std::ifstream in(file);
    pid_t pid = 0;
    in >> pid;
    return pid;
}

// The sshd dies with every connection it serves, as when the machine goes away; then it comes
// back on the same port with the configuration sshd-start wrote for it.
class ServerOutage {
public:
    explicit ServerOutage(SshServer const& server)
        : m_dir(server.dir())
    {
    }

    void kill_server()
    {
        pid_t master = read_pid(m_dir / "sshd.pid");
        ASSERT_GT(master, 0);
        std::vector<pid_t> doomed { master };
        for (std::size_t i = 0; i < doomed.size(); ++i) {
            for (auto child : test::children_of(doomed[i]))
                doomed.push_back(child);
        }
        for (auto pid : doomed)
            ::kill(pid, SIGKILL);
        fs::remove(m_dir / "sshd.pid");
    }

    void bring_back()
    {
        auto run = test::run_program({ "/usr/sbin/sshd", "-f", (m_dir / "sshd_config").string(), "-E",
            (m_dir / "sshd.log").string() });
        ASSERT_EQ(run.status, 0) << run.err;
        for (int i = 0; i < 200 && read_pid(m_dir / "sshd.pid") <= 0; ++i)
            std::this_thread::sleep_for(50ms);
        ASSERT_GT(read_pid(m_dir / "sshd.pid"), 0) << "sshd did not come back";
    }

private:
    fs::path m_dir;
};

// A home whose known_hosts already trusts these servers by port: two test servers share the host
// 127.0.0.1, and a line without a port can hold only one of their keys.
fs::path home_trusting(test::TempDir const& dir, std::vector<SshServer const*> const& servers)
{
    fs::path home = dir / "home";
    fs::create_directories(home / ".ssh");
    std::ofstream known_hosts(home / ".ssh" / "known_hosts");
    for (auto const* server : servers)
        known_hosts << "[127.0.0.1]:" << server->port() << " ssh-ed25519 " << server->host_key_base64() << "\n";
    return home;
}

class Transfers : public test::SshTest { };

}

// Ten transfers at once in both directions, from an empty file to several MiB: each arrives
// byte for byte and tells the page its story in order.
TEST_F(Transfers, FiveDownloadsAndFiveUploadsRunAtOnceAndArriveIntact)
{
    ServeProcess host;
    std::string connection = open_connection(host, server());
    EXPECT_EQ(host.ok("set_max_concurrent", { { "n", 10 } }), Json(nullptr));
    test::TempDir local;
    struct Transfer {
        char const* kind;
        fs::path source;
        fs::path destination;
        std::uint64_t size;
        std::string id;
    };
    std::vector<Transfer> transfers;
    std::uint64_t const download_sizes[] = { 0, 1, 65536, k_mib + 17, 8 * k_mib };
    std::uint64_t const upload_sizes[] = { 1, 65535, 65537, 2 * k_mib + 3, 6 * k_mib };
    for (int i = 0; i < 5; ++i) {
        auto name = "down" + std::to_string(i);
        transfers.push_back({ "download", server().root() / name, local / name, download_sizes[i], {} });
        name = "up" + std::to_string(i);
        transfers.push_back({ "upload", local / name, server().root() / name, upload_sizes[i], {} });
    }
    std::uint64_t seed = 1;
    for (auto& t : transfers) {
        test::write_random_file(t.source, t.size, seed++);
        server().give_to_user(t.source);
    }
    for (auto& t : transfers) {
        bool download = std::string_view(t.kind) == "download";
        t.id = enqueue(host, t.kind, connection, download ? t.destination : t.source,
            download ? t.source : t.destination, t.size);
    }
    for (auto const& t : transfers)
        wait_state(host, t.id, "completed");

    for (auto const& t : transfers) {
        EXPECT_TRUE(test::same_content(t.source, t.destination)) << t.destination;
        auto story = events_of(host, t.id);
        ASSERT_GE(story.size(), 3u) << t.id;
        EXPECT_EQ(story.front()["payload"]["state"], "running");
        EXPECT_EQ(story.back()["payload"]["state"], "completed");
        Json const& last_progress = story[story.size() - 2];
        ASSERT_EQ(last_progress["event"], "transfer-progress");
        EXPECT_EQ(last_progress["payload"].dump(),
            Json({ { "id", t.id }, { "transferred_bytes", t.size }, { "speed", 0 }, { "eta_secs", nullptr } }).dump());
        std::uint64_t previous = 0;
        for (auto const& frame : story) {
            if (frame["event"] != "transfer-progress")
                continue;
            auto bytes = frame["payload"]["transferred_bytes"].get<std::uint64_t>();
            EXPECT_GE(bytes, previous) << t.id;
            EXPECT_LE(bytes, t.size) << t.id;
            previous = bytes;
        }
    }

    // They ran side by side, not one after the other.
    std::size_t in_flight = 0;
    std::size_t most = 0;
    for (auto const& frame : host.events()) {
        if (frame["event"] != "transfer-state-changed")
            continue;
        in_flight += frame["payload"]["state"] == "running" ? 1 : 0;
        in_flight -= frame["payload"]["state"] == "completed" ? 1 : 0;
        most = std::max(most, in_flight);
    }
    EXPECT_GE(most, 5u);

    Json listed = host.ok("list_tasks");
    ASSERT_EQ(listed.size(), transfers.size());
    for (std::size_t i = 0; i < transfers.size(); ++i) {
        EXPECT_EQ(listed[i]["id"], transfers[i].id);
        EXPECT_EQ(listed[i]["state"], "completed");
        EXPECT_EQ(listed[i]["transferredBytes"], transfers[i].size);
    }
}

// Paused, a download keeps what arrived without a gap beside the target; resumed, it goes on
// from there rather than from the first byte.
TEST_F(Transfers, A200MiBDownloadPausesAndResumesWhereItStopped)
{
    ServeProcess host;
    std::string connection = open_connection(host, server());
    test::TempDir local;
    auto remote = server().root() / "big.bin";
    auto copy = local / "big.bin";
    std::uint64_t const size = 200 * k_mib;
    test::write_random_file(remote, size, 200);
    server().give_to_user(remote);

    std::string id = enqueue(host, "download", connection, copy, remote, size);
    ASSERT_TRUE(wait_progress(host, id));
    EXPECT_EQ(host.ok("pause_task", { { "id", id } }), Json(nullptr));
    wait_state(host, id, "paused"); // said once, by the run, once the transfer has stopped
    Json paused = host.ok("list_tasks")[0];
    EXPECT_EQ(paused["state"], "paused");
    auto kept = paused["transferredBytes"].get<std::uint64_t>();
    EXPECT_GT(kept, 0u);
    EXPECT_LT(kept, size);
    EXPECT_EQ(paused["speed"], 0);
    EXPECT_TRUE(paused["etaSecs"].is_null());
    EXPECT_FALSE(fs::exists(copy));
    auto partial = fs::path(partial_path(copy.string()));
    auto part = fs::file_size(partial);
    EXPECT_GT(part, 0u);
    EXPECT_LT(part, size);

    std::size_t before_resume = host.events().size();
    EXPECT_EQ(host.ok("resume_task", { { "id", id } }), Json(nullptr));
    wait_state(host, id, "running", 2);
    auto restarted = wait_progress(host, id, before_resume);
    ASSERT_TRUE(restarted);
    EXPECT_GT((*restarted)["payload"]["transferred_bytes"].get<std::uint64_t>(), part);
    wait_state(host, id, "completed");
    EXPECT_TRUE(test::same_content(remote, copy));
    EXPECT_EQ(host.ok("list_tasks")[0]["transferredBytes"], size);
}

// One server goes away in the middle of a download: that task waits for its retries and, with
// the server still gone, fails with the last reconnection's text; the other server's transfer
// and the host go on, and once the server is back a new connection to it works. The server that dies is this test's own; the suite's goes on.
TEST_F(Transfers, AServerThatDiesFailsItsTransferOnly)
{
    SshServer doomed_server;
    SshServer& other = server();
    test::TempDir home;
    ServeProcess host({ .env = {}, .home = home_trusting(home, { &doomed_server, &other }) });
    std::string doomed_connection = open_connection(host, doomed_server);
    std::string other_connection = open_connection(host, other);
    test::TempDir local;
    std::uint64_t const size = 200 * k_mib;
    auto doomed_remote = doomed_server.root() / "doomed.bin";
    auto other_remote = other.root() / "other.bin";
    test::write_random_file(doomed_remote, size, 1);
    test::write_random_file(other_remote, 64 * k_mib, 2);
    doomed_server.give_to_user(doomed_remote);
    other.give_to_user(other_remote);

    std::string doomed = enqueue(host, "download", doomed_connection, local / "doomed.bin", doomed_remote, size);
    std::string going_on = enqueue(host, "download", other_connection, local / "other.bin", other_remote, 64 * k_mib);
    ASSERT_TRUE(wait_progress(host, doomed));
    ServerOutage outage(doomed_server);
    outage.kill_server();
    wait_state(host, doomed, { { "retrying", 1 } });

    // The rest goes on: the other server's download, a new upload to it, the commands.
    auto upload_source = local / "after.bin";
    test::write_random_file(upload_source, 3 * k_mib, 3);
    std::string upload = enqueue(host, "upload", other_connection, upload_source, other.root() / "after.bin", 3 * k_mib);
    wait_state(host, going_on, "completed");
    wait_state(host, upload, "completed");
    EXPECT_TRUE(test::same_content(other_remote, local / "other.bin"));
    EXPECT_TRUE(test::same_content(upload_source, other.root() / "after.bin"));
    // The retries wait 2, 8 and 30 s.
    auto failed = host.wait_for_event(
        [&](Json const& frame) {
            return is_event_of(frame, "transfer-state-changed", doomed) && frame["payload"]["state"].is_object()
                && frame["payload"]["state"].contains("failed");
        },
        90s);
    ASSERT_TRUE(failed);
    auto failure = (*failed)["payload"]["state"]["failed"].get<std::string>();
    EXPECT_TRUE(failure.starts_with("TCP connect failed: Connection refused")) << failure;
    Json listed = host.ok("list_tasks");
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0]["state"], (*failed)["payload"]["state"]);

    outage.bring_back();
    std::string again = open_connection(host, doomed_server);
    auto names = host.ok("remote_list", { { "connectionId", again }, { "path", doomed_server.root().string() } });
    std::set<std::string> listed_names;
    for (auto const& entry : names)
        listed_names.insert(entry["name"]);
    EXPECT_TRUE(listed_names.contains("doomed.bin"));
    std::string fetched = enqueue(host, "download", again, local / "again.bin", doomed_remote, size);
    wait_state(host, fetched, "completed");
    EXPECT_TRUE(test::same_content(doomed_remote, local / "again.bin"));
}

}

// Servers that go silent: a hand-made FTP server that stops mid-reply, and a real sshd whose
// session processes are stopped. Every operation ends with the cause within the stall limit
// (shortened here), an interrupt ends a blocked one at once, and the host stays answerable.
#include "platform/local_file_writer.hpp"
#include "platform/random.hpp"
#include "protocols/ftp_session.hpp"
#include "protocols/sftp_session.hpp"
#include "protocols/stall_limit.hpp"
#include "support/scripted_ftp.hpp"
#include "support/serve_process.hpp"
#include "support/sshd.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <dirent.h>
#include <fstream>
#include <future>
#include <mutex>
#include <set>

namespace tamsel {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::ScriptedFtpServer;
namespace fs = std::filesystem;

// The tests' stall limit, in whole seconds; set before anything in the process reads it.
constexpr char const* k_test_limit = "2";

void shorten_stall_limit()
{
    ::setenv("TAMSEL_STALL_LIMIT_SECS", k_test_limit, 1);
}

// How long past the limit a stalled call may take to end: libssh2 counts whole seconds, and the
// machine is shared.
constexpr auto k_slack = 3s;
// What "at once" means for an interrupt.
constexpr auto k_interrupt_limit = 1500ms;

// Calls `progress` signal once the first bytes have arrived.
class FirstBytes {
public:
    ProgressCallback callback()
    {
        return [this](std::uint64_t) {
            std::call_once(m_once, [&] { m_arrived.set_value(); });
            return ProgressControl::Continue;
        };
    }
    [[nodiscard]] bool wait() { return m_arrived.get_future().wait_for(30s) == std::future_status::ready; }

private:
    std::once_flag m_once;
    std::promise<void> m_arrived;
};

std::shared_ptr<FtpSession> open_ftp(ScriptedFtpServer const& server)
{
    auto session = FtpSession::open(Protocol::Ftp, "127.0.0.1", server.port(), "me", "secret");
    if (!session)
        throw std::runtime_error(session.error());
    return *session;
}

// Every process below `pid`, children before grandchildren.
std::vector<pid_t> descendants(pid_t pid)
{
    std::map<pid_t, std::vector<pid_t>> children;
    std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
    while (dirent* entry = ::readdir(proc.get())) {
        pid_t child = std::atoi(entry->d_name);
        if (child <= 0)
            continue;
        std::ifstream stat(fs::path("/proc") / entry->d_name / "stat");
        std::string line;
        if (!std::getline(stat, line))
            continue;
        // "pid (name) state ppid ...": the name may hold spaces, the last ")" ends it.
        std::istringstream rest(line.substr(line.rfind(')') + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        children[parent].push_back(child);
    }
    std::vector<pid_t> found { pid };
    for (std::size_t i = 0; i < found.size(); ++i) {
        for (pid_t child : children[found[i]])
            found.push_back(child);
    }
    found.erase(found.begin());
    return found;
}

// Stops the sshd processes serving the connections open now (the listener goes on taking new
// ones) until destroyed.
class StoppedSessions {
public:
    explicit StoppedSessions(test::SshServer const& server)
    {
        std::ifstream pid_file(server.dir() / "sshd.pid");
        pid_t listener = 0;
        pid_file >> listener;
        m_stopped = descendants(listener);
        for (pid_t pid : m_stopped)
            ::kill(pid, SIGSTOP);
    }
    ~StoppedSessions()
    {
        for (pid_t pid : m_stopped)
            ::kill(pid, SIGCONT);
    }
    StoppedSessions(StoppedSessions const&) = delete;
    StoppedSessions& operator=(StoppedSessions const&) = delete;

    [[nodiscard]] std::size_t count() const { return m_stopped.size(); }

private:
    std::vector<pid_t> m_stopped;
};

}

class FtpStall : public ::testing::Test {
protected:
    static void SetUpTestSuite() { shorten_stall_limit(); }

    test::TempDir m_temp;
};

TEST_F(FtpStall, ASilentServerEndsEachOperationWithTheCauseWithinTheLimit)
{
    struct Case {
        char const* name;
        ScriptedFtpServer::Script script;
        std::function<std::string(FtpSession&, fs::path const&)> run;
        std::string error;
    };
    auto error_of = [](auto result) { return result ? std::string("<succeeded>") : result.error(); };
    Case const cases[] = {
        { "download that stops after 1000 bytes", { .content = std::string(200'000, 'd'), .stall_download_after = 1000 },
            [&](FtpSession& session, fs::path const& local) { return error_of(session.download("/file", local)); },
            "FTP download read failed: " + no_data_text() },
        { "listing never answered", { .silent_at = { "LIST" } },
            [&](FtpSession& session, fs::path const&) { return error_of(session.list_dir("/")); },
            "FTP list failed: " + no_data_text() },
        { "command never answered", { .silent_at = { "MKD" } },
            [&](FtpSession& session, fs::path const&) { return error_of(session.make_dir("/new")); },
            "FTP mkdir failed: " + no_data_text() },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedFtpServer server(c.script);
        auto session = open_ftp(server);
        auto started = Clock::now();
        EXPECT_EQ(c.run(*session, m_temp.path() / "local"), c.error);
        EXPECT_LT(Clock::now() - started, stall_limit() + k_slack);
        // A stall is not the end of the session: the next call opens a new control connection.
        EXPECT_FALSE(session->connection_lost());
        auto after = session->stat("/file");
        EXPECT_TRUE(after) << after.error();
    }
}

TEST_F(FtpStall, AnInterruptEndsABlockedDownloadAtOnceKeepsThePartialFileAndEndsTheSession)
{
    ScriptedFtpServer server({ .content = std::string(200'000, 'd'), .stall_download_after = 1000 });
    auto session = open_ftp(server);
    auto local = m_temp.path() / "partial";
    FirstBytes first;
    auto download = std::async(std::launch::async, [&] { return session->download("/file", local, first.callback()); });
    ASSERT_TRUE(first.wait());

    auto asked = Clock::now();
    session->interrupt();
    ASSERT_EQ(download.wait_for(10s), std::future_status::ready);
    EXPECT_LT(Clock::now() - asked, k_interrupt_limit);
    auto outcome = download.get();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "FTP download read failed: the connection was closed");
    // What arrived stays beside the target, for a resume.
    EXPECT_EQ(fs::file_size(partial_path(local.string())), 1000u);

    EXPECT_TRUE(session->connection_lost());
    asked = Clock::now();
    auto later = session->stat("/file");
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error(), "FTP stat failed: the connection was closed");
    EXPECT_LT(Clock::now() - asked, k_interrupt_limit);
}

class SftpStall : public test::SshTest {
protected:
    static void SetUpTestSuite()
    {
        shorten_stall_limit();
        SshTest::SetUpTestSuite();
    }

    std::shared_ptr<SftpSession> open_sftp()
    {
        auto session = SftpSession::open("127.0.0.1", server().port(), server().user(), server().password(), std::nullopt);
        if (!session)
            throw std::runtime_error(session.error());
        return *session;
    }

    test::TempDir m_temp;
};

TEST_F(SftpStall, AStoppedServerEndsADownloadAndEveryLaterCallWithTheCause)
{
    auto remote = server().root() / "big.bin";
    test::write_random_file(remote, 64 * 1024 * 1024, 7);
    server().give_to_user(remote);
    auto session = open_sftp();
    auto local = m_temp.path() / "big.bin";

    std::optional<StoppedSessions> stopped;
    std::once_flag once;
    ProgressCallback stop_the_server = [&](std::uint64_t) {
        std::call_once(once, [&] { stopped.emplace(server()); });
        return ProgressControl::Continue;
    };
    auto started = Clock::now();
    auto outcome = session->download(remote.string(), local.string(), stop_the_server);
    ASSERT_TRUE(stopped && stopped->count() > 0) << "no session process was found to stop";
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "read remote file failed: " + no_data_text());
    EXPECT_LT(Clock::now() - started, stall_limit() + k_slack);
    EXPECT_GT(fs::file_size(partial_path(local.string())), 0u) << "what arrived stays beside, for a resume";

    // The connection is gone: later calls fail at once instead of waiting once more.
    EXPECT_TRUE(session->connection_lost());
    auto asked = Clock::now();
    auto listed = session->list_dir(server().root().string());
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error(), "SFTP subsystem failed: " + no_data_text());
    EXPECT_LT(Clock::now() - asked, k_interrupt_limit);

    // Another connection to the same server is not held up.
    auto other = open_sftp();
    auto fine = other->stat(remote.string());
    EXPECT_TRUE(fine) << fine.error();
}

TEST_F(SftpStall, AnInterruptEndsACallBlockedOnAStoppedServerAtOnce)
{
    auto session = open_sftp();
    ASSERT_TRUE(session->home_dir());
    StoppedSessions stopped(server());
    ASSERT_GT(stopped.count(), 0u);
    auto listing = std::async(std::launch::async, [&] { return session->list_dir(server().root().string()); });
    // The call is waiting on the server; it would end by itself only at the stall limit.
    ASSERT_EQ(listing.wait_for(300ms), std::future_status::timeout);
    auto asked = Clock::now();
    session->interrupt();
    ASSERT_EQ(listing.wait_for(10s), std::future_status::ready);
    EXPECT_LT(Clock::now() - asked, k_interrupt_limit);
    auto outcome = listing.get();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "readdir failed: the connection was closed");
    EXPECT_TRUE(session->connection_lost());
}

// The whole host over --serve: a stalled server holds neither local commands, nor other
// connections, nor a cancel, nor the end of the process.
class StalledHost : public ::testing::Test {
protected:
    static Json ftp_params(std::uint16_t port)
    {
        return { { "id", uuid_v4() }, { "label", "stalled" }, { "protocol", "ftp" }, { "host", "127.0.0.1" },
            { "port", port }, { "username", "me" }, { "password", "secret" }, { "keyPath", nullptr } };
    }

    static std::string connect(test::ServeProcess& host, std::uint16_t port)
    {
        return host.ok("connect", { { "params", ftp_params(port) } }).get<std::string>();
    }

    static std::string download(test::ServeProcess& host, std::string const& connection, fs::path const& local)
    {
        return host
            .ok("enqueue_transfer",
                { { "kind", "download" }, { "connectionId", connection }, { "localPath", local.string() },
                    { "remotePath", "/file" }, { "fileName", "file" }, { "totalBytes", 200'000 } })
            .get<std::string>();
    }

    static bool is_event(Json const& frame, std::string_view event, std::string const& id)
    {
        return frame.value("event", "") == event && frame["payload"].value("id", "") == id;
    }

    // Waits until the task's data has started to arrive (a quiet run is also reported, with
    // nothing moved, when its lane takes long to open).
    static void wait_receiving(test::ServeProcess& host, std::string const& id)
    {
        ASSERT_TRUE(host.wait_for_event(
            [&](Json const& frame) {
                return is_event(frame, "transfer-progress", id)
                    && frame["payload"].value("transferred_bytes", std::uint64_t(0)) > 0;
            },
            30s));
    }

    test::TempDir m_temp;
};

TEST_F(StalledHost, LocalCommandsOtherConnectionsCancelAndQuitAreNotHeldUp)
{
    // The limit is long here: everything below must happen while the server is still stalled.
    test::ServeProcess host({ .env = { { "TAMSEL_STALL_LIMIT_SECS", "120" } } });
    ScriptedFtpServer stalled({ .content = std::string(200'000, 'd'), .stall_download_after = 1000, .silent_at = { "LIST" } });
    ScriptedFtpServer healthy({ .content = "12345" });
    auto connection = connect(host, stalled.port());

    // Far more listings than there are threads for network commands, all stuck behind the first.
    auto page = host.open_page();
    for (int i = 0; i < 40; ++i)
        page->send(Json { { "id", 1000 + i }, { "cmd", "remote_list" }, { "args", { { "connectionId", connection }, { "path", "/" } } } }.dump());
    auto first_cancel = download(host, connection, m_temp.path() / "cancelled.part");
    wait_receiving(host, first_cancel);

    auto asked = Clock::now();
    auto listed = host.call("local_list", { { "path", m_temp.path().string() } }, 5s);
    EXPECT_TRUE(listed.contains("ok")) << listed.dump();
    auto other = host.call("connect", { { "params", ftp_params(healthy.port()) } }, 10s);
    ASSERT_TRUE(other.contains("ok")) << other.dump();
    auto other_listing = host.call("remote_list", { { "connectionId", other["ok"] }, { "path", "/" } }, 10s);
    EXPECT_TRUE(other_listing.contains("ok")) << other_listing.dump();
    EXPECT_LT(Clock::now() - asked, 10s);

    // A cancel ends the stalled transfer within about a second, and only then says so.
    auto events_before = host.events().size();
    asked = Clock::now();
    host.ok("cancel_task", { { "id", first_cancel } });
    auto cancelled = host.wait_for_event(
        [&](Json const& frame) { return is_event(frame, "transfer-removed", first_cancel); }, 10s);
    ASSERT_TRUE(cancelled);
    EXPECT_LT(Clock::now() - asked, k_interrupt_limit);
    std::vector<std::string> story;
    auto events = host.events();
    for (auto i = events_before; i < events.size(); ++i) {
        if (events[i]["payload"].value("id", "") == first_cancel)
            story.push_back(events[i]["event"].get<std::string>() + " " + events[i]["payload"].value("state", Json()).dump());
    }
    EXPECT_EQ(story, (std::vector<std::string> { "transfer-state-changed \"cancelled\"", "transfer-removed null" }));

    // Quitting during a stalled transfer takes no more than a few seconds and keeps what arrived.
    auto kept = m_temp.path() / "kept.part";
    wait_receiving(host, download(host, connection, kept));
    asked = Clock::now();
    host.stop();
    EXPECT_LT(Clock::now() - asked, 5s);
    ASSERT_TRUE(fs::exists(partial_path(kept.string())));
    EXPECT_EQ(fs::file_size(partial_path(kept.string())), 1000u);
}

}

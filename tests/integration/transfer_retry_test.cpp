// Transfers whose connection drops are retried over a new one, against sshd and vsftpd on
// loopback restarted or stopped under them: a folder job carries on where it was cut; a server
// that stays down fails the task after its retries; a refusal fails it at once.
#include "support/ftp_servers.hpp"
#include "support/serve_process.hpp"
#include "support/sshd.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"
#include "transfers/transfer_worker.hpp"
#include "unit/transfer_test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>

namespace tamsel {

namespace {

using namespace std::chrono_literals;
using test::FtpServerFamily;
using test::FtpServerOptions;
using test::ServeProcess;
namespace fs = std::filesystem;

// One server under test, as the test needs to handle it.
struct Side {
    std::string name;
    Json params;
    // Where the test's files are, as the server names the folder and on disk.
    std::string remote_root;
    fs::path disk_root;
    std::function<void(int)> signal_sessions;
    std::function<void()> down;
    std::function<void()> up;
};

bool is_state(Json const& frame, std::string const& id)
{
    return frame.value("event", "") == "transfer-state-changed" && frame["payload"].value("id", "") == id;
}

bool is_retrying(Json const& state)
{
    return state.is_object() && state.contains("retrying");
}

// Everything below `root`: folders as "<dir>", files by their size and a digest of their bytes.
std::map<std::string, std::string> tree_of(fs::path const& root)
{
    std::map<std::string, std::string> tree;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        auto relative = fs::relative(it->path(), root).string();
        if (it->is_directory()) {
            tree[relative] = "<dir>";
        } else {
            auto content = test::read_file(it->path());
            tree[relative] = std::to_string(content.size()) + " bytes #" + std::to_string(std::hash<std::string> {}(content));
        }
    }
    return tree;
}

// The worker of a host in this process, with short retry waits, over a real connection made by
// the "connect" command.
class WorkerHost {
public:
    explicit WorkerHost(std::vector<std::chrono::milliseconds> waits)
    {
        auto& app = m_app.app();
        app.queue = std::make_shared<TransferQueue>();
        app.folder_jobs = std::make_shared<FolderJobs>();
        app.queue->set_event_sink(m_events.sink());
        m_worker = TransferWorker::create({ app.queue, app.connections, app.max_concurrent, app.auto_clear_secs,
                                              app.folder_jobs, app.preserve_times, app.conflict_mode, app.conflicts, app.session_logs, std::move(waits) },
            m_runtime.io(), m_runtime.transfers());
        m_worker->start();
    }

    ~WorkerHost()
    {
        m_worker->stop();
        m_runtime.stop();
    }

    test::TestApp& app() { return m_app; }
    test::EventLog& events() { return m_events; }

    std::string download(std::string const& connection, std::string const& remote, fs::path const& local)
    {
        auto id = m_app.ok("enqueue_transfer",
            { { "kind", "download" }, { "connectionId", connection }, { "localPath", local.string() },
                { "remotePath", remote }, { "fileName", local.filename().string() }, { "totalBytes", 1000 } });
        return id.is_string() ? id.get<std::string>() : std::string();
    }

    // The task's failure, once it has failed (empty when it does not within the time).
    std::string failure_of(std::string const& id)
    {
        std::string failure;
        test::eventually(
            [&] {
                auto task = m_app.app().queue->get(id);
                if (task && task->state.is(TaskState::Kind::Failed))
                    failure = task->state.message();
                return !failure.empty();
            },
            60s);
        return failure;
    }

private:
    test::TestApp m_app;
    Runtime m_runtime { 1, 1, 4 };
    test::EventLog m_events;
    std::shared_ptr<TransferWorker> m_worker;
};

}

class TransferRetry : public test::SshTest {
protected:
    Side sftp_side()
    {
        return { "sshd", server().connect_params(), server().root().string(), server().root(),
            [](int signal) { server().signal_sessions(signal); }, [] { server().down(); }, [] { server().up(); } };
    }

    static Side ftp_side(test::FtpServer& ftp)
    {
        return { "vsftpd", ftp.connect_params(), "", ftp.root(), [&ftp](int signal) { ftp.signal_sessions(signal); },
            [&ftp] { ftp.down(); }, [&ftp] { ftp.up(); } };
    }
};

// A server killed mid-job with every connection it served, and started again on the same port:
// the folder job waits as {"retrying": n}, goes on over new sessions and ends with the whole tree,
// byte for byte.
TEST_F(TransferRetry, AFolderJobWhoseServerRestartsMidJobCompletesThroughRetrying)
{
    START_FTP_SERVER(ftp, FtpServerFamily::Vsftpd, FtpServerOptions { .max_rate = 8 << 20 });
    for (auto const& side : { sftp_side(), ftp_side(*ftp) }) {
        SCOPED_TRACE(side.name);
        auto source = side.disk_root / "job";
        fs::create_directories(source / "inner" / "empty");
        test::write_random_file(source / "first.txt", 3000, 1);
        test::write_random_file(source / "inner" / "second.bin", 200'000, 2);
        test::write_random_file(source / "inner" / "big.bin", 48 << 20, 3);
        test::write_file(source / "zero", "");

        ServeProcess app;
        test::trust_server(app.home(), server());
        test::TempDir local;
        auto connection = app.ok("connect", { { "params", side.params } }).get<std::string>();
        app.ok("set_max_concurrent", { { "n", 2 } });
        auto id = app.ok("enqueue_transfer",
                         { { "kind", "download" }, { "connectionId", connection },
                             { "localPath", (local.path() / "job").string() }, { "remotePath", side.remote_root + "/job" },
                             { "fileName", "job" }, { "totalBytes", 0 } })
                      .get<std::string>();
        ASSERT_TRUE(app.wait_for_event(
            [&](Json const& frame) {
                return frame.value("event", "") == "transfer-progress" && frame["payload"].value("id", "") == id
                    && frame["payload"].value("transferred_bytes", std::uint64_t(0)) > 0;
            },
            60s));
        // Held where it is, then gone with every connection, as in a crash and restart.
        side.signal_sessions(SIGSTOP);
        for (auto const& frame : app.events())
            ASSERT_FALSE(is_state(frame, id) && frame["payload"]["state"] == "completed") << "done before the restart";
        side.signal_sessions(SIGKILL);
        side.down();
        side.up();

        auto ended = app.wait_for_event(
            [&](Json const& frame) { return is_state(frame, id) && !is_retrying(frame["payload"]["state"])
                                         && frame["payload"]["state"] != "running" && frame["payload"]["state"] != "queued"; },
            120s);
        ASSERT_TRUE(ended);
        EXPECT_EQ((*ended)["payload"]["state"], "completed") << (*ended).dump();
        bool retried = false;
        for (auto const& frame : app.events())
            retried = retried || (is_state(frame, id) && is_retrying(frame["payload"]["state"]));
        EXPECT_TRUE(retried);
        EXPECT_EQ(tree_of(local.path() / "job"), tree_of(source));
    }
}

// A server stopped for good: the download waits through its three retries and fails with the
// last error, the reconnection's. A missing file, asked of a server that is up, fails at once.
TEST_F(TransferRetry, ADownloadFromAServerThatStaysDownFailsAfterItsRetriesAndAMissingFileAtOnce)
{
    START_FTP_SERVER(ftp, FtpServerFamily::Vsftpd);
    test::trust_server(home().path(), server());
    for (auto const& side : { sftp_side(), ftp_side(*ftp) }) {
        SCOPED_TRACE(side.name);
        test::write_random_file(side.disk_root / "there.bin", 1000, 4);
        WorkerHost host({ 50ms, 100ms, 150ms });
        test::TempDir local;
        auto connection = host.app().ok("connect", { { "params", side.params } }).get<std::string>();

        auto missing = host.download(connection, side.remote_root + "/missing.bin", local.path() / "missing.bin");
        EXPECT_FALSE(host.failure_of(missing).empty());
        auto story = host.events().story(missing);
        EXPECT_EQ(std::count_if(story.begin(), story.end(), [](auto const& entry) { return entry.find("retrying") != std::string::npos; }), 0)
            << Json(story).dump();

        side.down();
        auto id = host.download(connection, side.remote_root + "/there.bin", local.path() / "there.bin");
        auto failure = host.failure_of(id);
        side.up();
        EXPECT_NE(failure.find("refused"), std::string::npos) << failure;
        std::vector<std::string> waits;
        for (auto const& entry : host.events().story(id)) {
            if (entry.find("retrying") != std::string::npos)
                waits.push_back(entry);
        }
        EXPECT_EQ(waits, (std::vector<std::string> { R"({"retrying":1})", R"({"retrying":2})", R"({"retrying":3})" }));
        std::string said;
        for (auto const& line : host.app().ok("get_session_log", { { "connectionId", connection } }))
            said += line.value("text", "") + "\n";
        EXPECT_NE(said.find("(attempt 3 of 3)"), std::string::npos) << said;
    }
}

}

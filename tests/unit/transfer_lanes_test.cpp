// The worker's lanes: sessions of a connection's own for its transfers, opened through the
// connection's opener, reused, capped by a refusing server, closed when idle or disconnected.
#include "app/runtime.hpp"
#include "commands/transfer_commands.hpp"
#include "protocols/connection_registry.hpp"
#include "transfers/transfer_worker.hpp"
#include "support/temp_dir.hpp"
#include "unit/transfer_test_support.hpp"

#include <gtest/gtest.h>

#include <set>

namespace tamsel {

namespace {

using namespace std::chrono_literals;
using test::eventually;

// What the sessions of one test did: which session moved each file, which have closed, and a
// gate that holds transfers of paths starting with "/held" until the test opens it.
class LaneLog {
public:
    void served(std::string const& remote, int session)
    {
        std::unique_lock lock(m_mutex);
        m_served[remote] = session;
        if (remote.starts_with("/held"))
            m_changed.wait(lock, [&] { return m_open; });
    }
    // A session began a part of a split download.
    void part_begun()
    {
        std::lock_guard lock(m_mutex);
        ++m_parts_begun;
    }
    [[nodiscard]] int parts_begun() const
    {
        std::lock_guard lock(m_mutex);
        return m_parts_begun;
    }
    void closed(int session)
    {
        std::lock_guard lock(m_mutex);
        m_closed.insert(session);
        m_changed.notify_all();
    }
    void open_gate()
    {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }
    [[nodiscard]] std::map<std::string, int> served() const
    {
        std::lock_guard lock(m_mutex);
        return m_served;
    }
    [[nodiscard]] std::set<int> closed() const
    {
        std::lock_guard lock(m_mutex);
        return m_closed;
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<std::string, int> m_served;
    std::set<int> m_closed;
    bool m_open { false };
    int m_parts_begun { 0 };
};

// A session that moves a file at once, fails one whose path starts with "/fail", waits on one
// whose path starts with "/stuck" until it is interrupted (a silent server), notes its closing,
// and says its connection is gone once interrupted or once the test has lost it. A file whose
// path starts with "/split" has 40 MiB, and each part of it waits like a stuck file.
class LaneSession final : public RemoteSession {
public:
    LaneSession(int number, LaneLog& log)
        : m_number(number)
        , m_log(log)
    {
    }
    ~LaneSession() override { m_log.closed(m_number); }

    SessionResult<std::vector<FileEntry>> list_dir(std::string const&) override { return std::vector<FileEntry> {}; }
    using RemoteSession::download;
    using RemoteSession::upload;
    SessionResult<void> upload(std::string const&, std::string const& remote, ProgressCallback const& progress,
        TransferPlan&) override
    {
        return move(remote, progress);
    }
    SessionResult<void> download(std::string const& remote, std::string const&, ProgressCallback const& progress,
        TransferPlan&) override
    {
        return move(remote, progress);
    }
    SessionResult<void> make_dir(std::string const&) override { return {}; }
    SessionResult<void> rename(std::string const&, std::string const&) override { return {}; }
    SessionResult<void> remove_entry(std::string const&) override { return {}; }
    SessionResult<FileEntry> stat(std::string const& remote) override
    {
        if (!remote.starts_with("/split"))
            return std::unexpected(std::string("not used"));
        return FileEntry { remote.substr(1), remote, EntryKind::File, 40ull << 20, std::nullopt };
    }
    [[nodiscard]] bool downloads_parts() const override { return true; }
    SessionResult<void> download_part(std::string const&, FilePart const&, LocalFileWriter&,
        ProgressCallback const& progress) override
    {
        m_log.part_begun();
        if (progress)
            (void)progress(10);
        return wait_for_interrupt();
    }
    SessionResult<std::string> home_dir() override { return std::string("/"); }

    // The server has closed this session's connection.
    void lose() { m_lost = true; }
    [[nodiscard]] int number() const { return m_number; }

    void interrupt() override
    {
        std::lock_guard lock(m_mutex);
        m_interrupted = true;
        m_changed.notify_all();
    }
    [[nodiscard]] bool connection_lost() const override
    {
        std::lock_guard lock(m_mutex);
        return m_interrupted || m_lost;
    }

private:
    SessionResult<void> move(std::string const& remote, ProgressCallback const& progress)
    {
        m_log.served(remote, m_number);
        if (progress)
            (void)progress(10);
        if (remote.starts_with("/fail"))
            return std::unexpected(std::string("connection reset"));
        if (remote.starts_with("/stuck"))
            return wait_for_interrupt();
        return {};
    }

    SessionResult<void> wait_for_interrupt()
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_interrupted; });
        return std::unexpected(std::string("read failed: the connection was closed"));
    }

    int m_number;
    LaneLog& m_log;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_interrupted { false };
    std::atomic<bool> m_lost { false };
};

constexpr int k_pane = 0;

class TransferLanes : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_app.queue = std::make_shared<TransferQueue>();
        m_app.connections = std::make_shared<ConnectionRegistry>();
        m_app.max_concurrent = std::make_shared<std::atomic<std::uint32_t>>(2);
        m_app.auto_clear_secs = std::make_shared<std::atomic<std::uint32_t>>(0);
        m_app.queue->set_event_sink(m_events.sink());
        m_app.connections->register_session("conn", std::make_shared<LaneSession>(k_pane, m_log), [this] { return open(); });
        m_worker = TransferWorker::create({ m_app.queue, m_app.connections, m_app.max_concurrent, m_app.auto_clear_secs },
            m_runtime.io(), m_runtime.blocking(), m_clock.clock());
    }

    void TearDown() override
    {
        m_log.open_gate();
        m_worker->stop();
        m_runtime.stop();
    }

    // The connection's opener: a new session while the server takes one, else its refusal.
    SessionResult<std::shared_ptr<RemoteSession>> open()
    {
        std::lock_guard lock(m_open_mutex);
        ++m_open_attempts;
        if (m_opened >= m_server_takes)
            return std::unexpected(std::string("421 There are too many connections from your internet address."));
        return std::make_shared<LaneSession>(++m_opened, m_log);
    }

    std::vector<std::string> enqueue_all(std::vector<std::string> const& remotes)
    {
        std::vector<std::string> ids;
        for (auto const& remote : remotes) {
            auto id = enqueue_transfer(m_app, TransferKind::Upload, "conn", "/tmp/local" + remote, remote, "f", 10);
            EXPECT_TRUE(id);
            ids.push_back(*id);
        }
        return ids;
    }

    // Ticks until no task is queued or running any more.
    bool settle()
    {
        return eventually([&] {
            m_worker->tick();
            for (auto const& task : m_app.queue->list()) {
                if (task.state.is(TaskState::Kind::Queued) || task.state.is(TaskState::Kind::Running))
                    return false;
            }
            return m_worker->running_count() == 0;
        });
    }

    [[nodiscard]] std::vector<std::string> states(std::vector<std::string> const& ids) const
    {
        std::vector<std::string> found;
        for (auto const& id : ids) {
            auto task = m_app.queue->get(id);
            found.push_back(!task ? "<gone>" : task->state.message().empty() ? Json(task->state).dump() : task->state.message());
        }
        return found;
    }

    // Before the app: its registry's sessions note their closing here.
    LaneLog m_log;
    Runtime m_runtime { 1, 8 };
    AppState m_app;
    test::ManualClock m_clock;
    test::EventLog m_events;
    std::shared_ptr<TransferWorker> m_worker;
    std::mutex m_open_mutex;
    int m_server_takes { 100 };
    int m_opened { 0 };
    int m_open_attempts { 0 };
};

}

TEST_F(TransferLanes, TransfersRunOnSessionsOfTheirOwnReusedForTheNextFiles)
{
    std::vector<std::string> remotes;
    for (int i = 0; i < 8; ++i)
        remotes.push_back("/f" + std::to_string(i));
    auto ids = enqueue_all(remotes);

    ASSERT_TRUE(settle());
    EXPECT_EQ(states(ids), std::vector<std::string>(ids.size(), "\"completed\""));
    std::set<int> sessions;
    for (auto const& [remote, session] : m_log.served())
        sessions.insert(session);
    // Never the pane's session; never more sessions than the limit (one when every file ended
    // before the next one started).
    EXPECT_FALSE(sessions.contains(k_pane));
    EXPECT_LE(m_opened, 2);
    EXPECT_EQ(sessions.size(), static_cast<std::size_t>(m_opened));
    EXPECT_TRUE(m_log.closed().empty());
}

TEST_F(TransferLanes, AServerThatRefusesMoreSessionsLeavesTheTasksWaitingForTheLanesItTook)
{
    m_server_takes = 2;
    m_app.max_concurrent->store(4);
    std::vector<std::string> remotes;
    for (int i = 0; i < 10; ++i)
        remotes.push_back("/f" + std::to_string(i));
    auto ids = enqueue_all(remotes);

    ASSERT_TRUE(settle());
    EXPECT_EQ(states(ids), std::vector<std::string>(ids.size(), "\"completed\""));
    for (auto const& [remote, session] : m_log.served())
        EXPECT_TRUE(session == 1 || session == 2) << remote << " on session " << session;
    // Once refused, the pool stops asking while its sessions are open: the four first attempts,
    // and a second try of those refused before any session had counted as open.
    EXPECT_LE(m_open_attempts, 6);
}

TEST_F(TransferLanes, ATaskFailsWithTheServersWordsWhenNoLaneCanOpenAtAll)
{
    m_server_takes = 0;
    auto ids = enqueue_all({ "/a" });

    ASSERT_TRUE(settle());
    EXPECT_EQ(states(ids), (std::vector<std::string> { "421 There are too many connections from your internet address." }));
    EXPECT_TRUE(m_log.served().empty());
}

TEST_F(TransferLanes, ASessionWhoseTransferFailedIsClosedAndNotUsedAgain)
{
    m_app.max_concurrent->store(1);
    auto ids = enqueue_all({ "/fail", "/ok" });

    ASSERT_TRUE(settle());
    EXPECT_EQ(states(ids), (std::vector<std::string> { "connection reset", "\"completed\"" }));
    EXPECT_EQ(m_log.served(), (std::map<std::string, int> { { "/fail", 1 }, { "/ok", 2 } }));
    EXPECT_EQ(m_log.closed(), std::set<int> { 1 });
}

TEST_F(TransferLanes, IdleLanesCloseAfterAMinute)
{
    enqueue_all({ "/a", "/b" });
    ASSERT_TRUE(settle());
    // One lane, or two when the second task started before the first had ended.
    std::set<int> lanes;
    for (auto const& [remote, session] : m_log.served())
        lanes.insert(session);

    m_clock.advance(TransferWorker::k_lane_idle_limit - 1s);
    m_worker->tick();
    EXPECT_TRUE(m_log.closed().empty());
    m_clock.advance(1s);
    m_worker->tick();
    EXPECT_EQ(m_log.closed(), lanes);

    // The next file opens a lane again.
    enqueue_all({ "/c" });
    ASSERT_TRUE(settle());
    EXPECT_EQ(m_log.served().at("/c"), m_opened);
    EXPECT_FALSE(lanes.contains(m_opened));
}

TEST_F(TransferLanes, DisconnectClosesIdleLanesAtOnceAndBusyOnesWhenTheirRunsEnd)
{
    // "/held" first: it holds its lane, so "/a" gets a lane of its own.
    auto ids = enqueue_all({ "/held", "/a" });
    m_worker->tick();
    // "/held" is moving on its lane, and "/a"'s lane is back in the pool.
    ASSERT_TRUE(eventually([&] { return m_log.served().contains("/held"); }));
    ASSERT_TRUE(m_events.wait_for(ids[1], "completed"));
    ASSERT_TRUE(eventually([&] { return m_app.connections->find_lanes("conn")->busy_count() == 1; }));

    m_app.connections->remove_session("conn");
    // The pane's session and the idle lane close; the lane still moving a file stays open.
    std::set<int> idle_lane { m_log.served().at("/a") };
    idle_lane.insert(k_pane);
    EXPECT_EQ(m_log.closed(), idle_lane);

    m_log.open_gate();
    ASSERT_TRUE(m_events.wait_for(ids[0], "completed"));
    ASSERT_TRUE(eventually([&] { return m_log.closed().size() == 3; }));
}

// A transfer stuck on a silent server takes no report any more: a pause or cancel interrupts its
// session, and the task says it stopped only once its run has ended.
TEST_F(TransferLanes, PauseOrCancelInterruptsAStuckTransferAndIsAnnouncedOnceItHasStopped)
{
    struct Case {
        char const* name;
        Result<void> (*command)(AppState&, std::string);
        std::vector<std::string> story;
    };
    Case const cases[] = {
        { "cancel", cancel_task, { "running", "progress 10", "cancelled", "removed" } },
        { "pause", pause_task, { "running", "progress 10", "paused" } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto ids = enqueue_all({ std::string("/stuck-") + c.name });
        m_worker->tick();
        ASSERT_TRUE(eventually([&] { return m_events.story(ids[0]).size() == 2; }));
        ASSERT_TRUE(c.command(m_app, ids[0]));
        EXPECT_EQ(m_events.story(ids[0]), (std::vector<std::string> { "running", "progress 10" })) << "not while the run holds the session";
        m_worker->tick();
        ASSERT_TRUE(eventually([&] { return m_worker->running_count() == 0; }));
        EXPECT_EQ(m_events.story(ids[0]), c.story);
        EXPECT_TRUE(eventually([&] { return m_app.connections->find_lanes("conn")->open_count() == 0; }))
            << "an interrupted session is not kept for the next transfer";
    }
}

// A download split over lanes it borrowed: a pause or cancel interrupts every part's session,
// the borrowed ones too, so the run ends and none of them is kept.
TEST_F(TransferLanes, PauseOrCancelInterruptsEveryStuckPartOfASplitDownload)
{
    struct Case {
        char const* name;
        Result<void> (*command)(AppState&, std::string);
        std::string last;
    };
    Case const cases[] = {
        { "cancel", cancel_task, "removed" },
        { "pause", pause_task, "paused" },
    };
    test::TempDir local;
    m_app.max_concurrent->store(4);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        int begun = m_log.parts_begun();
        auto id = enqueue_transfer(m_app, TransferKind::Download, "conn", (local.path() / c.name).string(),
            std::string("/split-") + c.name, "f", 40ull << 20);
        ASSERT_TRUE(id);
        m_worker->tick();
        // The run's own lane and the three it borrowed each wait in a part.
        ASSERT_TRUE(eventually([&] { return m_log.parts_begun() == begun + 4; }));
        ASSERT_TRUE(c.command(m_app, *id));
        m_worker->tick();
        ASSERT_TRUE(eventually([&] { return m_worker->running_count() == 0; }));
        auto story = m_events.story(*id);
        ASSERT_FALSE(story.empty());
        EXPECT_EQ(story.back(), c.last) << Json(story).dump();
        EXPECT_TRUE(eventually([&] { return m_app.connections->find_lanes("conn")->open_count() == 0; }))
            << "an interrupted session is not kept for the next transfer";
    }
}

// A server restart leaves the idle lanes dead: the next file opens a new lane instead of failing
// on one of them.
TEST_F(TransferLanes, AnIdleLaneWhoseServerWentAwayMakesWayForANewOne)
{
    m_app.max_concurrent->store(1);
    enqueue_all({ "/a" });
    ASSERT_TRUE(settle());
    auto idle = m_log.served().at("/a");
    std::shared_ptr<RemoteSession> kept;
    {
        // Lost while idle in the pool, as the server's end of its connection goes.
        auto ticket = m_app.connections->find_lanes("conn")->reserve(1);
        ASSERT_TRUE(ticket);
        auto taken = m_app.connections->find_lanes("conn")->take(std::move(*ticket));
        auto* lease = std::get_if<LanePool::Lease>(&taken);
        ASSERT_TRUE(lease);
        auto& session = dynamic_cast<LaneSession&>(lease->session());
        ASSERT_EQ(session.number(), idle);
        session.lose();
        lease->give_back(true, m_clock.now());
    }

    auto ids = enqueue_all({ "/b" });
    ASSERT_TRUE(settle());
    EXPECT_EQ(states(ids), (std::vector<std::string> { "\"completed\"" }));
    EXPECT_NE(m_log.served().at("/b"), idle);
    EXPECT_TRUE(m_log.closed().contains(idle));
}

// The pane's session is reopened with the connection's parameters: once for callers that found
// the same lost session, not at all for one that found a session already replaced, and never
// for a connection that has gone.
TEST_F(TransferLanes, APaneSessionIsReopenedOnceWithTheConnectionsParameters)
{
    auto& registry = *m_app.connections;
    auto lost = registry.find_session("conn");
    int attempts = m_open_attempts;

    auto first = registry.reopen("conn", lost);
    ASSERT_TRUE(first.session);
    EXPECT_TRUE(first.opened);
    EXPECT_EQ(registry.find_session("conn"), first.session);
    EXPECT_EQ(m_open_attempts, attempts + 1);

    // A second caller that found the same lost session gets the new one without opening again.
    auto second = registry.reopen("conn", lost);
    EXPECT_EQ(second.session, first.session);
    EXPECT_FALSE(second.opened);
    EXPECT_EQ(m_open_attempts, attempts + 1);
    // The lost session closes with its last user.
    lost.reset();
    EXPECT_TRUE(m_log.closed().contains(k_pane));

    // A server that takes no session: the reason, and the old session stays in place.
    {
        std::lock_guard lock(m_open_mutex);
        m_server_takes = m_opened;
    }
    auto refused = registry.reopen("conn", first.session);
    EXPECT_FALSE(refused.session);
    EXPECT_EQ(refused.failure, "421 There are too many connections from your internet address.");
    EXPECT_EQ(registry.find_session("conn"), first.session);

    registry.remove_session("conn");
    auto gone = registry.reopen("conn", nullptr);
    EXPECT_FALSE(gone.session);
    EXPECT_TRUE(gone.failure.empty());
    EXPECT_EQ(m_open_attempts, attempts + 2);
}

}

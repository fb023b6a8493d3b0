#include "app/runtime.hpp"
#include "protocols/connection_registry.hpp"
#include "commands/transfer_commands.hpp"
#include "transfers/transfer_worker.hpp"
#include "unit/transfer_test_support.hpp"

#include <gtest/gtest.h>

#include <future>

namespace tamsel {

namespace {

using namespace std::chrono_literals;
using test::eventually;
using Story = std::vector<std::string>;

// The worker on its own run time, with one scripted connection "conn", a clock the test moves
// and the scheduler driven tick by tick (unless a test starts the loop).
class TransferWorkerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_app.queue = std::make_shared<TransferQueue>();
        m_app.connections = std::make_shared<ConnectionRegistry>();
        m_app.max_concurrent = std::make_shared<std::atomic<std::uint32_t>>(2);
        m_app.auto_clear_secs = std::make_shared<std::atomic<std::uint32_t>>(0);
        m_app.queue->set_event_sink(m_events.sink());
        m_app.connections->register_session("conn", m_session);
        m_worker = TransferWorker::create({ m_app.queue, m_app.connections, m_app.max_concurrent, m_app.auto_clear_secs },
            m_runtime.io(), m_runtime.blocking(), m_clock.clock());
    }

    void TearDown() override
    {
        m_session->close();
        m_worker->stop();
        m_runtime.stop();
    }

    // A download of `remote` over "conn" (or another connection id).
    std::string enqueue(std::string const& remote, std::uint64_t total = 1000, std::string const& connection = "conn")
    {
        auto id = enqueue_transfer(m_app, TransferKind::Download, connection, "/tmp/local" + remote, remote,
            remote.substr(1), total);
        EXPECT_TRUE(id);
        return *id;
    }

    void set_limit(std::uint32_t n) { m_app.max_concurrent->store(n); }

    [[nodiscard]] TaskState state_of(std::string const& id) const
    {
        auto task = m_app.queue->get(id);
        return task ? task->state : TaskState::failed("<not listed>");
    }

    // Waits until the number of runs in progress has come down to `n`.
    void wait_running(std::size_t n)
    {
        ASSERT_TRUE(eventually([&] { return m_worker->running_count() == n; })) << m_worker->running_count() << " runs";
    }

    // Ends a transfer successfully and waits until its run has reported the completion.
    void complete(std::string const& id, std::string const& remote)
    {
        m_session->succeed(remote);
        ASSERT_TRUE(m_events.wait_for(id, "completed"));
    }

    Runtime m_runtime { 1, 8 };
    AppState m_app;
    std::shared_ptr<test::ScriptedSession> m_session = std::make_shared<test::ScriptedSession>();
    test::ManualClock m_clock;
    test::EventLog m_events;
    std::shared_ptr<TransferWorker> m_worker;
};

struct LimitCase {
    std::uint32_t limit;
    std::size_t at_once;
};

class ConcurrencyLimit : public TransferWorkerTest, public ::testing::WithParamInterface<LimitCase> { };

}

// The limit's runs start at once, in queue order; each further task starts at the first tick
// after a run has ended, still in queue order.
TEST_P(ConcurrencyLimit, StartsThatManyAtOnceAndTheRestInQueueOrder)
{
    auto [limit, at_once] = GetParam();
    set_limit(limit);
    std::vector<std::string> ids;
    std::vector<std::string> remotes;
    for (int i = 0; i < 5; ++i) {
        remotes.push_back("/f" + std::to_string(i));
        ids.push_back(enqueue(remotes.back()));
    }

    m_worker->tick();
    for (std::size_t i = 0; i < at_once; ++i)
        m_session->wait_started(remotes[i]);
    m_worker->tick();
    EXPECT_EQ(m_events.started(), std::vector<std::string>(ids.begin(), ids.begin() + at_once));
    EXPECT_EQ(m_worker->running_count(), at_once);

    for (std::size_t done = 0; done < ids.size(); ++done) {
        complete(ids[done], remotes[done]);
        wait_running(std::min(at_once, ids.size() - done) - 1);
        m_worker->tick();
        std::size_t next = done + at_once;
        if (next < ids.size())
            m_session->wait_started(remotes[next]);
    }
    EXPECT_EQ(m_events.started(), ids);
    EXPECT_EQ(m_session->most_at_once(), static_cast<int>(at_once));
}

INSTANTIATE_TEST_SUITE_P(Limits, ConcurrencyLimit,
    ::testing::Values(LimitCase { 2, 2 }, LimitCase { 0, 1 }, LimitCase { 1, 1 }, LimitCase { 3, 3 }));

TEST_F(TransferWorkerTest, LoweringTheLimitLetsRunningTransfersFinishBeforeAnotherStarts)
{
    set_limit(3);
    std::vector<std::string> ids;
    for (auto remote : { "/a", "/b", "/c", "/d" })
        ids.push_back(enqueue(remote));
    m_worker->tick();
    for (auto remote : { "/a", "/b", "/c" })
        m_session->wait_started(remote);

    set_limit(1);
    complete(ids[0], "/a");
    wait_running(2);
    m_worker->tick();
    complete(ids[1], "/b");
    wait_running(1);
    m_worker->tick();
    EXPECT_EQ(m_session->starts("/d"), 0);
    EXPECT_EQ(state_of(ids[3]), TaskState::queued());

    complete(ids[2], "/c");
    wait_running(0);
    m_worker->tick();
    m_session->wait_started("/d");
    EXPECT_EQ(m_events.started(), ids);
}

// One run from start to end: the first report goes out at once, later ones at most every
// 100 ms with the speed averaged since the run began (younger than the averaging window), and
// the completion shows every byte.
TEST_F(TransferWorkerTest, ARunReportsRunningThrottledProgressAndCompletion)
{
    std::string id = enqueue("/big", 10'000'000);
    m_worker->tick();
    m_session->wait_started("/big");

    EXPECT_EQ(m_session->report("/big", 65536), ProgressControl::Continue); // at the run's first instant
    m_clock.advance(50ms);
    EXPECT_EQ(m_session->report("/big", 131072), ProgressControl::Continue); // too soon: not reported
    m_clock.advance(60ms);
    EXPECT_EQ(m_session->report("/big", 196608), ProgressControl::Continue);
    m_clock.advance(100ms);
    EXPECT_EQ(m_session->report("/big", 196608), ProgressControl::Continue); // stalled
    complete(id, "/big");

    EXPECT_EQ(m_events.story(id),
        (Story { "running", "progress 65536", "progress 196608", "progress 196608", "progress 10000000", "completed" }));
    auto progress = m_events.payloads(id, k_event_progress);
    ASSERT_EQ(progress.size(), 4u);
    // No time had passed: no speed and so no estimate.
    EXPECT_EQ(progress[0].dump(), Json::parse(R"({"id":")" + id + R"(","transferred_bytes":65536,"speed":0,"eta_secs":null})").dump());
    // 196608 bytes in the run's 110 ms, not the 65536 of the last 60 ms alone.
    EXPECT_EQ(progress[1]["speed"], 1787345);
    EXPECT_EQ(progress[1]["eta_secs"], (10'000'000 - 196608) / 1787345);
    // The stall lowers the average instead of dropping it to 0 at once.
    EXPECT_EQ(progress[2]["speed"], 936228);
    EXPECT_EQ(progress[2]["eta_secs"], (10'000'000 - 196608) / 936228);
    EXPECT_EQ(progress[3]["speed"], 0);
    EXPECT_TRUE(progress[3]["eta_secs"].is_null());

    auto task = m_app.queue->get(id);
    ASSERT_TRUE(task);
    EXPECT_EQ(task->state, TaskState::completed());
    EXPECT_EQ(task->transferred_bytes, 10'000'000u);
    EXPECT_EQ(task->speed, std::optional<std::uint64_t>(0));
    EXPECT_EQ(task->eta_secs, std::nullopt);
    wait_running(0);
}

// A run that goes quiet is reported by the tick, its speed falling over the window to 0, so
// that a stalled transfer never shows its last speed for ever.
TEST_F(TransferWorkerTest, AStalledRunShowsItsSpeedFalling)
{
    std::string id = enqueue("/slow", 100'000'000);
    m_worker->tick();
    m_session->wait_started("/slow");

    m_clock.advance(1s);
    EXPECT_EQ(m_session->report("/slow", 10'000'000), ProgressControl::Continue);
    m_clock.advance(500ms);
    m_worker->tick(); // quiet for too short a time: nothing said
    m_clock.advance(1s);
    m_worker->tick(); // 10 MB in the 2.5 s since the start
    m_clock.advance(2s);
    m_worker->tick(); // nothing moved in the last 3 s
    complete(id, "/slow");

    auto progress = m_events.payloads(id, k_event_progress);
    ASSERT_EQ(progress.size(), 4u);
    EXPECT_EQ(progress[0]["speed"], 10'000'000);
    EXPECT_EQ(progress[0]["eta_secs"], 9);
    EXPECT_EQ(progress[1]["transferred_bytes"], 10'000'000);
    EXPECT_EQ(progress[1]["speed"], 4'000'000);
    EXPECT_EQ(progress[1]["eta_secs"], 22);
    EXPECT_EQ(progress[2]["transferred_bytes"], 10'000'000);
    EXPECT_EQ(progress[2]["speed"], 0);
    EXPECT_TRUE(progress[2]["eta_secs"].is_null());
    EXPECT_EQ(progress[3]["transferred_bytes"], 100'000'000);
    wait_running(0);
}

// A completed task shows what was moved, also when the size was unknown or wrong at enqueue.
TEST_F(TransferWorkerTest, CompletionShowsTheBytesMoved)
{
    struct Case {
        char const* remote;
        std::uint64_t total;
        std::optional<std::uint64_t> moved; // none: an empty file, no report at all
        std::uint64_t total_after;
        std::uint64_t transferred_after;
    };
    Case const cases[] = {
        { "/unknown-size", 0, 5000, 5000, 5000 },
        { "/as-announced", 5000, 5000, 5000, 5000 },
        { "/grew", 100, 5000, 100, 5000 },
        { "/shrank", 10000, 5000, 10000, 10000 },
        { "/empty", 0, std::nullopt, 0, 0 },
    };
    set_limit(1);
    for (auto const& c : cases) {
        std::string id = enqueue(c.remote, c.total);
        m_worker->tick();
        m_session->wait_started(c.remote);
        if (c.moved) {
            m_clock.advance(1s);
            m_session->report(c.remote, *c.moved);
        }
        complete(id, c.remote);
        wait_running(0);
        auto task = m_app.queue->get(id);
        ASSERT_TRUE(task);
        EXPECT_EQ(task->total_bytes, c.total_after) << c.remote;
        EXPECT_EQ(task->transferred_bytes, c.transferred_after) << c.remote;
        auto progress = m_events.payloads(id, k_event_progress);
        ASSERT_FALSE(progress.empty());
        EXPECT_EQ(progress.back()["transferred_bytes"], c.transferred_after) << c.remote;
        if (c.moved && c.total == 0) { // size unknown while running: the estimate says 0
            EXPECT_EQ(progress.front()["eta_secs"], 0) << c.remote;
        }
    }
}

// Paused at a report, the task keeps the figures of its last report; resumed, it is started
// again ahead of tasks enqueued after it and counts up from the first byte.
TEST_F(TransferWorkerTest, PauseThenResumeRestartsFromByteZeroInTheSamePlace)
{
    set_limit(1);
    std::string a = enqueue("/a", 1'000'000);
    std::string b = enqueue("/b");
    enqueue("/c");
    m_worker->tick();
    m_session->wait_started("/a");
    m_session->report("/a", 65536);

    ASSERT_TRUE(pause_task(m_app, a));
    m_clock.advance(200ms);
    EXPECT_EQ(m_session->report("/a", 131072), ProgressControl::Pause);
    m_session->fail("/a", "paused");
    ASSERT_TRUE(m_events.wait_for(a, "paused"));
    wait_running(0);
    auto paused = m_app.queue->get(a);
    ASSERT_TRUE(paused);
    EXPECT_EQ(paused->state, TaskState::paused());
    EXPECT_EQ(paused->transferred_bytes, 65536u);
    EXPECT_EQ(paused->speed, std::optional<std::uint64_t>(0));
    EXPECT_EQ(paused->eta_secs, std::nullopt);

    m_worker->tick(); // a paused task is passed over
    m_session->wait_started("/b");
    ASSERT_TRUE(resume_task(m_app, a));
    complete(b, "/b");
    wait_running(0);
    m_worker->tick();
    m_session->wait_started("/a", 2);
    EXPECT_EQ(m_session->starts("/c"), 0);
    m_session->report("/a", 4096);

    EXPECT_EQ(m_events.story(a),
        (Story { "running", "progress 65536", "paused", "queued", "running", "progress 4096" }));
    EXPECT_EQ(m_events.started(), (std::vector<std::string> { a, b, a }));
}

TEST_F(TransferWorkerTest, CancelEndsARunningTaskAndHoldsBackAQueuedOne)
{
    set_limit(1);
    std::string running = enqueue("/running");
    std::string waiting = enqueue("/waiting");
    m_worker->tick();
    m_session->wait_started("/running");
    m_session->report("/running", 1000);

    ASSERT_TRUE(cancel_task(m_app, waiting));
    ASSERT_TRUE(cancel_task(m_app, running));
    m_clock.advance(1s);
    EXPECT_EQ(m_session->report("/running", 2000), ProgressControl::Cancel);
    m_session->fail("/running", "cancelled");
    ASSERT_TRUE(m_events.wait_for(running, "removed"));
    wait_running(0);

    EXPECT_EQ(m_events.story(running), (Story { "running", "progress 1000", "cancelled", "removed" }));
    m_worker->tick();
    m_worker->tick();
    EXPECT_EQ(m_session->starts("/waiting"), 0);
    auto listed = m_app.queue->list();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].id, waiting);
    EXPECT_EQ(listed[0].state, TaskState::cancelled());
    EXPECT_EQ(m_events.story(waiting), Story { "cancelled" });
}

// "remove_task" does not stop a transfer: it goes on unseen and still says how it ended.
TEST_F(TransferWorkerTest, ARemovedRunningTaskFinishesItsTransfer)
{
    std::string id = enqueue("/a");
    m_worker->tick();
    m_session->wait_started("/a");
    m_session->report("/a", 100);
    ASSERT_TRUE(remove_task(m_app, id));
    m_clock.advance(1s);
    EXPECT_EQ(m_session->report("/a", 200), ProgressControl::Continue);
    complete(id, "/a");
    wait_running(0);
    EXPECT_EQ(m_events.story(id), (Story { "running", "progress 100", "removed", "completed" }));
    EXPECT_EQ(m_app.queue->size(), 0u);
}

TEST_F(TransferWorkerTest, ATaskWhoseConnectionIsGoneFails)
{
    std::string never = enqueue("/a", 10, "never-connected");
    std::string closed = enqueue("/b", 10);
    m_app.connections->remove_session("conn"); // the tab was closed after the drop
    m_worker->tick();
    ASSERT_TRUE(m_events.wait_for(never, "failed: connection not found"));
    ASSERT_TRUE(m_events.wait_for(closed, "failed: connection not found"));
    wait_running(0);
    for (auto const& id : { never, closed }) {
        EXPECT_EQ(m_events.story(id), (Story { "running", "failed: connection not found" }));
        EXPECT_EQ(state_of(id), TaskState::failed("connection not found"));
    }
    EXPECT_EQ(m_session->starts("/b"), 0);
}

TEST_F(TransferWorkerTest, AFailedTransferKeepsTheSessionsTextAndIsNotStartedAgain)
{
    std::string id = enqueue("/a");
    m_worker->tick();
    m_session->wait_started("/a");
    m_session->fail("/a", "open failed");
    ASSERT_TRUE(m_events.wait_for(id, "failed: open failed"));
    wait_running(0);
    m_worker->tick();
    m_worker->tick();
    EXPECT_EQ(m_session->starts("/a"), 1);
    EXPECT_EQ(Json(state_of(id)), Json::parse(R"({"failed":"open failed"})"));
}

TEST_F(TransferWorkerTest, CompletedTasksLeaveTheQueueAfterTheAutoClearDelay)
{
    m_app.auto_clear_secs->store(10);
    std::string done = enqueue("/done");
    std::string failed = enqueue("/failed");
    std::string cancelled = enqueue("/cancelled");
    ASSERT_TRUE(cancel_task(m_app, cancelled));
    m_worker->tick();
    for (auto remote : { "/done", "/failed" })
        m_session->wait_started(remote);
    complete(done, "/done");
    m_session->fail("/failed", "write failed");
    wait_running(0);

    m_clock.advance(9999ms);
    m_worker->tick();
    EXPECT_TRUE(m_app.queue->get(done));
    m_clock.advance(1ms);
    m_worker->tick();
    EXPECT_FALSE(m_app.queue->get(done));
    EXPECT_EQ(m_events.story(done).back(), "removed");

    // Failed and cancelled tasks stay until the user removes them.
    m_clock.advance(1h);
    m_worker->tick();
    EXPECT_EQ(state_of(failed), TaskState::failed("write failed"));
    EXPECT_EQ(state_of(cancelled), TaskState::cancelled());
}

TEST_F(TransferWorkerTest, RaisingAutoClearFromZeroClearsTasksThatAreOldEnough)
{
    std::string old_task = enqueue("/old");
    m_worker->tick();
    m_session->wait_started("/old");
    complete(old_task, "/old");
    wait_running(0);
    m_clock.advance(55s);
    std::string recent = enqueue("/recent");
    m_worker->tick();
    m_session->wait_started("/recent");
    complete(recent, "/recent");
    wait_running(0);
    m_clock.advance(5s);

    m_worker->tick();
    EXPECT_EQ(m_app.queue->size(), 2u);
    m_app.auto_clear_secs->store(10);
    m_worker->tick();
    EXPECT_FALSE(m_app.queue->get(old_task));
    EXPECT_TRUE(m_app.queue->get(recent));
    m_clock.advance(5s);
    m_worker->tick();
    EXPECT_EQ(m_app.queue->size(), 0u);
}

// Completing again (a completed task resumed by hand) starts the delay afresh.
TEST_F(TransferWorkerTest, ATaskCompletedAgainIsClearedByItsLastCompletion)
{
    m_app.auto_clear_secs->store(10);
    std::string id = enqueue("/a");
    m_worker->tick();
    m_session->wait_started("/a");
    complete(id, "/a");
    wait_running(0);
    m_clock.advance(5s);
    ASSERT_TRUE(resume_task(m_app, id));
    m_worker->tick();
    m_session->wait_started("/a", 2);
    m_clock.advance(3s);
    complete(id, "/a");
    wait_running(0);

    m_clock.advance(2s); // 10 s after the first completion, 2 s after the second
    m_worker->tick();
    EXPECT_EQ(state_of(id), TaskState::completed());
    m_clock.advance(8s);
    m_worker->tick();
    EXPECT_FALSE(m_app.queue->get(id));
}

// A resume that reaches a task while its run is still in progress never gives it a second run.
TEST_F(TransferWorkerTest, AResumeBeforeThePauseTookEffectKeepsTheOneRunGoing)
{
    std::string id = enqueue("/a");
    m_worker->tick();
    m_session->wait_started("/a");
    ASSERT_TRUE(pause_task(m_app, id));
    ASSERT_TRUE(resume_task(m_app, id));
    m_worker->tick(); // queued again, but its run is alive
    m_worker->tick();
    EXPECT_EQ(m_session->report("/a", 10), ProgressControl::Continue);
    EXPECT_EQ(state_of(id), TaskState::running());
    complete(id, "/a");
    wait_running(0);
    EXPECT_EQ(m_session->starts("/a"), 1);
    // The pause of a running task is said by its run once it stops, and this one never did.
    EXPECT_EQ(m_events.story(id),
        (Story { "running", "queued", "running", "progress 10", "progress 1000", "completed" }));
}

TEST_F(TransferWorkerTest, AResumeWhileThePausedRunIsEndingStartsItAgainAfterwards)
{
    std::string id = enqueue("/a");
    m_worker->tick();
    m_session->wait_started("/a");
    ASSERT_TRUE(pause_task(m_app, id));
    EXPECT_EQ(m_session->report("/a", 10), ProgressControl::Pause);
    ASSERT_TRUE(resume_task(m_app, id)); // before the session has given up
    m_worker->tick();
    EXPECT_EQ(m_session->starts("/a"), 1);
    m_session->fail("/a", "paused");
    wait_running(0);
    EXPECT_EQ(state_of(id), TaskState::queued()); // the resume stands
    m_worker->tick();
    m_session->wait_started("/a", 2);
    EXPECT_EQ(m_events.story(id), (Story { "running", "queued", "running" }));
}

TEST_F(TransferWorkerTest, StoppingAsksRunningTransfersToStopAndStartsNothingMore)
{
    std::string running = enqueue("/a");
    set_limit(1);
    std::string waiting = enqueue("/b");
    m_worker->tick();
    m_session->wait_started("/a");
    auto stopped = std::async(std::launch::async, [&] { m_worker->stop(); });
    ASSERT_TRUE(eventually([&] { return m_session->report("/a", 10) == ProgressControl::Cancel; }));
    EXPECT_EQ(stopped.wait_for(100ms), std::future_status::timeout); // the run has not ended yet
    m_session->fail("/a", "cancelled");
    ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
    m_worker->tick();
    EXPECT_EQ(m_session->starts("/b"), 0);
    EXPECT_EQ(state_of(waiting), TaskState::queued());
    EXPECT_EQ(m_worker->running_count(), 0u);
}

// The scheduler loop on the run time's timer, with no test driving it.
TEST_F(TransferWorkerTest, TheLoopStartsQueuedTasksOnItsOwn)
{
    m_worker->start();
    std::string first = enqueue("/first");
    m_session->wait_started("/first");
    complete(first, "/first");
    std::string second = enqueue("/second");
    m_session->wait_started("/second");
    ASSERT_TRUE(pause_task(m_app, second));
    m_session->report("/second", 1);
    m_session->fail("/second", "paused");
    wait_running(0);
    ASSERT_TRUE(resume_task(m_app, second));
    m_session->wait_started("/second", 2);
    complete(second, "/second");
    EXPECT_EQ(m_events.started(), (std::vector<std::string> { first, second, second }));
}

// A transfer whose connection dropped waits 2, 8 and 30 s as {"retrying": n} and runs again
// after each wait, no sooner; when the third retry drops too, it fails with that last error.
TEST_F(TransferWorkerTest, ADroppedTransferIsRetriedAfterEachWaitThenFailsWithTheLastError)
{
    std::string id = enqueue("/a");
    m_worker->tick();
    Story expected { "running" };
    int attempt = 0;
    for (auto wait : { 2s, 8s, 30s }) {
        m_session->wait_started("/a", attempt + 1);
        m_session->drop("/a", "read failed: the server closed the connection");
        ++attempt;
        wait_running(0);
        EXPECT_EQ(state_of(id), TaskState::retrying(attempt));
        m_clock.advance(wait - 1ms);
        m_worker->tick();
        EXPECT_EQ(m_session->starts("/a"), attempt) << "started again before its wait was over";
        m_clock.advance(1ms);
        m_worker->tick();
        expected.insert(expected.end(), { Json { { "retrying", attempt } }.dump(), "queued", "running" });
    }
    m_session->wait_started("/a", 4);
    m_session->drop("/a", "read failed: no data from the server for 30 s");
    expected.push_back("failed: read failed: no data from the server for 30 s");
    ASSERT_TRUE(m_events.wait_for(id, expected.back()));
    EXPECT_EQ(m_events.story(id), expected);
    // Started by hand again, it has its three retries afresh. The failure is announced before
    // its run has ended, and a tick skips a task whose run is still going.
    wait_running(0);
    ASSERT_TRUE(resume_task(m_app, id));
    m_worker->tick();
    m_session->wait_started("/a", 5);
    m_session->drop("/a", "dropped again");
    wait_running(0);
    EXPECT_EQ(state_of(id), TaskState::retrying(1));
}

// Failures that another attempt would only meet again fail the task at once, and so does a drop
// of a connection the user has closed meanwhile.
TEST_F(TransferWorkerTest, FailuresARetryCannotFixAreNotRetried)
{
    struct Case {
        char const* name;
        bool dropped;
        bool disconnected;
    };
    for (auto const& c : { Case { "refused by the server", false, false }, Case { "dropped after disconnect", true, true } }) {
        SCOPED_TRACE(c.name);
        std::string remote = std::string("/") + (c.dropped ? "dropped" : "refused");
        std::string id = enqueue(remote);
        m_worker->tick();
        m_session->wait_started(remote);
        if (c.disconnected)
            m_app.connections->remove_session("conn");
        if (c.dropped)
            m_session->drop(remote, "no such file or folder");
        else
            m_session->fail(remote, "no such file or folder");
        ASSERT_TRUE(m_events.wait_for(id, "failed: no such file or folder"));
        EXPECT_EQ(m_events.story(id), (Story { "running", "failed: no such file or folder" }));
    }
}

// Pause, cancel and remove act on a task waiting for its retry at once, and the wait ends
// nothing later; a paused one, resumed, runs again.
TEST_F(TransferWorkerTest, PauseCancelAndRemoveActAtOnceDuringTheWait)
{
    struct Case {
        char const* name;
        Result<void> (*command)(AppState&, std::string);
        char const* shown;
    };
    for (auto const& c : { Case { "pause", pause_task, "paused" }, Case { "cancel", cancel_task, "cancelled" },
             Case { "remove", remove_task, "removed" } }) {
        SCOPED_TRACE(c.name);
        std::string remote = std::string("/") + c.name;
        std::string id = enqueue(remote);
        m_worker->tick();
        m_session->wait_started(remote);
        m_session->drop(remote, "the server closed the connection");
        wait_running(0);
        ASSERT_EQ(state_of(id), TaskState::retrying(1));
        ASSERT_TRUE(c.command(m_app, id));
        EXPECT_EQ(m_events.story(id).back(), c.shown);
        m_clock.advance(1min);
        m_worker->tick();
        EXPECT_EQ(m_worker->running_count(), 0u);
        EXPECT_EQ(m_session->starts(remote), 1);
        if (std::string_view(c.name) == "pause") {
            EXPECT_EQ(state_of(id), TaskState::paused());
            ASSERT_TRUE(resume_task(m_app, id));
            m_worker->tick();
            m_session->wait_started(remote, 2);
            complete(id, remote);
        }
    }
}

}

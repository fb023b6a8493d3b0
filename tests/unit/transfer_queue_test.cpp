/*
 * Checks the transfer queue at two levels: directly on a TransferQueue, and through named commands
 * run by a Dispatcher. In the fixture a call goes from the dispatcher to the queue, settings and
 * database held in m_app. The tests then read the outcome back from the command's result, from
 * m_app itself and from the EventLog installed as the queue's event sink. SetUp has to fill m_app
 * before the first command. The last two tests use a second thread to pin down the order of events
 * and that the sink may call the queue.
 */
#include "app/dispatcher.hpp"
#include "protocols/connection_registry.hpp"
#include "store/database.hpp"
#include "store/prefs.hpp"
#include "support/temp_dir.hpp"
#include "transfers/transfer_queue.hpp"
#include "unit/transfer_test_support.hpp"

#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <thread>

namespace tamsel {

namespace {

using namespace std::chrono_literals;
using test::EventLog;

// The other fields keep their defaults. The queue keeps the id given here, so a test can look the
// task up by a name it chose.
TransferTask task_with_total(std::string id, std::uint64_t total)
{
    TransferTask task;
    task.id = std::move(id);
    task.total_bytes = total;
    return task;
}

std::vector<std::string> ids_of(std::vector<TransferTask> const& tasks)
{
    std::vector<std::string> ids;
    for (auto const& task : tasks)
        ids.push_back(task.id);
    return ids;
}

// The host's commands on a real database in a temporary folder, without a window.
class QueueCommands : public ::testing::Test {
protected:
    // A failed ASSERT ends SetUp and GoogleTest then skips the test body, so no command runs on a
    // half-filled m_app. The dispatcher is built from m_app before these pointers are set; they
    // must be in place by the first call.
    void SetUp() override
    {
        auto db = Database::open(m_dir / "tamsel.db");
        ASSERT_TRUE(db) << db.error();
        ASSERT_TRUE((*db)->init());
        // Moves the database out of the result, so `init` has to be called through `*db` before
        // this line.
        m_app.db = std::shared_ptr<Database>(std::move(*db));
        m_app.connections = std::make_shared<ConnectionRegistry>();
        m_app.queue = std::make_shared<TransferQueue>();
        m_app.max_concurrent = std::make_shared<std::atomic<std::uint32_t>>(2);
        m_app.auto_clear_secs = std::make_shared<std::atomic<std::uint32_t>>(0);
        m_app.queue->set_event_sink(m_events.sink());
    }

    // Hands the outcome back unjudged, for tests that expect a refusal and want to read its error.
    CommandOutcome call(std::string_view name, Json args = Json::object()) { return m_dispatcher.call_here(name, args); }

    // A failed command gives a null Json, the same value as a command that succeeds with nothing
    // to return. In a comparison with `Json(nullptr)` it is therefore the EXPECT in here that
    // catches the failure.
    Json ok(std::string_view name, Json args = Json::object())
    {
        auto outcome = call(name, std::move(args));
        EXPECT_TRUE(outcome) << name << " failed: " << error_value(outcome.error()).dump();
        return outcome ? outcome->value() : Json();
    }

    // Gives back the id the command chose. If the command failed, the result is null and `get`
    // throws, which ends the test.
    std::string enqueue(std::string const& name, std::uint64_t total = 100)
    {
        return ok("enqueue_transfer",
            { { "kind", "upload" }, { "connectionId", "c1" }, { "localPath", "/home/u/" + name },
                { "remotePath", "/srv/" + name }, { "fileName", name }, { "totalBytes", total } })
            .get<std::string>();
    }

    // Declared first and so destroyed last: m_app lets go of the database before the folder object
    // is destroyed.
    test::TempDir m_dir;
    AppState m_app;
    Dispatcher m_dispatcher { m_app };
    EventLog m_events;
};

}

// States without data are bare strings; failed and retrying carry a value and become an object
// with a single key, so `retrying(3)` gives `{"retrying":3}`. The event log's short form relies on
// this difference.
TEST(TaskState, EachStateHasItsWireForm)
{
    struct Case {
        TaskState state;
        char const* json;
    };
    Case const cases[] = {
        { TaskState::queued(), R"("queued")" },
        { TaskState::running(), R"("running")" },
        { TaskState::paused(), R"("paused")" },
        { TaskState::cancelled(), R"("cancelled")" },
        { TaskState::completed(), R"("completed")" },
        { TaskState::failed("readdir failed"), R"({"failed":"readdir failed"})" },
        { TaskState::retrying(3), R"({"retrying":3})" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(Json(c.state).dump(), c.json);
}

// Compares the dumped text, so a changed key order fails as well as a changed value. State, speed,
// estimate and the file counts are not set here, which makes the expected text a check of their
// defaults too.
TEST(TransferTask, EveryKeyIsPresentInOrderWithNullsForEmptyFigures)
{
    TransferTask task;
    task.id = "6f1c1c0e-2d4b-4b8e-9a55-0f8f2f0b7a11";
    task.kind = TransferKind::Download;
    task.connection_id = "c1";
    task.local_path = "/home/u/a.txt";
    task.remote_path = "/srv/a.txt";
    task.file_name = "a.txt";
    task.total_bytes = 2000;
    EXPECT_EQ(Json(task).dump(),
        R"({"id":"6f1c1c0e-2d4b-4b8e-9a55-0f8f2f0b7a11","kind":"download","connectionId":"c1",)"
        R"("localPath":"/home/u/a.txt","remotePath":"/srv/a.txt","fileName":"a.txt","totalBytes":2000,)"
        R"("transferredBytes":0,"state":"queued","speed":null,"etaSecs":null,"isFolder":false,"filesTotal":0,)"
        R"("filesDone":0,"filesFailed":0,"filesSkipped":0})");
}

// The estimate is the remaining bytes divided by the speed: (2000 - 1000) / 250 = 4. The figures
// are unsigned, so 2000 - 3000 would wrap to a huge number unless it is held at 0, and a speed of
// 0 must not reach the division.
TEST(TransferQueue, ProgressStoresSpeedAndRemainingSeconds)
{
    struct Case {
        std::uint64_t total;
        std::uint64_t transferred;
        std::uint64_t speed;
        std::optional<std::uint64_t> eta;
    };
    Case const cases[] = {
        { 2000, 1000, 250, 4 },
        { 2000, 1000, 0, std::nullopt }, // nothing moves: no estimate, but the speed is 0, not null
        { 2000, 3000, 250, 0 }, // more than announced: never negative
        { 2000, 1999, 1000, 0 }, // rounded down
        { 0, 5000, 250, 0 }, // size unknown at enqueue
    };
    for (auto const& c : cases) {
        // A new queue for each case, because the cases share the id "t".
        TransferQueue queue;
        queue.enqueue(task_with_total("t", c.total));
        EXPECT_TRUE(queue.update_progress("t", c.transferred, c.speed));
        auto task = queue.get("t");
        // Stops here if the task is missing, before the lines below dereference an empty optional.
        ASSERT_TRUE(task);
        EXPECT_EQ(task->transferred_bytes, c.transferred);
        // Compared as an optional, so a stored speed of 0 is told apart from no speed at all.
        EXPECT_EQ(task->speed, std::optional<std::uint64_t>(c.speed));
        EXPECT_EQ(task->eta_secs, c.eta) << c.total << " " << c.transferred << " " << c.speed;
    }
}

TEST(TransferQueue, RemovalKeepsTheOrderOfTheRestAndUnknownIdsChangeNothing)
{
    TransferQueue queue;
    for (auto id : { "a", "b", "c", "d" })
        queue.enqueue(task_with_total(id, 1));
    // The first removal finds "b"; the second gets the same false as an id that was never there.
    EXPECT_TRUE(queue.remove("b"));
    EXPECT_FALSE(queue.remove("b"));
    EXPECT_FALSE(queue.set_state("zz", TaskState::paused()));
    EXPECT_FALSE(queue.update_progress("zz", 1, 1));
    queue.enqueue(task_with_total("e", 1));
    // "e" went to the end, not into the gap left by "b", and the calls for "zz" created no entry.
    EXPECT_EQ(ids_of(queue.list()), (std::vector<std::string> { "a", "c", "d", "e" }));
}

TEST_F(QueueCommands, EnqueuedTasksGetFreshIdsAndListInEnqueueOrder)
{
    EXPECT_EQ(ok("list_tasks"), Json::array());
    std::string first = enqueue("a.txt", 1234);
    std::string second = enqueue("b.txt", 0);
    // The fixed 4 that opens the third group is the UUID version; the 8, 9, a or b that opens the
    // fourth is its variant.
    std::regex uuid_v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    EXPECT_TRUE(std::regex_match(first, uuid_v4)) << first;
    EXPECT_TRUE(std::regex_match(second, uuid_v4)) << second;
    EXPECT_NE(first, second);

    Json listed = ok("list_tasks");
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0]["id"], first);
    EXPECT_EQ(listed[1]["id"], second);
    EXPECT_EQ(listed[0]["kind"], "upload");
    EXPECT_EQ(listed[0]["connectionId"], "c1");
    EXPECT_EQ(listed[0]["localPath"], "/home/u/a.txt");
    EXPECT_EQ(listed[0]["remotePath"], "/srv/a.txt");
    EXPECT_EQ(listed[0]["fileName"], "a.txt");
    EXPECT_EQ(listed[0]["totalBytes"], 1234);
    // A size of 0 is accepted and listed as 0, not as null.
    EXPECT_EQ(listed[1]["totalBytes"], 0);
    for (auto const& task : listed) {
        EXPECT_EQ(task["transferredBytes"], 0);
        EXPECT_EQ(task["state"], "queued");
        EXPECT_TRUE(task["speed"].is_null());
        EXPECT_TRUE(task["etaSecs"].is_null());
    }
}

// Each case changes one key of a valid call, so the error can only come from that key. The whole
// message is compared, which pins the command name, the key and the expected type. A missing key
// has its own wording, and the text "10" is not converted to a number.
TEST_F(QueueCommands, BadArgumentsAreRefusedAndEnqueueNothing)
{
    Json valid = { { "kind", "download" }, { "connectionId", "c1" }, { "localPath", "/l" }, { "remotePath", "/r" },
        { "fileName", "r" }, { "totalBytes", 10 } };
    struct Case {
        char const* key;
        Json value; // null: the key is left out
        char const* error;
    };
    Case const cases[] = {
        { "kind", "move",
            "invalid args `kind` for command `enqueue_transfer`: unknown variant `move`, expected `upload` or `download`" },
        { "kind", 1, "invalid args `kind` for command `enqueue_transfer`: invalid type: integer `1`, expected a string" },
        { "totalBytes", -1, "invalid args `totalBytes` for command `enqueue_transfer`: invalid value: integer `-1`, expected u64" },
        { "totalBytes", "10",
            "invalid args `totalBytes` for command `enqueue_transfer`: invalid type: string \"10\", expected u64" },
        { "fileName", nullptr, "command enqueue_transfer missing required key fileName" },
    };
    for (auto const& c : cases) {
        // A fresh copy, so the bad value of one case does not leak into the next.
        Json args = valid;
        if (c.value.is_null())
            args.erase(c.key);
        else
            args[c.key] = c.value;
        auto outcome = call("enqueue_transfer", args);
        ASSERT_FALSE(outcome) << c.key;
        EXPECT_EQ(error_value(outcome.error()), Json(c.error));
    }
    EXPECT_EQ(ok("list_tasks"), Json::array());
    // Asks the queue itself as well, so the result does not rest on `list_tasks` alone.
    EXPECT_EQ(m_app.queue->size(), 0u);
}

// The steps run on one task, each starting from the state the previous one left. The second resume
// meets a cancelled task and still makes it queued: the commands do not look at the old state.
TEST_F(QueueCommands, CommandsWriteTheStateWhateverItWasAndAnnounceIt)
{
    std::string id = enqueue("a.txt");
    std::string later = enqueue("b.txt");
    struct Step {
        char const* command;
        Json listed_state; // null: no longer listed
        char const* announced;
    };
    Step const steps[] = {
        { "pause_task", "paused", "paused" },
        { "resume_task", "queued", "queued" },
        { "cancel_task", "cancelled", "cancelled" },
        { "resume_task", "queued", "queued" },
        { "remove_task", nullptr, "removed" },
    };
    std::vector<std::string> expected_story;
    for (auto const& step : steps) {
        EXPECT_EQ(ok(step.command, { { "id", id } }), Json(nullptr));
        auto task = m_app.queue->get(id);
        if (step.listed_state.is_null())
            EXPECT_FALSE(task) << step.command;
        else
            EXPECT_EQ(task ? Json(task->state) : Json(), step.listed_state) << step.command;
        expected_story.push_back(step.announced);
    }
    // The story starts with "paused", so enqueueing announced nothing. It is read without a flush:
    // the test relies on each event having reached the log by the time its command returned.
    EXPECT_EQ(m_events.story(id), expected_story);
    // A resumed task keeps its place ahead of later ones; the other task was never touched.
    EXPECT_EQ(ids_of(m_app.queue->list()), std::vector<std::string> { later });
    EXPECT_TRUE(m_events.story(later).empty());
}

// The queue answers false for an unknown id, yet the command reports success with null. A window
// acting on a task that has just been removed gets no error.
TEST_F(QueueCommands, UnknownIdsSucceedChangeNothingAndAnnounceNothing)
{
    std::string id = enqueue("a.txt");
    for (auto command : { "pause_task", "resume_task", "cancel_task", "remove_task" })
        EXPECT_EQ(ok(command, { { "id", "no-such-task" } }), Json(nullptr)) << command;
    // Counts events for any id, so one sent for "no-such-task" would show up here too.
    EXPECT_EQ(m_events.size(), 0u);
    ASSERT_EQ(m_app.queue->size(), 1u);
    EXPECT_EQ(m_app.queue->get(id)->state, TaskState::queued());
}

TEST_F(QueueCommands, TheLimitIsStoredAndWrittenWithZeroAsOne)
{
    struct Case {
        std::uint32_t n;
        std::uint32_t stored;
    };
    // 0 is raised to 1, and 4294967295, the largest 32-bit value, is kept as it is.
    for (auto c : { Case { 0, 1 }, Case { 5, 5 }, Case { 4294967295u, 4294967295u } }) {
        EXPECT_EQ(ok("set_max_concurrent", { { "n", c.n } }), Json(nullptr));
        EXPECT_EQ(m_app.max_concurrent->load(), c.stored);
        // The preference holds the corrected number as decimal text: sending 0 stores "1".
        EXPECT_EQ(read_pref(*m_app.db, k_pref_max_concurrent), std::to_string(c.stored));
    }
    // One more than a 32-bit number can hold. It is refused, not cut down to 0, and the limit
    // stays at the last value set by the loop.
    auto outcome = call("set_max_concurrent", { { "n", 4294967296ull } });
    ASSERT_FALSE(outcome);
    EXPECT_EQ(error_value(outcome.error()),
        Json("invalid args `n` for command `set_max_concurrent`: invalid value: integer `4294967296`, expected u32"));
    EXPECT_EQ(m_app.max_concurrent->load(), 4294967295u);
}

TEST_F(QueueCommands, TheLimitHoldsEvenWhenThePreferenceCannotBeWritten)
{
    {
        // The inner block releases the database lock before the command runs, since the command
        // uses the same database.
        auto lock = m_app.db->lock();
        ASSERT_TRUE(lock);
        ASSERT_EQ(sqlite3_exec(lock->handle(), "DROP TABLE app_settings", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    // The failed write is not reported: the command still returns null and the live limit goes
    // from 2 to 3.
    EXPECT_EQ(ok("set_max_concurrent", { { "n", 3 } }), Json(nullptr));
    EXPECT_EQ(m_app.max_concurrent->load(), 3u);
}

TEST_F(QueueCommands, WritingTheAutoClearPreferenceChangesTheLiveSetting)
{
    EXPECT_EQ(ok("set_pref", { { "key", "auto_clear_completed_secs" }, { "value", "30" } }), Json(nullptr));
    EXPECT_EQ(m_app.auto_clear_secs->load(), 30u);
    // Not a number: stored all the same, the setting stays.
    EXPECT_EQ(ok("set_pref", { { "key", "auto_clear_completed_secs" }, { "value", "abc" } }), Json(nullptr));
    EXPECT_EQ(m_app.auto_clear_secs->load(), 30u);
    EXPECT_EQ(read_pref(*m_app.db, k_pref_auto_clear), "abc");
    // Here 0 is an ordinary value and is taken over as 0, unlike the limit above, where it becomes
    // 1.
    EXPECT_EQ(ok("set_pref", { { "key", "auto_clear_completed_secs" }, { "value", "0" } }), Json(nullptr));
    EXPECT_EQ(m_app.auto_clear_secs->load(), 0u);
}

// A slow send must not be overtaken: "queued" from a resume made while the "paused" before it is
// still being sent reaches the window after it, so the window ends up showing the stored state.
TEST(TransferQueueEvents, AnnouncementsLeaveInTheOrderOfTheChanges)
{
    TransferQueue queue;
    std::mutex seen_mutex;
    std::vector<Json> seen;
    std::promise<void> sending_paused;
    queue.set_event_sink([&](std::string_view, Json payload) {
        // `set_value` may be called once only, so this works for a single "paused" event; a second
        // one would throw.
        if (payload["state"] == "paused") {
            sending_paused.set_value();
            std::this_thread::sleep_for(50ms);
        }
        // Locked only after the sleep. Holding the mutex while sleeping would make a "queued"
        // event that came too early wait its turn, and the test could no longer notice it.
        std::lock_guard lock(seen_mutex);
        seen.push_back(payload["state"]);
    });
    queue.enqueue(task_with_total("a", 1));

    std::thread pausing([&] { queue.set_state("a", TaskState::paused(), Announce::IfFound); });
    // Makes sure "paused" is already inside the sink before the second change is made; otherwise
    // the two changes could happen in either order.
    sending_paused.get_future().wait();
    queue.set_state("a", TaskState::queued(), Announce::IfFound);
    // The thread has to be joined before it goes out of scope, and the events have to be out
    // before `seen` is compared.
    pausing.join();
    queue.flush_events();

    std::lock_guard lock(seen_mutex);
    EXPECT_EQ(seen, (std::vector<Json> { "paused", "queued" }));
    EXPECT_EQ(queue.get("a")->state, TaskState::queued());
}

// A window may ask the host for the tasks while an event reaches it: no queue lock is held
// while an event is sent, and the figures sent are the ones stored.
TEST(TransferQueueEvents, TheSinkMayCallBackIntoTheQueue)
{
    // Owned jointly by the test and the detached thread. If the wait below times out and the test
    // returns, a thread that is still stuck keeps a valid queue and promise.
    struct Shared {
        TransferQueue queue;
        std::vector<std::string> sent;
        std::vector<Json> mismatches;
        std::promise<void> done;
    };
    auto shared = std::make_shared<Shared>();
    // The raw pointer avoids a cycle: the queue is part of Shared, so a sink that held the
    // shared_ptr would keep Shared alive for good.
    shared->queue.set_event_sink([raw = shared.get()](std::string_view event, Json payload) {
        auto task = raw->queue.get(payload["id"].get<std::string>());
        // Only progress events are compared with the stored task. A removed task can no longer be
        // looked up, so demanding one for each event would fail on the last.
        if (event == k_event_progress && (!task || payload != progress_payload(*task)))
            raw->mismatches.push_back(payload);
        raw->sent.push_back(std::string(event));
    });
    shared->queue.enqueue(task_with_total("a", 1000));
    auto finished = shared->done.get_future();
    // Detached: a sink called under the lock would deadlock this thread, not the test.
    std::thread([shared] {
        shared->queue.set_state("a", TaskState::paused(), Announce::IfFound);
        // A paused task still takes progress. This stores 10 bytes, a speed of 5 and an estimate
        // of (1000 - 10) / 5 = 198 seconds; the sink builds the payload again from the stored task
        // and compares.
        shared->queue.update_progress("a", 10, 5, Announce::IfFound);
        shared->queue.remove("a", Announce::IfFound);
        shared->done.set_value();
    }).detach();
    // Must be an ASSERT: `sent` and `mismatches` have no mutex and may be read only once the
    // thread has set `done`.
    ASSERT_EQ(finished.wait_for(10s), std::future_status::ready) << "an event was sent under the queue's lock";
    EXPECT_EQ(shared->sent, (std::vector<std::string> { "transfer-state-changed", "transfer-progress", "transfer-removed" }));
    EXPECT_TRUE(shared->mismatches.empty()) << Json(shared->mismatches).dump();
}

}

// The connection log book: masking, its cap, writers on several threads, which books stay, and the
// stream of new lines in batches.
#include "protocols/session_log.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace tamsel {
namespace {

using namespace std::chrono_literals;

// Checks what is written to the log for a command as it is sent, line ending included.
TEST(SessionLogMasking, SecretsOfFtpCommandsNeverShow)
{
    struct Case {
        char const* sent;
        char const* logged;
    };
    // Only the first word decides, taken whole and in either case: pass is masked, while
    // PASSWORD-LIKE and a path containing PASS are left alone. The mask has a fixed length and
    // appears even without an argument, so it tells neither the length of a password nor whether
    // there was one.
    Case const cases[] = {
        { "PASS hunter2\r\n", "PASS ****" },
        { "pass hunter2\r\n", "PASS ****" },
        { "PASS \r\n", "PASS ****" },
        { "PASS\r\n", "PASS ****" },
        { "ACCT billing-secret\r\n", "ACCT ****" },
        { "USER alice\r\n", "USER alice" },
        { "PASV\r\n", "PASV" },
        { "PASSWORD-LIKE thing\r\n", "PASSWORD-LIKE thing" },
        { "RETR /PASS secret\r\n", "RETR /PASS secret" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(mask_ftp_command(c.sent), c.logged) << c.sent;
}

TEST(SessionLogBook, KeepsTheLast5000LinesWithTheirNumbers)
{
    SessionLog log;
    // With room for 5000 lines, writing 5100 pushes out numbers 1 to 100. The oldest line left
    // keeps its number 101, as lines are not numbered anew.
    for (int i = 1; i <= 5'100; ++i)
        log.add("pane", LogKind::Info, "line " + std::to_string(i) + "\r\n");
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), k_session_log_capacity);
    EXPECT_EQ(lines.front().seq, 101u);
    EXPECT_EQ(lines.front().text, "line 101");
    EXPECT_EQ(lines.back().seq, 5'100u);
    auto json = to_json(lines.back());
    EXPECT_EQ(json["kind"], "info");
    EXPECT_EQ(json["session"], "pane");
    EXPECT_EQ(json["text"], "line 5100");
    EXPECT_TRUE(json["time"].is_number_integer());
    // Bytes a server sent that are no UTF-8 still cross the bridge.
    log.add("lane 1", LogKind::Reply, "550 \xff\xfe");
    // dump throws on text that is not UTF-8, so to_json has to mend the text before it gets there.
    EXPECT_NO_THROW((void)to_json(log.lines()).dump());
}

TEST(SessionLogBook, WritersOnSeveralThreadsGetOneNumberEach)
{
    // The capacity is far above the 8000 lines written, so none is pushed out and the numbers can
    // be checked from 1.
    SessionLog log({}, 100'000);
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w) {
        writers.emplace_back([&log, w] {
            // The writer wants a shared pointer, but the log lives on this stack. The empty
            // deleter keeps the pointer from freeing it, and the joins below make sure that the
            // log outlives its writers.
            SessionLogWriter writer(std::shared_ptr<SessionLog>(&log, [](SessionLog*) {}), "lane " + std::to_string(w));
            for (int i = 0; i < 2'000; ++i)
                writer.command("NOOP");
        });
    }
    for (auto& writer : writers)
        writer.join();
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 8'000u);
    // Number i + 1 at position i rules out gaps and duplicates, and also shows that lines are
    // stored in the order of their numbers, whichever thread wrote them.
    for (std::size_t i = 0; i < lines.size(); ++i)
        ASSERT_EQ(lines[i].seq, i + 1);
}

// Scopes nest: the inner one takes over and the outer writer is back once it ends.
TEST(SessionLogBook, TheScopeNamesTheWriterOfThisThreadOnly)
{
    auto log = std::make_shared<SessionLog>();
    EXPECT_FALSE(SessionLogScope::current());
    {
        SessionLogWriter pane(log, "pane");
        SessionLogScope outer(pane);
        {
            SessionLogWriter lane(log, "lane 1");
            SessionLogScope inner(lane);
            SessionLogScope::current().info("inner");
            // A new thread does not inherit the scope, so this line is written nowhere, and only
            // two lines are found below.
            std::thread([] { SessionLogScope::current().info("elsewhere"); }).join();
        }
        SessionLogScope::current().info("outer");
    }
    EXPECT_FALSE(SessionLogScope::current());
    auto lines = log->lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].session, "lane 1");
    EXPECT_EQ(lines[1].session, "pane");
}

TEST(SessionLogBooks, FailedAttemptsStayUntilTooManyFailedSinceAndADisconnectDropsItsBook)
{
    SessionLogs logs;
    auto first = logs.open("first");
    // Opening a known id must give back the same book, not an empty one in its place.
    EXPECT_EQ(logs.open("first"), first) << "a retry under the same id writes on";
    logs.failed("first");
    // Starts at 1 because first already counts as a failure. The loop thus ends at exactly
    // k_failed_kept failed books, and first must still be there.
    for (std::size_t i = 1; i < SessionLogs::k_failed_kept; ++i) {
        (void)logs.open("failed " + std::to_string(i));
        logs.failed("failed " + std::to_string(i));
    }
    EXPECT_EQ(logs.find("first"), first);
    (void)logs.open("one more");
    // One failure beyond the limit drops the oldest book only, so failed 1 stays.
    logs.failed("one more");
    EXPECT_EQ(logs.find("first"), nullptr);
    EXPECT_NE(logs.find("failed 1"), nullptr);

    // One that connects in the end is no failed attempt any more.
    (void)logs.open("flaky");
    logs.failed("flaky");
    (void)logs.open("flaky");
    // A full set of later failures would push flaky out if it still counted as failed.
    for (std::size_t i = 0; i < SessionLogs::k_failed_kept; ++i) {
        (void)logs.open("later " + std::to_string(i));
        logs.failed("later " + std::to_string(i));
    }
    EXPECT_NE(logs.find("flaky"), nullptr);
    logs.drop("flaky");
    EXPECT_EQ(logs.find("flaky"), nullptr);
}

TEST(SessionLogBooks, NewLinesStreamInBatchesNotOneEventPerLine)
{
    SessionLogs logs(100ms);
    std::mutex mutex;
    std::vector<std::pair<std::chrono::steady_clock::time_point, Json>> events;
    logs.set_emitter([&](std::string_view event, Json payload) {
        EXPECT_EQ(event, "session-log");
        // The lock guards events, which the test reads while further batches may still be
        // arriving.
        std::lock_guard lock(mutex);
        events.emplace_back(std::chrono::steady_clock::now(), std::move(payload));
    });
    auto pane = logs.open("c1");
    auto other = logs.open("c2");
    auto const began = std::chrono::steady_clock::now();
    // Two writers on one connection for about half a second, as a pane and a lane would.
    std::atomic<bool> stop { false };
    std::vector<std::thread> writers;
    for (auto const* session : { "pane", "lane 1" }) {
        writers.emplace_back([&, session] {
            SessionLogWriter writer(pane, session);
            while (!stop)
                writer.reply("226 Transfer complete");
        });
    }
    std::this_thread::sleep_for(500ms);
    stop = true;
    for (auto& writer : writers)
        writer.join();
    SessionLogWriter(other, "pane").info("quiet one");
    // Both writers have been joined, so this is the final number of the connection and the one to
    // wait for.
    auto const wrote = pane->lines().back().seq;
    // The last batches reach the emitter within an interval or two; under load turning a large
    // batch into JSON takes longer, so wait for them rather than for a fixed time.
    auto delivered = [&] {
        std::lock_guard lock(mutex);
        bool c1_done = false, c2_done = false;
        for (auto const& [when, payload] : events) {
            if (payload["connectionId"] == "c2")
                c2_done = true;
            else if (!payload["lines"].empty() && payload["lines"].back()["seq"] == wrote)
                c1_done = true;
        }
        return c1_done && c2_done;
    };
    for (auto const deadline = std::chrono::steady_clock::now() + 20s; !delivered() && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(10ms);
    // The lock is taken only after closing, because an event delivered meanwhile needs the same
    // mutex.
    logs.close();

    std::lock_guard lock(mutex);
    // The lowest number the next line may have. After 1, 2, 5 it is 6, so a gap passes but a
    // repeated or earlier number fails.
    std::uint64_t next = 1;
    std::size_t c1_events = 0;
    std::optional<std::chrono::steady_clock::time_point> last_c1;
    bool c2_seen = false;
    for (auto const& [when, payload] : events) {
        if (payload["connectionId"] == "c2") {
            c2_seen = payload["lines"].size() == 1 && payload["lines"][0]["text"] == "quiet one";
            // The other connection has its own batches, so they must not count towards the spacing
            // or number of events checked for c1.
            continue;
        }
        ASSERT_EQ(payload["connectionId"], "c1");
        ++c1_events;
        // Batches at most every interval (less a little for the clock's grain).
        if (last_c1)
            EXPECT_GE(when - *last_c1, 90ms);
        last_c1 = when;
        for (auto const& line : payload["lines"]) {
            auto seq = line["seq"].get<std::uint64_t>();
            // Each line once, in order; lines the book no longer kept by then may be skipped.
            EXPECT_GE(seq, next);
            next = seq + 1;
        }
    }
    EXPECT_TRUE(c2_seen);
    EXPECT_EQ(next, wrote + 1) << "the last line written was streamed";
    auto const elapsed = std::chrono::steady_clock::now() - began;
    // Whole intervals are counted and one is added for a first event at the very start: 650 ms
    // allow 6 + 1 = 7 events.
    EXPECT_LE(c1_events, static_cast<std::size_t>(elapsed / 100ms) + 1) << "at most one event per interval";
    EXPECT_LT(c1_events, wrote / 10);
}

}
}

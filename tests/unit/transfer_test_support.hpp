#pragma once

#include "protocols/network_faults.hpp"
#include "protocols/remote_session.hpp"
#include "transfers/transfer_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tamsel::test {

using namespace std::chrono_literals;

// Waits (polling) until the condition holds; false after the timeout.
inline bool eventually(std::function<bool()> const& condition, std::chrono::milliseconds timeout = 10s)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // The condition is tested before the time, so it is asked at least once and a condition that
    // already holds wins even with a timeout of zero.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Records every event the queue sends, for the tests to read back per task.
class EventLog {
public:
    // The function holds a plain pointer to this log, so the log must outlive the last event sent
    // through it.
    [[nodiscard]] EventSink sink()
    {
        return [this](std::string_view event, Json payload) { record(event, std::move(payload)); };
    }

    // May run on whichever thread sends the event, hence the lock. The name is copied because a
    // string_view does not own its text, and the notify wakes `wait_for`.
    void record(std::string_view event, Json payload)
    {
        std::lock_guard lock(m_mutex);
        m_events.push_back({ std::string(event), std::move(payload) });
        m_changed.notify_all();
    }

    // One task's events in short form: "running", "failed: text", "progress 65536", "removed".
    [[nodiscard]] std::vector<std::string> story(std::string const& id) const
    {
        std::lock_guard lock(m_mutex);
        std::vector<std::string> story;
        for (auto const& [event, payload] : m_events) {
            // A payload without an id counts as having an empty one, so it is passed over instead
            // of raising an error.
            if (payload.value("id", "") == id)
                story.push_back(short_form(event, payload));
        }
        return story;
    }

    // The payloads of one kind of event for one task, in order.
    [[nodiscard]] std::vector<Json> payloads(std::string const& id, std::string_view event) const
    {
        std::lock_guard lock(m_mutex);
        std::vector<Json> found;
        for (auto const& [name, payload] : m_events) {
            if (name == event && payload.value("id", "") == id)
                found.push_back(payload);
        }
        return found;
    }

    // Task ids in the order of their "running" events.
    [[nodiscard]] std::vector<std::string> started() const
    {
        std::lock_guard lock(m_mutex);
        std::vector<std::string> ids;
        for (auto const& [event, payload] : m_events) {
            // The event name has to be tested first: reading a key of a const Json requires that
            // the key exists, and not every event carries a state. A task that runs twice is
            // listed twice.
            if (event == k_event_state_changed && payload["state"] == "running")
                ids.push_back(payload["id"]);
        }
        return ids;
    }

    [[nodiscard]] std::size_t size() const
    {
        std::lock_guard lock(m_mutex);
        return m_events.size();
    }

    // Waits until the task's story holds `count` entries equal to `entry`.
    [[nodiscard]] bool wait_for(std::string const& id, std::string const& entry, std::size_t count = 1,
        std::chrono::milliseconds timeout = 10s) const
    {
        // The wait gives up the mutex while it sleeps, so `record` can go on adding events.
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] {
            // Counts from the start of the log at each wake, so entries recorded before the call
            // count too. To wait for a second "running" of the same task, pass a count of 2, not
            // 1.
            std::size_t seen = 0;
            for (auto const& [event, payload] : m_events) {
                if (payload.value("id", "") == id && short_form(event, payload) == entry)
                    ++seen;
            }
            return seen >= count;
        });
    }

private:
    static std::string short_form(std::string const& event, Json const& payload)
    {
        // Event payloads spell this key `transferred_bytes`, unlike `transferredBytes` in a listed
        // task.
        if (event == k_event_progress)
            return "progress " + payload["transferred_bytes"].dump();
        if (event == k_event_removed)
            return "removed";
        // Whatever is neither progress nor a removal is read as a state change and must have a
        // state.
        Json const& state = payload["state"];
        if (state.is_string())
            return state.get<std::string>();
        if (state.contains("failed"))
            return "failed: " + state["failed"].get<std::string>();
        // The remaining states keep their JSON text, so a third retry reads `{"retrying":3}`.
        return state.dump();
    }

    // Mutable, because the const readers have to lock and wait as well.
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<std::pair<std::string, Json>> m_events;
};

// A session whose transfers move exactly as a test tells them to: each report, success or
// failure is one step the test hands over, and the test gets back what the callback answered.
// Transfers are told apart by their remote path.
class ScriptedSession final : public RemoteSession {
public:
    SessionResult<std::vector<FileEntry>> list_dir(std::string const&) override { return unused(); }
    using RemoteSession::download;
    using RemoteSession::upload;
    // Upload and download both go to `run` and use only the remote path as key, so an upload and a
    // download of the same path would share one script. The using lines above keep other overloads
    // of the base visible, which these overrides would hide.
    SessionResult<void> upload(std::string const&, std::string const& remote_path, ProgressCallback const& progress,
        TransferPlan&) override
    {
        return run(remote_path, progress);
    }
    SessionResult<void> download(std::string const& remote_path, std::string const&, ProgressCallback const& progress,
        TransferPlan&) override
    {
        return run(remote_path, progress);
    }
    SessionResult<void> make_dir(std::string const&) override { return unused(); }
    SessionResult<void> rename(std::string const&, std::string const&) override { return unused(); }
    SessionResult<void> remove_entry(std::string const&) override { return unused(); }
    SessionResult<FileEntry> stat(std::string const&) override { return unused(); }
    SessionResult<std::string> home_dir() override { return unused(); }

    // How many times a transfer of this path has started.
    [[nodiscard]] int starts(std::string const& remote)
    {
        std::lock_guard lock(m_mutex);
        // An unknown path gets a new entry here, so the answer is 0.
        return m_transfers[remote].starts;
    }

    // Waits until a transfer of this path has started `count` times in all.
    void wait_started(std::string const& remote, int count = 1)
    {
        std::unique_lock lock(m_mutex);
        // The entry may be created before the transfer starts. The reference stays valid during
        // the wait, since a std::map does not move its elements when others are added.
        auto& transfer = m_transfers[remote];
        if (!m_changed.wait_for(lock, 10s, [&] { return transfer.starts >= count; }))
            throw std::runtime_error("transfer of " + remote + " did not start");
    }

    // The transfer reports `bytes` in all; answers what the worker's callback said.
    ProgressControl report(std::string const& remote, std::uint64_t bytes)
    {
        std::unique_lock lock(m_mutex);
        auto& transfer = active(lock, remote);
        // Read under the same lock that adds the step, so the answer cannot slip by: with 2
        // answers so far, the wait ends at 3. Two threads reporting on one path at once could pick
        // up each other's answer.
        int answered = transfer.answered;
        transfer.steps.push_back({ Step::Report, bytes, {} });
        m_changed.notify_all();
        if (!m_changed.wait_for(lock, 10s, [&] { return transfer.answered > answered; }))
            throw std::runtime_error("report of " + remote + " got no answer");
        return transfer.last_answer;
    }

    void succeed(std::string const& remote) { end(remote, { Step::Succeed, 0, {} }); }
    void fail(std::string const& remote, std::string text) { end(remote, { Step::Fail, 0, std::move(text) }); }
    // Fails as a transfer whose connection dropped does: the protocol reports a network fault.
    void drop(std::string const& remote, std::string text) { end(remote, { Step::Drop, 0, std::move(text) }); }

    // The most transfers that were in progress at once.
    [[nodiscard]] int most_at_once()
    {
        std::lock_guard lock(m_mutex);
        return m_most_active;
    }

    // Ends every transfer still waiting for a step (test teardown).
    void close()
    {
        std::lock_guard lock(m_mutex);
        // Stays set: steps not yet taken are dropped, and a transfer started later fails at once.
        m_closed = true;
        m_changed.notify_all();
    }

private:
    struct Step {
        enum Kind { Report, Succeed, Fail, Drop } kind;
        std::uint64_t bytes;
        std::string text;
    };

    // Kept per path across restarts. The counters only grow, so a waiter can compare them with a
    // value it read earlier, even if the transfer has started again meanwhile.
    struct Transfer {
        int starts { 0 };
        int ended { 0 };
        bool active { false };
        int answered { 0 };
        ProgressControl last_answer { ProgressControl::Continue };
        std::deque<Step> steps;
    };

    // Converts to a failed result of whatever value type the caller returns, so a call the script
    // does not cover shows up as an error with this text.
    static std::unexpected<std::string> unused() { return std::unexpected(std::string("not used by these tests")); }

    // Takes the caller's lock so that finding the transfer and adding a step happen without a gap.
    // The lock is held again on return, and the reference may be used only while it is.
    Transfer& active(std::unique_lock<std::mutex>& lock, std::string const& remote)
    {
        auto& transfer = m_transfers[remote];
        if (!m_changed.wait_for(lock, 10s, [&] { return transfer.active; }))
            throw std::runtime_error("no transfer of " + remote + " in progress");
        return transfer;
    }

    void end(std::string const& remote, Step step)
    {
        std::unique_lock lock(m_mutex);
        auto& transfer = active(lock, remote);
        int ended = transfer.ended;
        transfer.steps.push_back(std::move(step));
        m_changed.notify_all();
        if (!m_changed.wait_for(lock, 10s, [&] { return transfer.ended > ended; }))
            throw std::runtime_error("transfer of " + remote + " did not end");
    }

    SessionResult<void> run(std::string const& remote, ProgressCallback const& progress)
    {
        std::unique_lock lock(m_mutex);
        auto& transfer = m_transfers[remote];
        ++transfer.starts;
        transfer.active = true;
        m_most_active = std::max(m_most_active, ++m_active);
        m_changed.notify_all();
        auto finish = [&](SessionResult<void> result) {
            transfer.active = false;
            ++transfer.ended;
            --m_active;
            m_changed.notify_all();
            return result;
        };
        for (;;) {
            if (!m_changed.wait_for(lock, 30s, [&] { return !transfer.steps.empty() || m_closed; }))
                return finish(std::unexpected(std::string("test session timed out")));
            if (m_closed)
                return finish(std::unexpected(std::string("test session closed")));
            Step step = std::move(transfer.steps.front());
            transfer.steps.pop_front();
            if (step.kind == Step::Succeed)
                return finish({});
            if (step.kind == Step::Drop)
                note_network_fault();
            if (step.kind == Step::Fail || step.kind == Step::Drop)
                return finish(std::unexpected(step.text));
            lock.unlock();
            auto answer = progress ? progress(step.bytes) : ProgressControl::Continue;
            lock.lock();
            transfer.last_answer = answer;
            ++transfer.answered;
            m_changed.notify_all();
        }
    }

    std::mutex m_mutex;
    // Shared by waiters with different conditions, hence `notify_all` throughout: waking a single
    // thread could pick one whose condition does not hold yet.
    std::condition_variable m_changed;
    std::map<std::string, Transfer> m_transfers;
    int m_active { 0 };
    int m_most_active { 0 };
    bool m_closed { false };
};

// A steady clock that moves only when the test says so.
class ManualClock {
public:
    // The function points back to this object, which must outlive its last use.
    [[nodiscard]] std::function<std::chrono::steady_clock::time_point()> clock()
    {
        return [this] { return now(); };
    }
    [[nodiscard]] std::chrono::steady_clock::time_point now() const
    {
        return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(m_nanoseconds.load()));
    }
    // Atomic, so the test may move the time while another thread reads it. It wakes nobody: code
    // that sleeps on real time does not notice the change.
    void advance(std::chrono::nanoseconds by) { m_nanoseconds += by.count(); }

private:
    // Far from zero, so "a second before the start" is an ordinary instant.
    std::atomic<std::int64_t> m_nanoseconds { std::chrono::nanoseconds(1h).count() };
};

}

#pragma once

#include "model/json.hpp"
#include "model/progress.hpp"

#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tamsel {

enum class TransferKind { Upload, Download };

[[nodiscard]] std::string_view transfer_kind_text(TransferKind);

// Where a task stands. Failed carries the error text, retrying the number of the retry its task
// waits for after its connection dropped.
class TaskState {
public:
    enum class Kind { Queued, Running, Paused, Cancelled, Completed, Failed, Retrying };

    [[nodiscard]] static TaskState queued() { return TaskState(Kind::Queued); }
    [[nodiscard]] static TaskState running() { return TaskState(Kind::Running); }
    [[nodiscard]] static TaskState paused() { return TaskState(Kind::Paused); }
    [[nodiscard]] static TaskState cancelled() { return TaskState(Kind::Cancelled); }
    [[nodiscard]] static TaskState completed() { return TaskState(Kind::Completed); }
    [[nodiscard]] static TaskState failed(std::string message) { return TaskState(Kind::Failed, std::move(message)); }
    [[nodiscard]] static TaskState retrying(std::uint32_t attempt) { return TaskState(Kind::Retrying, {}, attempt); }

    [[nodiscard]] Kind kind() const { return m_kind; }
    [[nodiscard]] bool is(Kind kind) const { return m_kind == kind; }
    // The error text of a failed task; empty otherwise.
    [[nodiscard]] std::string const& message() const { return m_message; }
    // The attempt number of a retrying task; 0 otherwise.
    [[nodiscard]] std::uint32_t attempt() const { return m_attempt; }

    bool operator==(TaskState const&) const = default;

private:
    explicit TaskState(Kind kind, std::string message = {}, std::uint32_t attempt = 0)
        : m_kind(kind)
        , m_message(std::move(message))
        , m_attempt(attempt)
    {
    }

    Kind m_kind;
    std::string m_message;
    std::uint32_t m_attempt;
};

// "queued", ... or {"failed": message} and {"retrying": attempt}.
void to_json(Json&, TaskState const&);

struct TransferTask {
    std::string id;
    TransferKind kind { TransferKind::Upload };
    std::string connection_id;
    std::string local_path;
    std::string remote_path;
    std::string file_name;
    std::uint64_t total_bytes { 0 };
    std::uint64_t transferred_bytes { 0 };
    TaskState state { TaskState::queued() };
    std::optional<std::uint64_t> speed;
    std::optional<std::uint64_t> eta_secs;
    // A folder job moves a whole tree as one task; its counts grow as the tree is walked.
    bool is_folder { false };
    std::uint64_t files_total { 0 };
    std::uint64_t files_done { 0 };
    std::uint64_t files_failed { 0 };
    std::uint64_t files_skipped { 0 };
};

// Where a folder job stands, as one progress report.
struct JobProgress {
    std::uint64_t total_bytes { 0 };
    std::uint64_t transferred_bytes { 0 };
    std::uint64_t speed { 0 };
    std::uint64_t files_total { 0 };
    std::uint64_t files_done { 0 };
    std::uint64_t files_failed { 0 };
    std::uint64_t files_skipped { 0 };
};

void to_json(Json&, TransferTask const&);

// Whole seconds still needed at this speed; none while nothing moves.
[[nodiscard]] std::optional<std::uint64_t> eta_secs(std::uint64_t total, std::uint64_t transferred, std::uint64_t speed);

// What the host tells the windows about tasks.
inline constexpr std::string_view k_event_progress = "transfer-progress";
inline constexpr std::string_view k_event_state_changed = "transfer-state-changed";
inline constexpr std::string_view k_event_removed = "transfer-removed";

// Sends one named event to every window. Safe from any thread; a failure is its own affair.
using EventSink = std::function<void(std::string_view event, Json payload)>;

// Whether a change is announced to the windows: never, when a task was there to change, when
// that task was not running (a pause or cancel of a running task is announced by its run, once
// it has really stopped), or in any case (a run's final word about a task removed meanwhile).
enum class Announce { No, IfFound, IfFoundIdle, Always };

// The in-memory list of transfer tasks in enqueue order. One mutex guards the list; every
// operation holds it only for its own scan and assignment, never across I/O.
//
// Announced changes are recorded under the same mutex, so they leave in the order the changes
// were made, and are sent once the mutex is released, one sender at a time: a "queued" from
// "resume_task" can never overtake the worker's "running" that follows it.
class TransferQueue {
public:
    void enqueue(TransferTask);
    [[nodiscard]] std::optional<TransferTask> get(std::string_view id) const;
    [[nodiscard]] std::vector<TransferTask> list() const;
    [[nodiscard]] std::size_t size() const;
    // Whether any task waits to start.
    [[nodiscard]] bool has_queued() const;

    // Each answers whether a task had that id.
    bool set_state(std::string_view id, TaskState, Announce = Announce::No);
    // The same for a task in the state `from` only (announced); answers whether it was in it.
    bool change_state(std::string_view id, TaskState::Kind from, TaskState);
    bool update_progress(std::string_view id, std::uint64_t transferred, std::uint64_t speed, Announce = Announce::No);
    // The same (announced) for a task that is running, nothing for one in any other state: a
    // report from outside the run can never land on a paused or finished task.
    bool update_running_progress(std::string_view id, std::uint64_t transferred, std::uint64_t speed);
    bool remove(std::string_view id, Announce = Announce::No);
    // A folder job's counts and bytes, announced as its progress.
    bool update_job(std::string_view id, JobProgress const&, Announce = Announce::No);

    // The worker's steps, each one change under one lock (and announced).

    // Whether a queued task may start now (asked under the queue's lock, front to back).
    using Admit = std::function<bool(TransferTask const&)>;

    // The first queued task, front to back, whose id is not busy and that `admit` lets start:
    // marked running and copied.
    [[nodiscard]] std::optional<TransferTask> start_next(std::unordered_set<std::string> const& busy, Admit const& admit = {});
    // A run that could not get going gives its task back: a task still running is queued again
    // in its old place; a task paused or cancelled meanwhile settles as a stopped run's would.
    void requeue(std::string_view id);
    // What a running transfer should do now. A task found queued again (resumed while its run
    // was still going) is running once more and goes on.
    [[nodiscard]] ProgressControl control(std::string_view id);
    // The transfer succeeded having moved `moved` bytes: the task shows all of them.
    void complete(std::string_view id, std::uint64_t moved);
    // The file was left alone (its target exists): completed, nothing moved, one file skipped.
    void complete_skipped(std::string_view id);
    // The transfer stopped on a pause or cancel request. When a later command has changed the
    // task since, that command's state stands.
    void settle_paused(std::string_view id);
    void settle_cancelled(std::string_view id);
    // Auto-clear: removes those of `ids` that are still completed; answers the removed ones.
    // The caller holds its own lock, so the removals are announced by its later flush_events().
    std::vector<std::string> remove_completed(std::vector<std::string> const& ids);
    // Those of `ids` whose task is still completed.
    [[nodiscard]] std::unordered_set<std::string> completed_among(std::vector<std::string> const& ids) const;

    // Where announcements go; without a sink nothing is recorded.
    void set_event_sink(EventSink);
    // Sends what is recorded, in order. Call with no lock held. When another thread is sending
    // already, it sends these too and this returns at once.
    void flush_events();

private:
    struct Entry {
        std::uint64_t place; // enqueue order
        TransferTask task;
    };
    using Entries = std::list<Entry>;

    struct IdHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view id) const { return std::hash<std::string_view> {}(id); }
    };

    struct Announcement {
        std::string_view event;
        Json payload;
    };

    [[nodiscard]] Entry* find(std::string_view id);
    [[nodiscard]] Entry const* find(std::string_view id) const;
    // Every state change goes through here, so the queued tasks stay indexed.
    void assign(Entry&, TaskState);
    void erase(std::string_view id);
    void announce(std::string_view event, Json payload);
    void announce_state(std::string_view id, TaskState const&);
    void announce_progress(TransferTask const&);
    static void apply_progress(TransferTask&, std::uint64_t transferred, std::uint64_t speed);

    mutable std::mutex m_mutex;
    Entries m_entries;
    std::unordered_map<std::string, Entries::iterator, IdHash, std::equal_to<>> m_index;
    // The queued tasks in enqueue order: a start never walks past the finished ones, however
    // many wait in front for auto-clear or removal.
    std::map<std::uint64_t, Entry*> m_queued;
    std::uint64_t m_next_place { 0 };
    std::deque<Announcement> m_outbox;
    bool m_sending { false };
    std::shared_ptr<EventSink const> m_sink;
};

// The payloads of "transfer-state-changed" and "transfer-progress" (snake case on purpose).
[[nodiscard]] Json state_payload(std::string_view id, TaskState const&);
[[nodiscard]] Json progress_payload(TransferTask const&);

}

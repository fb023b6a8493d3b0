/*
 * Keeps the list of transfer tasks, their states and progress, and tells an event sink what
 * changed. Tasks enter through enqueue, start_next turns a queued one into a running one, the
 * transfer reports through the update methods and asks control whether to go on, and the complete,
 * settle and requeue methods close a run. One mutex guards the entries, the index by id, the set
 * of queued entries and the outbox. Events are put in the outbox under that mutex, so their order
 * matches the order of the changes, and flush_events hands them to the sink with the mutex
 * released.
 */
#include "transfers/transfer_queue.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <exception>

namespace tamsel {

std::string_view transfer_kind_text(TransferKind kind)
{
    return kind == TransferKind::Upload ? "upload" : "download";
}

// Most states become a plain string; Failed and Retrying become an object with one key, such as
// {"retrying": 2}, so a reader has to accept both shapes.
void to_json(Json& json, TaskState const& state)
{
    switch (state.kind()) {
    case TaskState::Kind::Queued: json = "queued"; return;
    case TaskState::Kind::Running: json = "running"; return;
    case TaskState::Kind::Paused: json = "paused"; return;
    case TaskState::Kind::Cancelled: json = "cancelled"; return;
    case TaskState::Kind::Completed: json = "completed"; return;
    case TaskState::Kind::Failed:
        json = Json::object();
        json["failed"] = state.message();
        return;
    case TaskState::Kind::Retrying:
        json = Json::object();
        json["retrying"] = state.attempt();
        return;
    }
}

void to_json(Json& json, TransferTask const& task)
{
    json = Json::object();
    json["id"] = task.id;
    json["kind"] = transfer_kind_text(task.kind);
    json["connectionId"] = task.connection_id;
    json["localPath"] = task.local_path;
    json["remotePath"] = task.remote_path;
    json["fileName"] = task.file_name;
    json["totalBytes"] = task.total_bytes;
    json["transferredBytes"] = task.transferred_bytes;
    json["state"] = task.state;
    json["speed"] = task.speed ? Json(*task.speed) : Json(nullptr);
    json["etaSecs"] = task.eta_secs ? Json(*task.eta_secs) : Json(nullptr);
    json["isFolder"] = task.is_folder;
    json["filesTotal"] = task.files_total;
    json["filesDone"] = task.files_done;
    json["filesFailed"] = task.files_failed;
    json["filesSkipped"] = task.files_skipped;
}

// No estimate exists at speed 0, which also avoids dividing by zero. The result is cut to whole
// seconds: 1000 total, 400 moved at 250 a second gives 600 / 250 = 2. A count past the total gives
// 0 instead of wrapping the unsigned difference.
std::optional<std::uint64_t> eta_secs(std::uint64_t total, std::uint64_t transferred, std::uint64_t speed)
{
    if (speed == 0)
        return std::nullopt;
    std::uint64_t left = total > transferred ? total - transferred : 0;
    return left / speed;
}

Json state_payload(std::string_view id, TaskState const& state)
{
    Json payload = Json::object();
    payload["id"] = id;
    payload["state"] = state;
    return payload;
}

// The keys here are snake_case, unlike the camelCase of the full task, and an unknown speed is
// sent as 0 where the full task has null. A receiver can't treat the two as one format.
Json progress_payload(TransferTask const& task)
{
    Json payload = Json::object();
    payload["id"] = task.id;
    payload["transferred_bytes"] = task.transferred_bytes;
    payload["speed"] = task.speed.value_or(0);
    payload["eta_secs"] = task.eta_secs ? Json(*task.eta_secs) : Json(nullptr);
    if (task.is_folder) {
        // A job's total grows as its tree is walked, so each report says it again.
        payload["total_bytes"] = task.total_bytes;
        payload["files_total"] = task.files_total;
        payload["files_done"] = task.files_done;
        payload["files_failed"] = task.files_failed;
        payload["files_skipped"] = task.files_skipped;
    } else if (task.files_skipped > 0) {
        // For a single file the count is sent only when it is above 0, as complete_skipped leaves
        // it, so a skip can be told from an ordinary completion.
        payload["files_skipped"] = task.files_skipped;
    }
    return payload;
}

// The pointer leads into the stored entry, so it is good only while the caller holds m_mutex and
// until the entry is erased.
TransferQueue::Entry* TransferQueue::find(std::string_view id)
{
    auto it = m_index.find(id);
    return it == m_index.end() ? nullptr : &*it->second;
}

TransferQueue::Entry const* TransferQueue::find(std::string_view id) const
{
    auto it = m_index.find(id);
    return it == m_index.end() ? nullptr : &*it->second;
}

// State changes of a stored entry go through here, because m_queued has to hold exactly the
// entries whose state is Queued; setting task.state directly would leave a stale or missing one.
// The caller holds m_mutex. The place number from enqueue is kept, so a task that is queued again
// returns under its old key.
void TransferQueue::assign(Entry& entry, TaskState state)
{
    bool was_queued = entry.task.state.is(TaskState::Kind::Queued);
    bool is_queued = state.is(TaskState::Kind::Queued);
    entry.task.state = std::move(state);
    if (was_queued && !is_queued)
        m_queued.erase(entry.place);
    else if (!was_queued && is_queued)
        m_queued.emplace(entry.place, &entry);
}

// The iterator found in the index reaches the other two containers, so the index entry goes last.
// Callers still use `id` afterwards, so it must not be a view of the erased task's own id.
void TransferQueue::erase(std::string_view id)
{
    auto it = m_index.find(id);
    if (it == m_index.end())
        return;
    m_queued.erase(it->second->place);
    m_entries.erase(it->second);
    m_index.erase(it);
}

// Called with m_mutex held; it only stores the event, and a later flush_events sends it. With no
// sink nothing is stored, so the outbox doesn't grow unread.
void TransferQueue::announce(std::string_view event, Json payload)
{
    if (m_sink)
        m_outbox.push_back({ event, std::move(payload) });
}

// Tests the sink before building the payload, which spares the JSON work when nobody listens. The
// payload is a snapshot, so later changes to the task don't alter an event still waiting.
void TransferQueue::announce_state(std::string_view id, TaskState const& state)
{
    if (m_sink)
        m_outbox.push_back({ k_event_state_changed, state_payload(id, state) });
}

void TransferQueue::announce_progress(TransferTask const& task)
{
    if (m_sink)
        m_outbox.push_back({ k_event_progress, progress_payload(task) });
}

void TransferQueue::enqueue(TransferTask task)
{
    std::lock_guard lock(m_mutex);
    // Ids are unique by construction; a repeated one would shadow the first in the index.
    if (m_index.contains(task.id))
        return;
    auto it = m_entries.insert(m_entries.end(), Entry { m_next_place++, std::move(task) });
    // The task was moved into the entry above, so its id has to be read from there and not from
    // `task`.
    m_index.emplace(it->task.id, it);
    if (it->task.state.is(TaskState::Kind::Queued))
        m_queued.emplace(it->place, &*it);
}

std::optional<TransferTask> TransferQueue::get(std::string_view id) const
{
    std::lock_guard lock(m_mutex);
    auto const* entry = find(id);
    if (!entry)
        return std::nullopt;
    return entry->task;
}

std::vector<TransferTask> TransferQueue::list() const
{
    std::lock_guard lock(m_mutex);
    std::vector<TransferTask> tasks;
    tasks.reserve(m_entries.size());
    for (auto const& entry : m_entries)
        tasks.push_back(entry.task);
    return tasks;
}

std::size_t TransferQueue::size() const
{
    std::lock_guard lock(m_mutex);
    return m_entries.size();
}

// Looks at the state only: it can be true while start_next finds nothing, since busy tasks and the
// admit test are not considered here.
bool TransferQueue::has_queued() const
{
    std::lock_guard lock(m_mutex);
    return !m_queued.empty();
}

bool TransferQueue::set_state(std::string_view id, TaskState state, Announce announce_it)
{
    bool found = false;
    {
        std::lock_guard lock(m_mutex);
        bool was_running = false;
        if (auto* entry = find(id)) {
            found = true;
            // Has to be read before assign overwrites the state. With IfFoundIdle a change to a
            // running task is stored silently: a pause is then answered by control, and
            // settle_paused announces it once the transfer has stopped.
            was_running = entry->task.state.is(TaskState::Kind::Running);
            assign(*entry, state);
        }
        if (announce_it == Announce::Always || (announce_it == Announce::IfFound && found)
            || (announce_it == Announce::IfFoundIdle && found && !was_running))
            announce_state(id, state);
    }
    // Comes after the block above, since flush_events takes m_mutex itself.
    flush_events();
    return found;
}

// The test and the change happen under one lock, so of two callers moving a task out of the same
// state only the first succeeds; the other gets false and no event is sent for it.
bool TransferQueue::change_state(std::string_view id, TaskState::Kind from, TaskState state)
{
    bool changed = false;
    {
        std::lock_guard lock(m_mutex);
        if (auto* entry = find(id); entry && entry->task.state.is(from)) {
            changed = true;
            assign(*entry, state);
            announce_state(id, state);
        }
    }
    flush_events();
    return changed;
}

// A late report for a task that was paused, cancelled or removed in the meantime is refused with
// false and leaves its figures alone; update_progress takes reports in whatever state the task is.
bool TransferQueue::update_running_progress(std::string_view id, std::uint64_t transferred, std::uint64_t speed)
{
    {
        std::lock_guard lock(m_mutex);
        auto* entry = find(id);
        if (!entry || !entry->task.state.is(TaskState::Kind::Running))
            return false;
        apply_progress(entry->task, transferred, speed);
        announce_progress(entry->task);
    }
    flush_events();
    return true;
}

void TransferQueue::apply_progress(TransferTask& task, std::uint64_t transferred, std::uint64_t speed)
{
    task.transferred_bytes = transferred;
    task.speed = speed;
    task.eta_secs = eta_secs(task.total_bytes, transferred, speed);
}

bool TransferQueue::update_progress(std::string_view id, std::uint64_t transferred, std::uint64_t speed, Announce announce_it)
{
    {
        std::lock_guard lock(m_mutex);
        auto* entry = find(id);
        if (!entry)
            return false;
        apply_progress(entry->task, transferred, speed);
        if (announce_it != Announce::No)
            announce_progress(entry->task);
    }
    flush_events();
    return true;
}

// Overwrites the totals as well as the moved bytes, so the estimate is worked out from the new
// total: a job that finds more files can see its remaining time rise.
bool TransferQueue::update_job(std::string_view id, JobProgress const& progress, Announce announce_it)
{
    {
        std::lock_guard lock(m_mutex);
        auto* entry = find(id);
        if (!entry)
            return false;
        auto& task = entry->task;
        task.total_bytes = progress.total_bytes;
        task.transferred_bytes = progress.transferred_bytes;
        task.speed = progress.speed;
        task.eta_secs = eta_secs(progress.total_bytes, progress.transferred_bytes, progress.speed);
        task.files_total = progress.files_total;
        task.files_done = progress.files_done;
        task.files_failed = progress.files_failed;
        task.files_skipped = progress.files_skipped;
        if (announce_it != Announce::No)
            announce_progress(task);
    }
    flush_events();
    return true;
}

bool TransferQueue::remove(std::string_view id, Announce announce_it)
{
    bool found = false;
    {
        std::lock_guard lock(m_mutex);
        found = m_index.contains(id);
        erase(id);
        // Announce::Always sends the removal even for an id that isn't in the queue.
        if (announce_it == Announce::Always || (announce_it == Announce::IfFound && found)) {
            Json payload = Json::object();
            payload["id"] = id;
            announce(k_event_removed, std::move(payload));
        }
    }
    flush_events();
    return found;
}

// Busy ids are passed over though they are queued, as a task can be queued again while its earlier
// run is still winding down. `admit` runs with m_mutex held, so it must not call back into the
// queue; an empty one lets every task through.
std::optional<TransferTask> TransferQueue::start_next(std::unordered_set<std::string> const& busy, Admit const& admit)
{
    std::optional<TransferTask> started;
    {
        std::lock_guard lock(m_mutex);
        auto next = std::find_if(m_queued.begin(), m_queued.end(), [&](auto const& queued) {
            auto const& task = queued.second->task;
            return !busy.contains(task.id) && (!admit || admit(task));
        });
        if (next == m_queued.end())
            return std::nullopt;
        Entry& entry = *next->second;
        assign(entry, TaskState::running());
        announce_state(entry.task.id, entry.task.state);
        // Copied under the lock, so the caller works on its own snapshot and not on the entry,
        // which may change or go at any moment.
        started = entry.task;
    }
    flush_events();
    return started;
}

// The answer to a running transfer that asks whether to go on. An id no longer in the queue gets
// Continue, so removing a task does not stop its transfer through this call.
ProgressControl TransferQueue::control(std::string_view id)
{
    {
        std::lock_guard lock(m_mutex);
        auto* entry = find(id);
        if (!entry)
            return ProgressControl::Continue;
        switch (entry->task.state.kind()) {
        case TaskState::Kind::Paused: return ProgressControl::Pause;
        case TaskState::Kind::Cancelled: return ProgressControl::Cancel;
        case TaskState::Kind::Queued:
            // The task was queued again while its transfer still runs, for instance paused and
            // resumed between two reports. The transfer takes it back as running, which also keeps
            // start_next from picking it.
            assign(*entry, TaskState::running());
            announce_state(id, entry->task.state);
            break;
        default: return ProgressControl::Continue;
        }
    }
    flush_events();
    return ProgressControl::Continue;
}

void TransferQueue::complete(std::string_view id, std::uint64_t moved)
{
    {
        std::lock_guard lock(m_mutex);
        if (auto* entry = find(id)) {
            auto& task = entry->task;
            assign(*entry, TaskState::completed());
            if (task.total_bytes == 0)
                task.total_bytes = moved;
            // A completed task shows as full: with a total of 100 and 90 moved it reports 100, and
            // with an unknown total of 0 and 50 moved both become 50. If more moved than the total
            // said, the larger count stands.
            task.transferred_bytes = std::max(task.total_bytes, moved);
            task.speed = 0;
            task.eta_secs = std::nullopt;
            announce_progress(task);
        }
        // Outside the test for the entry, so the end of a transfer is announced even when its task
        // was removed meanwhile.
        announce_state(id, TaskState::completed());
    }
    flush_events();
}

// Ends the task as completed with no bytes moved. The total keeps its value, unlike in complete,
// so the skip count is what explains the missing bytes.
void TransferQueue::complete_skipped(std::string_view id)
{
    {
        std::lock_guard lock(m_mutex);
        if (auto* entry = find(id)) {
            auto& task = entry->task;
            assign(*entry, TaskState::completed());
            task.transferred_bytes = 0;
            task.files_skipped = 1;
            task.speed = 0;
            task.eta_secs = std::nullopt;
            announce_progress(task);
        }
        announce_state(id, TaskState::completed());
    }
    flush_events();
}

// Puts a running task back in line. If a pause or cancel got in first, that request wins and is
// settled here.
void TransferQueue::requeue(std::string_view id)
{
    bool cancelled = false;
    bool paused = false;
    {
        std::lock_guard lock(m_mutex);
        auto* entry = find(id);
        if (entry && entry->task.state.is(TaskState::Kind::Running)) {
            assign(*entry, TaskState::queued());
            announce_state(id, entry->task.state);
        }
        // Only noted here and acted on after the lock is released, because both settle methods
        // lock again. The state may change in between, so each of them checks it afresh.
        cancelled = entry && entry->task.state.is(TaskState::Kind::Cancelled);
        paused = entry && entry->task.state.is(TaskState::Kind::Paused);
    }
    flush_events();
    // A pause or cancel that came while the task was running has not been announced yet.
    if (cancelled)
        settle_cancelled(id);
    else if (paused)
        settle_paused(id);
}

void TransferQueue::settle_paused(std::string_view id)
{
    {
        std::lock_guard lock(m_mutex);
        auto* entry = find(id);
        if (entry) {
            // The bytes of the last report stay; nothing moves any more.
            entry->task.speed = 0;
            entry->task.eta_secs = std::nullopt;
        }
        // A task resumed before its transfer stopped is no longer Paused, and announcing a pause
        // would contradict its new state. A task that is gone is still announced, to close the run
        // for listeners.
        if (!entry || entry->task.state.is(TaskState::Kind::Paused))
            announce_state(id, TaskState::paused());
    }
    flush_events();
}

void TransferQueue::settle_cancelled(std::string_view id)
{
    {
        std::lock_guard lock(m_mutex);
        auto* entry = find(id);
        if (!entry) {
            announce_state(id, TaskState::cancelled());
        } else if (entry->task.state.is(TaskState::Kind::Cancelled)) {
            // A cancelled task leaves the queue only now that its run has ended; until then
            // control needs the entry to answer Cancel. Listeners get the state change first and
            // the removal second. An entry in another state is left as it is.
            erase(id);
            announce_state(id, TaskState::cancelled());
            Json payload = Json::object();
            payload["id"] = id;
            announce(k_event_removed, std::move(payload));
        }
    }
    flush_events();
}

// Checks and erases under one lock, so a task restarted since the caller chose it stays. An id
// given twice is removed and returned once, as the second lookup finds nothing.
std::vector<std::string> TransferQueue::remove_completed(std::vector<std::string> const& ids)
{
    std::vector<std::string> removed;
    std::lock_guard lock(m_mutex);
    for (auto const& id : ids) {
        auto const* entry = find(id);
        if (!entry || !entry->task.state.is(TaskState::Kind::Completed))
            continue;
        erase(id);
        Json payload = Json::object();
        payload["id"] = id;
        announce(k_event_removed, std::move(payload));
        removed.push_back(id);
    }
    return removed;
}

std::unordered_set<std::string> TransferQueue::completed_among(std::vector<std::string> const& ids) const
{
    std::unordered_set<std::string> completed;
    std::lock_guard lock(m_mutex);
    for (auto const& id : ids) {
        auto const* entry = find(id);
        if (entry && entry->task.state.is(TaskState::Kind::Completed))
            completed.insert(id);
    }
    return completed;
}

void TransferQueue::set_event_sink(EventSink sink)
{
    std::lock_guard lock(m_mutex);
    // Held by shared pointer, so a sender in flush_events that already copied it can finish its
    // call after the sink is replaced.
    m_sink = sink ? std::make_shared<EventSink const>(std::move(sink)) : nullptr;
    // Without a sink the events still waiting are dropped; a sink set later doesn't receive them.
    if (!m_sink)
        m_outbox.clear();
}

// Must be called without m_mutex held. Only one thread sends at a time; another one returns at
// once and leaves its events to the sender, which keeps them in order. An event may therefore
// reach the sink from a different thread, after the method that caused it has returned.
void TransferQueue::flush_events()
{
    std::unique_lock lock(m_mutex);
    if (m_sending)
        return;
    m_sending = true;
    while (!m_outbox.empty()) {
        auto next = std::move(m_outbox.front());
        m_outbox.pop_front();
        auto sink = m_sink;
        // The sink runs unlocked, so it may call the queue itself: a nested flush sees m_sending
        // and returns, and this loop sends what the call added.
        lock.unlock();
        if (sink) {
            try {
                (*sink)(next.event, std::move(next.payload));
            } catch (std::exception const& error) {
                // An exception must not leave the loop, or m_sending would stay true and no later
                // event would be sent. The failed event is logged and not tried again.
                spdlog::warn("could not send {}: {}", next.event, error.what());
            } catch (...) {
                spdlog::warn("could not send {}", next.event);
            }
        }
        lock.lock();
    }
    m_sending = false;
}

}

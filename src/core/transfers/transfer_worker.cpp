#include "transfers/transfer_worker.hpp"
#include "protocols/connection_registry.hpp"
#include "transfers/resume_plan.hpp"
#include "transfers/split_download.hpp"

#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>
#include <exception>
#include <limits>
#include <vector>

namespace tamsel {

namespace {

using TimePoint = std::chrono::steady_clock::time_point;

constexpr std::string_view k_lost_connection = "connection not found";

SessionResult<void> transfer(RemoteSession& session, TransferTask const& task, ProgressCallback const& progress,
    TransferPlan& plan)
{
    // A throwing session must not take a pool thread down; its failure is the task's.
    try {
        if (task.kind == TransferKind::Upload)
            return session.upload(task.local_path, task.remote_path, progress, plan);
        return session.download(task.remote_path, task.local_path, progress, plan);
    } catch (std::exception const& error) {
        return std::unexpected(std::string(error.what()));
    } catch (...) {
        return std::unexpected(std::string("unknown failure"));
    }
}

}

// What one run shares with its progress callback, which may be called from any thread.
struct TransferWorker::Run {
    std::string id;
    // Its entry in m_transferring: the task's id, or a folder job lane's run id.
    std::string key;
    // A folder job's lane: the job reports its own progress.
    bool job_lane { false };
    std::mutex mutex;
    std::optional<RateMeter> meter;
    TimePoint reported_at;
    // The last call of the callback, or the tick's last report of a quiet run.
    TimePoint heard_at;
    std::uint64_t moved { 0 };
    // The transfer has returned: its outcome, not a report, says what comes next.
    bool ended { false };
    // Set when the callback answered a pause or cancel: how the run ends unless it succeeded.
    std::optional<TransferStop> stop;
    // The sessions that are the run's alone (its lane, and lanes borrowed for parts of its
    // download); interrupted at most once. Under the worker's m_runs_mutex, while the run is
    // listed in m_transferring.
    std::vector<RemoteSession*> own_sessions;
    bool interrupted { false };
};

std::shared_ptr<TransferWorker> TransferWorker::create(Inputs inputs, boost::asio::io_context& io,
    boost::asio::thread_pool& transfers, Clock clock)
{
    if (!clock)
        clock = [] { return std::chrono::steady_clock::now(); };
    if (!inputs.folder_jobs)
        inputs.folder_jobs = std::make_shared<FolderJobs>();
    if (!inputs.keep_times)
        inputs.keep_times = std::make_shared<std::atomic<bool>>(true);
    if (inputs.retry_waits.empty())
        inputs.retry_waits = k_retry_waits;
    if (!inputs.conflict_mode)
        inputs.conflict_mode = std::make_shared<std::atomic<ConflictMode>>(ConflictMode::Overwrite);
    return std::shared_ptr<TransferWorker>(new TransferWorker(std::move(inputs), io, transfers, std::move(clock)));
}

TransferWorker::TransferWorker(Inputs inputs, boost::asio::io_context& io, boost::asio::thread_pool& transfers, Clock clock)
    : m_inputs(std::move(inputs))
    , m_transfers(transfers)
    , m_timer(io)
    , m_clock(std::move(clock))
    , m_retry_waits(m_inputs.retry_waits)
{
}

TransferWorker::~TransferWorker() = default;

void TransferWorker::start()
{
    m_looping = true;
    boost::asio::post(m_timer.get_executor(), [self = shared_from_this()] { self->loop(); });
}

void TransferWorker::loop()
{
    tick();
    if (m_stopping)
        return;
    // Measured from the end of the tick. Only this chain touches the timer.
    m_timer.expires_after(k_tick_interval);
    m_timer.async_wait([weak = weak_from_this()](boost::system::error_code error) {
        if (error)
            return;
        if (auto self = weak.lock())
            self->loop();
    });
}

void TransferWorker::tick()
{
    std::lock_guard turn(m_tick_mutex);
    {
        std::lock_guard lock(m_runs_mutex);
        if (m_stopping)
            return;
        m_ticking = true;
    }
    struct TickEnd {
        TransferWorker& worker;
        ~TickEnd()
        {
            {
                std::lock_guard lock(worker.m_runs_mutex);
                worker.m_ticking = false;
            }
            worker.m_runs_changed.notify_all();
        }
    } tick_end { *this };

    start_due_retries();
    // Runs beyond a lowered limit go on; they only hold back new starts.
    std::uint32_t limit = std::clamp<std::uint32_t>(m_inputs.max_concurrent->load(), 1, k_most_runs);
    for (;;) {
        std::unordered_set<std::string> busy;
        {
            std::lock_guard lock(m_runs_mutex);
            if (m_running.size() + m_borrowed >= limit)
                break;
            // A task resumed while its run is still going waits for that run to end.
            busy = m_running;
        }
        // A task of a connection with lanes starts only with a lane; the others of that
        // connection wait while all its lanes are busy, later tasks of other connections don't.
        std::shared_ptr<LanePool> pool;
        std::optional<LanePool::Ticket> ticket;
        auto admit = [&](TransferTask const& candidate) {
            pool = m_inputs.connections->find_lanes(candidate.connection_id);
            if (!pool)
                return true;
            ticket.reset();
            if (auto reserved = pool->reserve(limit))
                ticket.emplace(std::move(*reserved));
            return ticket.has_value();
        };
        // A running folder job with files waiting takes one more lane before the next task starts;
        // on a connection without lanes it has the pane's session only, one file at a time.
        std::optional<TransferTask> task;
        std::string run_id;
        auto job_admit = [&](FolderJob const& job) {
            if (job.lanes() > 0 && !m_inputs.connections->find_lanes(job.task().connection_id))
                return false;
            return admit(job.task());
        };
        if (auto job = m_inputs.folder_jobs->next_lane(*m_inputs.queue, job_admit)) {
            task = job->task();
            run_id = task->id + '\n' + std::to_string(++m_job_lane_runs);
        } else {
            task = m_inputs.queue->start_next(busy, admit);
            if (!task)
                break;
            run_id = task->id;
            if (task->is_folder) {
                auto started = m_inputs.folder_jobs->obtain(*task);
                started->retry_failed();
                started->lane_begun();
            }
        }
        {
            std::lock_guard lock(m_runs_mutex);
            m_running.insert(run_id);
        }
        boost::asio::post(m_transfers,
            [self = shared_from_this(), task = std::move(*task), pool = std::move(pool), ticket = std::move(ticket),
                run_id = std::move(run_id)]() mutable {
                self->run_task(std::move(task), std::move(pool), std::move(ticket), std::move(run_id));
            });
    }
    report_quiet_runs();
    clear_completed();
    forget_removed_tasks();
    interrupt_stopped_runs();
    m_inputs.connections->close_idle_lanes(m_clock(), k_lane_idle_limit);
}

void TransferWorker::interrupt_stopped_runs()
{
    std::vector<std::shared_ptr<Run>> runs;
    {
        std::lock_guard lock(m_runs_mutex);
        for (auto const& [id, run] : m_transferring) {
            if (!run->own_sessions.empty() && !run->interrupted)
                runs.push_back(run);
        }
    }
    for (auto const& run : runs) {
        std::optional<TransferStop> stop;
        if (m_stopping) {
            stop = TransferStop::Cancelled;
        } else if (auto task = m_inputs.queue->get(run->id)) {
            if (task->state.is(TaskState::Kind::Paused))
                stop = TransferStop::Paused;
            else if (task->state.is(TaskState::Kind::Cancelled))
                stop = TransferStop::Cancelled;
        }
        if (!stop)
            continue;
        {
            std::lock_guard lock(run->mutex);
            if (!run->stop)
                run->stop = stop;
        }
        std::lock_guard lock(m_runs_mutex);
        // Only while the run is still in its transfer: the session lives that long.
        if (m_transferring.contains(run->key) && !run->interrupted) {
            run->interrupted = true;
            for (auto* session : run->own_sessions)
                session->interrupt();
        }
    }
}

bool TransferWorker::join_run(std::string const& id, RemoteSession& session)
{
    std::lock_guard lock(m_runs_mutex);
    auto found = m_transferring.find(id);
    if (found == m_transferring.end())
        return false;
    found->second->own_sessions.push_back(&session);
    if (found->second->interrupted)
        session.interrupt();
    return true;
}

void TransferWorker::leave_run(std::string const& id, RemoteSession& session)
{
    std::lock_guard lock(m_runs_mutex);
    if (auto found = m_transferring.find(id); found != m_transferring.end())
        std::erase(found->second->own_sessions, &session);
}

void TransferWorker::report_quiet_runs()
{
    std::vector<std::shared_ptr<Run>> runs;
    {
        std::lock_guard lock(m_runs_mutex);
        for (auto const& [id, run] : m_transferring)
            runs.push_back(run);
    }
    auto now = m_clock();
    for (auto const& run : runs) {
        // Held across the report, so that it never lands after the run's outcome.
        std::lock_guard lock(run->mutex);
        // A run that reports on its own is left alone; a stalled one would show its last speed
        // for ever.
        if (run->job_lane || run->ended || run->stop || now - run->heard_at < k_quiet_interval)
            continue;
        run->heard_at = now;
        run->reported_at = now;
        m_inputs.queue->update_running_progress(run->id, run->moved, run->meter->rate(now));
    }
}

void TransferWorker::stop()
{
    {
        std::lock_guard lock(m_runs_mutex);
        m_stopping = true;
    }
    interrupt_stopped_runs();
    std::unique_lock lock(m_runs_mutex);
    m_runs_changed.wait(lock, [&] { return !m_ticking && m_running.empty(); });
}

std::size_t TransferWorker::running_count() const
{
    std::lock_guard lock(m_runs_mutex);
    return m_running.size();
}

void TransferWorker::run_ended(std::string const& id)
{
    {
        std::lock_guard lock(m_runs_mutex);
        m_running.erase(id);
    }
    m_runs_changed.notify_all();
    // The freed lane takes the next task now rather than at the next tick.
    if (m_looping && !m_stopping) {
        boost::asio::post(m_timer.get_executor(), [weak = weak_from_this()] {
            if (auto self = weak.lock())
                self->tick();
        });
    }
}

void TransferWorker::run_task(TransferTask task, std::shared_ptr<LanePool> pool, std::optional<LanePool::Ticket> ticket,
    std::string run_id)
{
    auto& queue = *m_inputs.queue;
    struct RunEnd {
        TransferWorker& worker;
        std::string const& id;
        ~RunEnd() { worker.run_ended(id); }
    } run_end { *this, run_id };
    // A folder job's lane ends with its run, whether it moved anything or not.
    std::shared_ptr<FolderJob> job = task.is_folder ? m_inputs.folder_jobs->find(task.id) : nullptr;
    struct JobLaneEnd {
        TransferWorker& worker;
        std::shared_ptr<FolderJob> const& job;
        ~JobLaneEnd()
        {
            if (job)
                worker.job_lane_ended(*job);
        }
    } job_lane_end { *this, job };
    // A job's other lanes go on when one more lane cannot be had.
    bool alone = !job || job->lanes() <= 1;
    auto work_on = [&](RemoteSession& session, bool own) {
        return job ? job_lane_on(session, *job, run_id, own) == FolderJob::LaneEnd::Idle : transfer_on(session, task, own);
    };

    // A job removed before its lane began has nothing left to move.
    if (m_stopping || (task.is_folder && !job))
        return;
    auto failed = [&](std::string message) {
        if (alone)
            queue.set_state(task.id, TaskState::failed(std::move(message)), Announce::Always);
    };
    // No session could be opened: a server out of reach is tried again later, by a job once its
    // other lanes have ended too.
    auto unreachable = [&](std::string message, NetworkFaultWatch const& watch) {
        if (!connection_dropped(task, nullptr, watch))
            return failed(std::move(message));
        if (job)
            return job->dropped(std::move(message));
        if (!retry_later(task, message, true))
            failed(std::move(message));
    };
    if (!pool || !ticket) {
        // When this run was the session's last user, the connection closes at the end.
        auto session = m_inputs.connections->find_session(task.connection_id);
        if (!session)
            return failed(std::string(k_lost_connection));
        work_on(*session, false);
        return;
    }
    NetworkFaultWatch opening;
    auto taken = pool->take(std::move(*ticket));
    if (auto* lease = std::get_if<LanePool::Lease>(&taken)) {
        bool succeeded = job ? job_lane_on(lease->session(), *job, run_id, true) == FolderJob::LaneEnd::Idle
                             : download_split(lease->session(), *pool, task);
        // Only a session whose last transfer went well serves the next one.
        lease->give_back(succeeded && !lease->session().connection_lost(), m_clock());
    } else if (std::holds_alternative<LanePool::Refused>(taken)) {
        // The server has no room for another session: the task waits for a lane of its own.
        if (alone)
            queue.requeue(task.id);
    } else if (auto* failure = std::get_if<LanePool::Failed>(&taken)) {
        unreachable(std::move(failure->message), opening);
    } else {
        failed(std::string(k_lost_connection));
    }
}

FolderJob::LaneEnd TransferWorker::job_lane_on(RemoteSession& session, FolderJob& job, std::string const& run_id, bool own)
{
    auto more_work = [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self || !self->m_looping || self->m_stopping)
            return;
        boost::asio::post(self->m_timer.get_executor(), [weak] {
            if (auto again = weak.lock())
                again->tick();
        });
    };
    // A lane on a session of its own is interrupted like a single transfer's when the job stops,
    // so that a file stuck on a silent server does not hold the job.
    std::shared_ptr<Run> run;
    if (own) {
        run = std::make_shared<Run>();
        run->id = job.task().id;
        run->key = run_id;
        run->job_lane = true;
        run->own_sessions.push_back(&session);
        std::lock_guard lock(m_runs_mutex);
        m_transferring.insert_or_assign(run_id, run);
    }
    struct Untracked {
        TransferWorker& worker;
        std::shared_ptr<Run> const& run;
        ~Untracked()
        {
            if (!run)
                return;
            std::lock_guard lock(worker.m_runs_mutex);
            worker.m_transferring.erase(run->key);
        }
    } untracked { *this, run };
    if (own)
        interrupt_stopped_runs();
    job.keep_times(m_inputs.keep_times->load());
    job.conflicts(m_inputs.conflict_mode->load(), m_inputs.conflicts);
    auto const& task = job.task();
    auto drop_test = [this, &task](RemoteSession& failed_on, NetworkFaultWatch const& watch) {
        return connection_dropped(task, &failed_on, watch);
    };
    return job.run_lane(session, *m_inputs.queue, m_stopping, more_work, drop_test, log_of(task.connection_id));
}

void TransferWorker::job_lane_ended(FolderJob& job)
{
    auto id = job.task().id;
    auto outcome = job.lane_ended(*m_inputs.queue);
    if (outcome == FolderJob::Outcome::Dropped) {
        auto reason = job.drop_reason().value_or(std::string(k_lost_connection));
        if (!retry_later(job.task(), reason, true))
            m_inputs.queue->set_state(id, TaskState::failed(std::move(reason)), Announce::IfFound);
        return;
    }
    if (outcome == FolderJob::Outcome::Completed) {
        retries_over(id);
        note_completed(id);
    }
    else if (outcome == FolderJob::Outcome::Settled && !m_inputs.queue->get(id))
        m_inputs.folder_jobs->drop(id);
}

void TransferWorker::note_completed(std::string const& id)
{
    std::lock_guard lock(m_completed_mutex);
    auto now = m_clock();
    m_completed_at.insert_or_assign(id, now);
    m_completion_order.emplace_back(now, id);
}

bool TransferWorker::transfer_on(RemoteSession& session, TransferTask const& task, bool own)
{
    std::optional<TransferPlan> plan;
    bool skipped = false;
    bool succeeded = transfer_by(task, own ? &session : nullptr, [&](ProgressCallback const& progress) {
        plan = plan_for(session, task);
        auto outcome = resolve_and_transfer(session, task, progress, *plan, skipped);
        if (outcome)
            plan.reset();
        return outcome;
    }, &skipped);
    remember(task.id, std::move(plan));
    return succeeded;
}

SessionResult<void> TransferWorker::resolve_and_transfer(RemoteSession& session, TransferTask const& task,
    ProgressCallback const& progress, TransferPlan& plan, bool& skipped)
{
    auto mode = m_inputs.conflict_mode->load();
    auto preset = preset_choice(mode);
    if (preset == ConflictChoice::Overwrite)
        return transfer(session, task, progress, plan);
    auto& queue = *m_inputs.queue;
    auto ended = [&] {
        return m_stopping || queue.control(task.id) != ProgressControl::Continue || !queue.get(task.id)
            || session.connection_lost();
    };
    auto decide = [&](std::string const& target, FileFacts const& source,
                      FileFacts const& there) -> std::optional<ConflictChoice> {
        if (preset)
            return preset;
        if (!m_inputs.conflicts)
            return std::nullopt;
        auto decision = m_inputs.conflicts->ask(task.id, target, source, there, ended);
        if (!decision)
            return std::nullopt;
        return decision->choice;
    };
    auto const& from = task.kind == TransferKind::Upload ? task.local_path : task.remote_path;
    auto const& to = task.kind == TransferKind::Upload ? task.remote_path : task.local_path;
    SessionResult<FileMoveOutcome> moved = [&]() -> SessionResult<FileMoveOutcome> {
        // A throwing session must not take a pool thread down; its failure is the task's.
        try {
            return move_resolving(session, task.kind, from, to, std::nullopt, plan, progress, preset, decide);
        } catch (std::exception const& error) {
            return std::unexpected(std::string(error.what()));
        } catch (...) {
            return std::unexpected(std::string("unknown failure"));
        }
    }();
    if (!moved)
        return std::unexpected(std::move(moved.error()));
    switch (moved->end) {
    case FileMoveEnd::Moved: return {};
    case FileMoveEnd::Skipped:
        skipped = true;
        return {};
    case FileMoveEnd::Cancelled:
        queue.set_state(task.id, TaskState::cancelled(), Announce::IfFoundIdle);
        break;
    case FileMoveEnd::Stopped: break;
    }
    // The run ends as its task's state says: the callback records a pause or cancel.
    if (progress)
        progress(0);
    if (session.connection_lost())
        return std::unexpected(std::string(k_lost_connection));
    return std::unexpected(std::string("stopped while asking about an existing target"));
}

TransferPlan TransferWorker::plan_for(RemoteSession& session, TransferTask const& task)
{
    std::optional<TransferPlan> before;
    {
        std::lock_guard lock(m_plans_mutex);
        if (auto found = m_plans.find(task.id); found != m_plans.end()) {
            before = std::move(found->second);
            m_plans.erase(found);
        }
    }
    return resume_plan(session, { task.kind, task.local_path, task.remote_path }, std::move(before),
        m_inputs.keep_times->load(), "transfer " + task.id, log_of(task.connection_id));
}

void TransferWorker::remember(std::string const& id, std::optional<TransferPlan> plan)
{
    std::lock_guard lock(m_plans_mutex);
    if (plan && m_inputs.queue->get(id))
        m_plans.insert_or_assign(id, std::move(*plan));
    else
        m_plans.erase(id);
}

void TransferWorker::forget_removed_tasks()
{
    std::vector<std::string> ids;
    {
        std::lock_guard lock(m_plans_mutex);
        for (auto const& entry : m_plans)
            ids.push_back(entry.first);
    }
    {
        std::lock_guard lock(m_retries_mutex);
        for (auto const& entry : m_retries)
            ids.push_back(entry.first);
    }
    if (ids.empty())
        return;
    std::vector<std::string> gone;
    for (auto const& id : ids) {
        if (!m_inputs.queue->get(id))
            gone.push_back(id);
    }
    if (gone.empty())
        return;
    // A run that is ending keeps nothing for a task already gone (remember() asks the queue).
    {
        std::lock_guard lock(m_plans_mutex);
        for (auto const& id : gone)
            m_plans.erase(id);
    }
    std::lock_guard lock(m_retries_mutex);
    for (auto const& id : gone)
        m_retries.erase(id);
}

SessionLogWriter TransferWorker::log_of(std::string const& connection_id) const
{
    if (!m_inputs.session_logs)
        return {};
    return SessionLogWriter(m_inputs.session_logs->find(connection_id), k_log_name);
}

bool TransferWorker::connection_dropped(TransferTask const& task, RemoteSession* session, NetworkFaultWatch const& watch) const
{
    // Quitting, or a connection the user closed, is not reopened behind their back.
    if (m_stopping || !m_inputs.connections->find_session(task.connection_id))
        return false;
    return watch.seen() || (session && session_lost(*session));
}

bool TransferWorker::retry_later(TransferTask const& task, std::string const& error, bool dropped)
{
    auto& queue = *m_inputs.queue;
    std::uint32_t attempt = 0;
    std::chrono::milliseconds wait {};
    {
        std::lock_guard lock(m_retries_mutex);
        auto& retry = m_retries[task.id];
        if (!dropped || retry.attempt >= m_retry_waits.size()) {
            m_retries.erase(task.id);
            return false;
        }
        attempt = ++retry.attempt;
        wait = m_retry_waits[attempt - 1];
        retry.due = m_clock() + wait;
    }
    if (!queue.change_state(task.id, TaskState::Kind::Running, TaskState::retrying(attempt))) {
        {
            std::lock_guard lock(m_retries_mutex);
            m_retries.erase(task.id);
        }
        // Paused or cancelled as the transfer failed: that stands, and is said now.
        auto now = queue.get(task.id);
        if (!now)
            return false;
        if (now->state.is(TaskState::Kind::Paused))
            queue.settle_paused(task.id);
        else if (now->state.is(TaskState::Kind::Cancelled))
            queue.settle_cancelled(task.id);
        return true;
    }
    auto line = fmt::format("transfer {}: retrying in {:g} s (attempt {} of {}): {}", task.id,
        std::chrono::duration<double>(wait).count(), attempt, m_retry_waits.size(), error);
    spdlog::info("{}", line);
    log_of(task.connection_id).info(line);
    return true;
}

void TransferWorker::retries_over(std::string const& id)
{
    std::lock_guard lock(m_retries_mutex);
    m_retries.erase(id);
}

void TransferWorker::start_due_retries()
{
    std::vector<std::string> due;
    {
        std::lock_guard lock(m_retries_mutex);
        if (m_retries.empty())
            return;
        auto now = m_clock();
        for (auto it = m_retries.begin(); it != m_retries.end();) {
            auto& [id, retry] = *it;
            auto task = m_inputs.queue->get(id);
            auto kind = task ? std::optional(task->state.kind()) : std::nullopt;
            // Waiting: retrying (or still running, just before it is marked so). Otherwise its
            // retry is queued or running. Any other state is the user's doing, or the end.
            bool kept = retry.due ? (kind == TaskState::Kind::Retrying || kind == TaskState::Kind::Running)
                                  : (kind == TaskState::Kind::Queued || kind == TaskState::Kind::Running);
            if (!kept) {
                it = m_retries.erase(it);
                continue;
            }
            if (retry.due && kind == TaskState::Kind::Retrying && *retry.due <= now) {
                retry.due.reset();
                due.push_back(id);
            }
            ++it;
        }
    }
    // Queued again in their old places; the start below takes them as any other task.
    for (auto const& id : due)
        (void)m_inputs.queue->change_state(id, TaskState::Kind::Retrying, TaskState::queued());
}

std::vector<LanePool::Ticket> TransferWorker::borrow_lanes(LanePool& pool, std::size_t wanted)
{
    std::uint32_t limit = std::clamp<std::uint32_t>(m_inputs.max_concurrent->load(), 1, k_most_runs);
    std::size_t allowed = 0;
    {
        std::lock_guard lock(m_runs_mutex);
        std::size_t busy = m_running.size() + m_borrowed;
        allowed = busy < limit ? std::min<std::size_t>(wanted, limit - busy) : 0;
        m_borrowed += allowed;
    }
    std::vector<LanePool::Ticket> tickets;
    while (tickets.size() < allowed) {
        auto ticket = pool.reserve(limit);
        if (!ticket)
            break;
        tickets.push_back(std::move(*ticket));
    }
    if (tickets.size() < allowed) {
        std::lock_guard lock(m_runs_mutex);
        m_borrowed -= allowed - tickets.size();
    }
    return tickets;
}

void TransferWorker::lane_returned()
{
    {
        std::lock_guard lock(m_runs_mutex);
        --m_borrowed;
    }
    if (m_looping && !m_stopping) {
        boost::asio::post(m_timer.get_executor(), [weak = weak_from_this()] {
            if (auto self = weak.lock())
                self->tick();
        });
    }
}

bool TransferWorker::download_split(RemoteSession& session, LanePool& pool, TransferTask const& task)
{
    bool resuming = false;
    {
        std::lock_guard lock(m_plans_mutex);
        resuming = m_plans.contains(task.id);
    }
    // A download that goes on from where it stopped goes on one lane, and so does one whose
    // existing target is to be decided first.
    struct stat there {};
    bool decides = preset_choice(m_inputs.conflict_mode->load()) != ConflictChoice::Overwrite
        && ::stat(task.local_path.c_str(), &there) == 0;
    if (task.kind != TransferKind::Download || task.total_bytes < k_split_from || !session.downloads_parts()
        || m_inputs.queue->has_queued() || resuming || decides)
        return transfer_on(session, task, true);
    // The size now, not the one given at enqueue: the parts must cover the file as it is.
    auto entry = session.stat(task.remote_path);
    if (!entry || entry->kind != EntryKind::File || !entry->size || *entry->size < k_split_from)
        return transfer_on(session, task, true);
    std::uint64_t size = *entry->size;
    bool keep_time = m_inputs.keep_times->load();
    auto tickets = borrow_lanes(pool, static_cast<std::size_t>(size / k_smallest_part) - 1);
    if (tickets.empty())
        return transfer_on(session, task, true);
    // As any download: under a hidden name until complete.
    auto place = download_place(task.local_path);
    auto const& partial = place.written;
    auto file = LocalFileWriter::create(partial);
    if (!file) {
        // The ordinary transfer says why the file cannot be written, in its protocol's words.
        for (std::size_t i = 0; i < tickets.size(); ++i)
            lane_returned();
        tickets.clear();
        return transfer_on(session, task, true);
    }

    return transfer_by(task, &session, [&](ProgressCallback const& progress) -> SessionResult<void> {
        SplitDownload split(task.remote_path, size, tickets.size() + 1, *file, progress);
        // Each borrowed lane opens its session on a thread of its own (when it has none yet) and
        // joins in; this thread starts on the first part at once.
        struct Helpers {
            std::mutex mutex;
            std::condition_variable ended;
            std::size_t running { 0 };
            // A part's connection dropped: the download as a whole may be retried.
            bool dropped { false };
        };
        auto helpers = std::make_shared<Helpers>();
        helpers->running = tickets.size();
        for (auto& ticket : tickets) {
            boost::asio::post(m_transfers,
                [self = shared_from_this(), pool = pool.shared_from_this(), ticket = std::move(ticket), &split, helpers, id = task.id]() mutable {
                    auto taken = pool->take(std::move(ticket));
                    if (auto* lease = std::get_if<LanePool::Lease>(&taken)) {
                        auto& lane = lease->session();
                        bool fit = false;
                        NetworkFaultWatch watch;
                        if (self->join_run(id, lane)) {
                            fit = split.work(lane);
                            self->leave_run(id, lane);
                        }
                        if (!fit && (watch.seen() || session_lost(lane))) {
                            std::lock_guard lock(helpers->mutex);
                            helpers->dropped = true;
                        }
                        lease->give_back(fit && !lane.connection_lost(), self->m_clock());
                    }
                    self->lane_returned();
                    std::lock_guard lock(helpers->mutex);
                    if (--helpers->running == 0)
                        helpers->ended.notify_all();
                });
        }
        split.work(session);
        {
            std::unique_lock lock(helpers->mutex);
            helpers->ended.wait(lock, [&] { return helpers->running == 0; });
            // Told to the watch of this run, on this thread.
            if (helpers->dropped)
                note_network_fault();
        }
        auto outcome = split.outcome();
        auto closed = file->close();
        if (!outcome) {
            if (!place.staged) {
                // Nothing to keep or remove: written directly (a device).
            } else if (split.stopped() == TransferStop::Cancelled) {
                ::unlink(partial.c_str());
            } else if (::truncate(partial.c_str(), static_cast<off_t>(split.prefix())) == 0) {
                // The parts beyond the first gap are dropped: what stays is a prefix to go on from.
                TransferPlan plan;
                plan.source_size = size;
                plan.source_modified = entry->modified;
                remember(task.id, plan);
            }
            return outcome;
        }
        if (!closed)
            return std::unexpected(fmt::format("write local file failed: {}", closed.error().message()));
        // The parts were read at their offsets over a while: a file that changed meanwhile is
        // no copy of anything.
        auto after = session.stat(task.remote_path);
        if (after && after->size && *after->size != size)
            return std::unexpected(fmt::format(
                "read remote file failed: the file changed size during the transfer ({} bytes when it began, {} now)", size,
                *after->size));
        if (!place.staged)
            return outcome;
        if (keep_time && entry->modified) {
            if (auto set = set_modified_time(partial, *entry->modified); !set)
                return std::unexpected(fmt::format("write local file failed: {}", set.error().message()));
        }
        if (auto placed = replace_with(partial, place.target); !placed)
            return std::unexpected(fmt::format("write local file failed: {}", placed.error().message()));
        return outcome;
    });
}

bool TransferWorker::transfer_by(TransferTask const& task, RemoteSession* own,
    std::function<SessionResult<void>(ProgressCallback const&)> const& body, bool const* skipped)
{
    auto& queue = *m_inputs.queue;
    auto run = std::make_shared<Run>();
    run->id = task.id;
    run->key = task.id;
    auto started = m_clock();
    run->meter.emplace(started);
    // A second back, so that the first report goes out at once.
    run->reported_at = started - std::chrono::seconds(1);
    run->heard_at = started;
    if (own)
        run->own_sessions.push_back(own);
    {
        std::lock_guard lock(m_runs_mutex);
        m_transferring.insert_or_assign(task.id, run);
    }
    struct Untracked {
        TransferWorker& worker;
        Run& run;
        ~Untracked()
        {
            {
                std::lock_guard lock(run.mutex);
                run.ended = true;
            }
            std::lock_guard lock(worker.m_runs_mutex);
            worker.m_transferring.erase(run.key);
        }
    };
    ProgressCallback progress = [self = shared_from_this(), run](std::uint64_t transferred) {
        return self->on_progress(*run, transferred);
    };

    NetworkFaultWatch watch;
    auto outcome = [&] {
        Untracked untracked { *this, *run };
        // A stop asked for before the transfer began ends it at once.
        if (own)
            interrupt_stopped_runs();
        return body(progress);
    }();
    if (outcome) {
        retries_over(task.id);
        std::uint64_t moved = 0;
        {
            std::lock_guard lock(run->mutex);
            moved = run->moved;
        }
        if (skipped && *skipped)
            queue.complete_skipped(task.id);
        else
            queue.complete(task.id, moved);
        note_completed(task.id);
        return true;
    }
    std::optional<TransferStop> stop;
    {
        std::lock_guard lock(run->mutex);
        stop = run->stop;
    }
    if (stop == TransferStop::Cancelled) {
        queue.settle_cancelled(task.id);
    } else if (stop == TransferStop::Paused) {
        queue.settle_paused(task.id);
    } else if (!retry_later(task, outcome.error(), connection_dropped(task, own, watch))) {
        queue.set_state(task.id, TaskState::failed(outcome.error()), Announce::Always);
    }
    return false;
}

ProgressControl TransferWorker::on_progress(Run& run, std::uint64_t transferred)
{
    auto control = m_stopping ? ProgressControl::Cancel : m_inputs.queue->control(run.id);
    if (control != ProgressControl::Continue) {
        std::lock_guard lock(run.mutex);
        run.stop = control == ProgressControl::Pause ? TransferStop::Paused : TransferStop::Cancelled;
        return control;
    }

    auto now = m_clock();
    std::uint64_t speed = 0;
    bool report = false;
    {
        std::lock_guard lock(run.mutex);
        run.moved = std::max(run.moved, transferred);
        run.meter->add(now, transferred);
        run.heard_at = now;
        speed = run.meter->rate(now);
        if (now - run.reported_at >= k_report_interval) {
            run.reported_at = now;
            report = true;
        }
    }
    if (report)
        m_inputs.queue->update_progress(run.id, transferred, speed, Announce::IfFound);
    return ProgressControl::Continue;
}

void TransferWorker::clear_completed()
{
    std::uint32_t clear_after = m_inputs.auto_clear_secs->load();
    {
        std::lock_guard lock(m_completed_mutex);
        if (m_completion_order.empty())
            return;
        if (clear_after > 0) {
            auto now = m_clock();
            std::vector<std::string> expired;
            while (!m_completion_order.empty()) {
                auto const& [at, id] = m_completion_order.front();
                if (std::chrono::duration_cast<std::chrono::seconds>(now - at).count() < static_cast<std::int64_t>(clear_after))
                    break;
                // A task that completed again since has a younger entry further on.
                if (auto it = m_completed_at.find(id); it != m_completed_at.end() && it->second == at) {
                    expired.push_back(id);
                    m_completed_at.erase(it);
                }
                m_completion_order.pop_front();
            }
            if (!expired.empty())
                m_inputs.queue->remove_completed(expired);
        } else if (m_completion_order.size() > m_inputs.queue->size()) {
            // While auto-clear is off, entries of tasks removed or restarted since would pile up;
            // the ones still completed stay for when it is switched on.
            std::vector<std::string> ids;
            ids.reserve(m_completed_at.size());
            for (auto const& entry : m_completed_at)
                ids.push_back(entry.first);
            auto completed = m_inputs.queue->completed_among(ids);
            std::erase_if(m_completed_at, [&](auto const& entry) { return !completed.contains(entry.first); });
            std::erase_if(m_completion_order, [&](auto const& entry) {
                auto it = m_completed_at.find(entry.second);
                return it == m_completed_at.end() || it->second != entry.first;
            });
        }
    }
    m_inputs.queue->flush_events();
}

}

#pragma once

#include "protocols/lane_pool.hpp"
#include "protocols/network_faults.hpp"
#include "protocols/session_log.hpp"
#include "transfers/conflicts.hpp"
#include "transfers/folder_job.hpp"
#include "transfers/rate_meter.hpp"
#include "transfers/transfer_queue.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace tamsel {

class ConnectionRegistry;

// Starts queued tasks while fewer runs than the limit are in progress, runs each on the
// transfer pool through a lane of its connection (a session of its own; the pane's session for
// a connection without lanes), reports progress and outcomes through the queue's announcements,
// and clears completed tasks after the auto-clear delay. A run that ends starts the next task at
// once; the tick covers the rest.
class TransferWorker : public std::enable_shared_from_this<TransferWorker> {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using TimePoint = std::chrono::steady_clock::time_point;

    struct Inputs {
        std::shared_ptr<TransferQueue> queue;
        std::shared_ptr<ConnectionRegistry> connections;
        std::shared_ptr<std::atomic<std::uint32_t>> max_concurrent;
        std::shared_ptr<std::atomic<std::uint32_t>> auto_clear_secs;
        // Made by the worker when not given.
        std::shared_ptr<FolderJobs> folder_jobs {};
        // Whether transfers keep the source's modification time; on when not given.
        std::shared_ptr<std::atomic<bool>> keep_times {};
        // What happens to a file whose target exists; overwrite when not given. Without a
        // broker nobody can be asked, and "ask" stops the task as a pause would.
        std::shared_ptr<std::atomic<ConflictMode>> conflict_mode {};
        std::shared_ptr<ConflictBroker> conflicts {};
        // The connections' log books, which hear of resumes and retries; none when not given.
        std::shared_ptr<SessionLogs> session_logs {};
        // How long a task whose connection dropped waits before each retry; the number of waits
        // is the number of retries. k_retry_waits when not given.
        std::vector<std::chrono::milliseconds> retry_waits {};
    };

    static inline std::vector<std::chrono::milliseconds> const k_retry_waits { std::chrono::seconds(2),
        std::chrono::seconds(8), std::chrono::seconds(30) };
    // What the worker writes under in a connection's log book.
    static constexpr char const* k_log_name = "transfers";

    static constexpr auto k_tick_interval = std::chrono::milliseconds(200);
    static constexpr auto k_report_interval = std::chrono::milliseconds(100);
    // A run whose transfer has not called back for this long is reported by the tick, with its
    // speed over the window ending now, so that a stall shows.
    static constexpr auto k_quiet_interval = std::chrono::milliseconds(1000);
    // A lane session unused this long closes.
    static constexpr auto k_lane_idle_limit = std::chrono::seconds(60);
    // The transfer pool has this many threads, and no more runs than that are in progress
    // whatever the limit says, so the runs never wait for a thread.
    static constexpr unsigned k_most_runs = 32;
    // A download at least this large, alone in the queue, is split over the connection's idle
    // lanes, each part at least the smallest part.
    static constexpr std::uint64_t k_split_from = 32ull << 20;
    static constexpr std::uint64_t k_smallest_part = 8ull << 20;

    // The loop's timer lives on `io`; runs go to `transfers`. The clock (the steady clock unless
    // given) measures speed, the report interval, the age of completed tasks and idle lanes.
    [[nodiscard]] static std::shared_ptr<TransferWorker> create(Inputs, boost::asio::io_context& io,
        boost::asio::thread_pool& transfers, Clock clock = {});
    ~TransferWorker();
    TransferWorker(TransferWorker const&) = delete;
    TransferWorker& operator=(TransferWorker const&) = delete;

    // The scheduler loop: one tick at once, then one 200 ms after the end of each.
    void start();
    // One pass of the loop: start what the limit allows, auto-clear, close idle lanes. The loop
    // and ended runs call it; with the loop not started, a caller may drive it.
    void tick();
    // Starts nothing more, interrupts the running transfers and returns when every run has
    // ended. The tasks are left as they are, and so are the files they were writing.
    void stop();

    [[nodiscard]] std::size_t running_count() const;

private:
    struct Run;

    TransferWorker(Inputs, boost::asio::io_context&, boost::asio::thread_pool&, Clock);
    void loop();
    // `run_id` names the run among the running ones: the task's id, or one of a folder job's lanes.
    void run_task(TransferTask task, std::shared_ptr<LanePool> pool, std::optional<LanePool::Ticket> ticket,
        std::string run_id);
    // The transfer and its outcome on one session; answers whether it succeeded.
    // `own` tells whether the session is the run's alone (a lane), so that a stop may interrupt it.
    bool transfer_on(RemoteSession&, TransferTask const&, bool own);
    // The plan of a task's next transfer: from the bytes its last attempt left, when they are
    // still a prefix of an unchanged source.
    [[nodiscard]] TransferPlan plan_for(RemoteSession&, TransferTask const&);
    // A single task's file with its existing target decided first; `skipped` tells that the
    // file was left alone.
    [[nodiscard]] SessionResult<void> resolve_and_transfer(RemoteSession&, TransferTask const&,
        ProgressCallback const&, TransferPlan&, bool& skipped);
    // Keeps what an attempt that did not finish found, for the next one; forgets it otherwise.
    void remember(std::string const& id, std::optional<TransferPlan>);
    // Forgets the plans and retries of tasks that have left the queue.
    void forget_removed_tasks();

    // A task whose transfer failed with `error` (`dropped`: because its connection dropped,
    // was reset or went silent) waits and runs again with a fresh session, up to as many times
    // as there are retry waits; answers false when it should fail for good instead. A task
    // paused, cancelled or removed meanwhile is left as it is.
    [[nodiscard]] bool retry_later(TransferTask const&, std::string const& error, bool dropped);
    // A transfer ended well: its retries start from none again.
    void retries_over(std::string const& id);
    // Queues again the tasks whose wait is over; forgets the waits of tasks the user has
    // paused, cancelled, resumed or removed meanwhile.
    void start_due_retries();
    // Whether a failure on `session` (none: opening one) is worth a retry: neither our own stop
    // nor the connection closed by the user.
    [[nodiscard]] bool connection_dropped(TransferTask const&, RemoteSession* session, NetworkFaultWatch const&) const;
    [[nodiscard]] SessionLogWriter log_of(std::string const& connection_id) const;
    // The same for a transfer made by `body`, which is given the task's progress callback;
    // `own` is the run's session of its own, if it has one.
    // `skipped`, when given and set by the body, completes the task as skipped.
    bool transfer_by(TransferTask const&, RemoteSession* own,
        std::function<SessionResult<void>(ProgressCallback const&)> const& body, bool const* skipped = nullptr);
    // Interrupts the runs on a session of their own whose task was paused or cancelled (all of
    // them once stopping), so that a transfer stuck on a silent server stops all the same.
    void interrupt_stopped_runs();
    // A large download alone in the queue goes over the lanes the pool can spare besides this
    // run's own; otherwise it is an ordinary transfer on `session`.
    bool download_split(RemoteSession& session, LanePool&, TransferTask const&);
    // Up to `wanted` more lanes of `pool` for parts of this run, within the limit.
    [[nodiscard]] std::vector<LanePool::Ticket> borrow_lanes(LanePool&, std::size_t wanted);
    void lane_returned();
    // A borrowed lane's session working for the run of task `id`, interrupted with the run's own
    // when its task stops (at once when it has already). False when the run is no longer in its
    // transfer; otherwise leave_run must follow before the session goes.
    [[nodiscard]] bool join_run(std::string const& id, RemoteSession&);
    void leave_run(std::string const& id, RemoteSession&);
    // A folder job's lane on one session; answers whether the session may serve again. `own`
    // as for transfer_on; `run_id` names the lane among the runs.
    FolderJob::LaneEnd job_lane_on(RemoteSession&, FolderJob&, std::string const& run_id, bool own);
    void job_lane_ended(FolderJob&);
    void note_completed(std::string const& id);
    [[nodiscard]] ProgressControl on_progress(Run&, std::uint64_t transferred);
    void report_quiet_runs();
    void clear_completed();
    void run_ended(std::string const& id);

    Inputs m_inputs;
    boost::asio::thread_pool& m_transfers;
    boost::asio::steady_timer m_timer;
    Clock m_clock;
    // Ticks take turns; a tick asked for while one runs comes after it.
    std::mutex m_tick_mutex;
    std::atomic<bool> m_looping { false };

    // Ids of the tasks whose run is in progress (their number is the running count), and
    // whether a tick is under way; stop() waits on both.
    mutable std::mutex m_runs_mutex;
    std::condition_variable m_runs_changed;
    std::unordered_set<std::string> m_running;
    // The runs in their transfer, by task id: the tick reports those that went quiet and
    // interrupts those whose task was stopped.
    std::map<std::string, std::shared_ptr<Run>> m_transferring;
    // Lanes that runs borrowed for parts of their download; they count against the limit.
    std::size_t m_borrowed { 0 };
    bool m_ticking { false };
    std::atomic<bool> m_stopping { false };
    std::uint64_t m_job_lane_runs { 0 }; // under m_tick_mutex

    // What the last unfinished attempt of each task found: its source and where its bytes went.
    std::mutex m_plans_mutex;
    std::map<std::string, TransferPlan> m_plans;

    // The retries of each task since its last good transfer: how many, and while it waits for
    // the next one, when that is due.
    struct Retry {
        std::uint32_t attempt { 0 };
        std::optional<TimePoint> due;
    };
    std::vector<std::chrono::milliseconds> const m_retry_waits;
    std::mutex m_retries_mutex;
    std::map<std::string, Retry> m_retries;

    // When each task completed, and the completions oldest first (the clock is read under the
    // lock, so appending keeps the order) so that auto-clear stops at the first young one.
    // Taken before the queue's mutex, never after it.
    std::mutex m_completed_mutex;
    std::map<std::string, std::chrono::steady_clock::time_point> m_completed_at;
    std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> m_completion_order;
};

}

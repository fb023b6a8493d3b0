#pragma once

#include "protocols/lane_pool.hpp"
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

    struct Inputs {
        std::shared_ptr<TransferQueue> queue;
        std::shared_ptr<ConnectionRegistry> connections;
        std::shared_ptr<std::atomic<std::uint32_t>> max_concurrent;
        std::shared_ptr<std::atomic<std::uint32_t>> auto_clear_secs;
        // Made by the worker when not given.
        std::shared_ptr<FolderJobs> folder_jobs {};
    };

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
    // Starts nothing more, asks running transfers to stop at their next report and returns when
    // every run has ended. The tasks are left as they are.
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
    bool transfer_on(RemoteSession&, TransferTask const&);
    // A folder job's lane on one session; answers whether the session may serve again.
    bool job_lane_on(RemoteSession&, FolderJob&);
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
    // The runs moving bytes now, by task id: the tick reports those that went quiet.
    std::map<std::string, std::shared_ptr<Run>> m_measured;
    bool m_ticking { false };
    std::atomic<bool> m_stopping { false };
    std::uint64_t m_job_lane_runs { 0 }; // under m_tick_mutex

    // When each task completed, and the completions oldest first (the clock is read under the
    // lock, so appending keeps the order) so that auto-clear stops at the first young one.
    // Taken before the queue's mutex, never after it.
    std::mutex m_completed_mutex;
    std::map<std::string, std::chrono::steady_clock::time_point> m_completed_at;
    std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> m_completion_order;
};

}

// What the transfer worker costs on its own.
//
// 1. Overhead: 200 queued 1 MiB files, 4 at a time, through the worker and its real 200 ms loop,
//    against the same transfers run directly on 4 threads (the peer). The difference in process
//    CPU time, over the worker's wall time, is the worker's share of one core (goal: below 2 %).
// 2. Tick time with 10,000 queued tasks (goal: below 5 ms), also behind 10,000 completed tasks
//    that wait for auto-clear.
//
// Usage: tamsel_transfer_bench [files=200] [queued=10000]

#include "app/runtime.hpp"
#include "platform/random.hpp"
#include "protocols/connection_registry.hpp"
#include "transfers/transfer_queue.hpp"
#include "transfers/transfer_worker.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <sys/resource.h>
#include <time.h>
#include <thread>
#include <vector>

namespace {

using namespace tamsel;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t k_file_size = 1 << 20;
// Divides the file evenly: 1,048,576 / 65,536 = 16 chunks, so a transfer that is not stopped makes
// 16 progress calls.
constexpr std::size_t k_chunk = 64 * 1024;
// A link of 16 MiB/s per transfer: a 1 MiB file takes 62.5 ms.
constexpr double k_bytes_per_second = 16.0 * (1 << 20);

// User plus system time of the whole process, summed over its threads, those already joined
// included. It only grows, so callers take a reading before and after and use the difference.
double cpu_seconds()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](timeval tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Moves the bytes of a 1 MiB file from memory to memory in 64 KiB chunks at a fixed pace,
// calling the callback after every chunk as the real sessions do.
class PacedSession final : public RemoteSession {
public:
    SessionResult<std::vector<FileEntry>> list_dir(std::string const&) override { return unused(); }
    SessionResult<void> upload(std::string const&, std::string const&, ProgressCallback const& progress) override
    {
        return move_file(progress);
    }
    SessionResult<void> download(std::string const&, std::string const&, ProgressCallback const& progress) override
    {
        return move_file(progress);
    }
    SessionResult<void> make_dir(std::string const&) override { return unused(); }
    SessionResult<void> rename(std::string const&, std::string const&) override { return unused(); }
    SessionResult<void> remove_entry(std::string const&) override { return unused(); }
    SessionResult<FileEntry> stat(std::string const&) override { return unused(); }

private:
    static std::unexpected<std::string> unused() { return std::unexpected(std::string("not used")); }

    SessionResult<void> move_file(ProgressCallback const& progress)
    {
        // Each call gets its own destination and only reads m_source, so the four transfers that
        // share one session do not disturb each other.
        std::vector<char> destination(k_file_size);
        auto start = Clock::now();
        for (std::size_t moved = 0; moved < k_file_size;) {
            std::size_t chunk = std::min(k_chunk, k_file_size - moved);
            std::memcpy(destination.data() + moved, m_source.data() + moved, chunk);
            moved += chunk;
            if (progress) {
                // Asked before the pacing sleep, so a Cancel or Pause ends the transfer at this
                // chunk without waiting for its due time.
                auto control = progress(moved);
                if (control == ProgressControl::Cancel)
                    return std::unexpected(std::string(k_cancelled_message));
                if (control == ProgressControl::Pause)
                    return std::unexpected(std::string(k_paused_message));
            }
            // The due time counts from the start of the file, not from the last chunk, so late
            // wake-ups do not add up: chunk 1 is due at 3.9 ms, chunk 8 at 31.25 ms and chunk 16
            // at 62.5 ms.
            std::this_thread::sleep_until(start + std::chrono::duration<double>(static_cast<double>(moved) / k_bytes_per_second));
        }
        return {};
    }

    std::vector<char> m_source = std::vector<char>(k_file_size, 'x');
};

// Ends at once: for measuring the scheduler alone.
class InstantSession final : public RemoteSession {
public:
    SessionResult<std::vector<FileEntry>> list_dir(std::string const&) override { return unused(); }
    SessionResult<void> upload(std::string const&, std::string const&, ProgressCallback const& progress) override
    {
        return done(progress);
    }
    SessionResult<void> download(std::string const&, std::string const&, ProgressCallback const& progress) override
    {
        return done(progress);
    }
    SessionResult<void> make_dir(std::string const&) override { return unused(); }
    SessionResult<void> rename(std::string const&, std::string const&) override { return unused(); }
    SessionResult<void> remove_entry(std::string const&) override { return unused(); }
    SessionResult<FileEntry> stat(std::string const&) override { return unused(); }

private:
    static std::unexpected<std::string> unused() { return std::unexpected(std::string("not used")); }
    // Makes one progress call that reports a single byte and drops its answer, so a Cancel or
    // Pause changes nothing here and the result is success regardless.
    static SessionResult<void> done(ProgressCallback const& progress)
    {
        if (progress)
            (void)progress(1);
        return {};
    }
};

// Counts completions and serialises every event as a shell would before sending it.
class CountingSink {
public:
    // The returned function keeps a plain pointer to this object, so the sink has to outlive the
    // last event sent through it.
    EventSink sink()
    {
        return [this](std::string_view event, Json payload) {
            // Done for every event on the thread that emits it, so the cost of serialising lands
            // in the CPU time being measured. The total is atomic because this runs outside the
            // lock.
            m_bytes += payload.dump().size();
            if (event == k_event_state_changed && payload["state"] == "completed") {
                // The count changes under the same mutex that wait_completed holds while checking
                // it, so a completion cannot slip in between its check and its sleep.
                std::lock_guard lock(m_mutex);
                ++m_completed;
                m_changed.notify_all();
            }
            ++m_events;
        };
    }
    void wait_completed(std::size_t n)
    {
        std::unique_lock lock(m_mutex);
        // The condition is tested before sleeping, so completions that came before the call count
        // too, and n = 0 returns at once.
        m_changed.wait(lock, [&] { return m_completed >= n; });
    }
    [[nodiscard]] std::size_t events() const { return m_events; }
    [[nodiscard]] std::size_t completed()
    {
        std::lock_guard lock(m_mutex);
        return m_completed;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::size_t m_completed { 0 };
    std::atomic<std::size_t> m_events { 0 };
    std::atomic<std::size_t> m_bytes { 0 };
};

// The parts a worker is built from, fresh for each scenario. The limits are shared atomics, which
// lets tick_time change them after the worker has been created.
struct Setup {
    std::shared_ptr<TransferQueue> queue = std::make_shared<TransferQueue>();
    std::shared_ptr<ConnectionRegistry> connections = std::make_shared<ConnectionRegistry>();
    // The same number as the peer threads in overhead(), so that both sides run equally many
    // transfers at a time.
    std::shared_ptr<std::atomic<std::uint32_t>> max_concurrent = std::make_shared<std::atomic<std::uint32_t>>(4);
    std::shared_ptr<std::atomic<std::uint32_t>> auto_clear_secs = std::make_shared<std::atomic<std::uint32_t>>(0);

    TransferWorker::Inputs inputs() const { return { queue, connections, max_concurrent, auto_clear_secs }; }

    void enqueue(std::size_t count)
    {
        for (std::size_t i = 0; i < count; ++i) {
            TransferTask task;
            task.id = uuid_v4();
            // Even indexes download and odd ones upload, so 200 tasks make 100 of each; both
            // directions take the same path through the bench sessions.
            task.kind = i % 2 ? TransferKind::Upload : TransferKind::Download;
            // Has to equal the id given to register_session in the scenarios below.
            task.connection_id = "conn";
            task.local_path = fmt::format("/tmp/bench/{}", i);
            task.remote_path = fmt::format("/srv/bench/{}", i);
            task.file_name = std::to_string(i);
            task.total_bytes = k_file_size;
            queue->enqueue(std::move(task));
        }
    }
};

// Runs the same load twice, first on bare threads and then through the worker, with one shared
// session, so that the difference in CPU time is what the queue, worker and events add.
void overhead(std::size_t files)
{
    auto session = std::make_shared<PacedSession>();

    // The peer: the same transfers, 4 at a time, with nothing around them.
    std::atomic<std::size_t> next { 0 };
    double cpu_before = cpu_seconds();
    auto wall_before = Clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            // The atomic increment hands each file number to exactly one thread. Every thread
            // takes one number too many before it stops, so with 200 files the counter ends at
            // 204.
            while (next++ < files)
                (void)session->download("/r", "/l", [](std::uint64_t) { return ProgressControl::Continue; });
        });
    }
    for (auto& thread : threads)
        thread.join();
    double peer_cpu = cpu_seconds() - cpu_before;
    double peer_wall = std::chrono::duration<double>(Clock::now() - wall_before).count();

    // The worker with its real loop.
    Runtime runtime(2, 16, TransferWorker::k_most_runs);
    Setup setup;
    CountingSink events;
    setup.queue->set_event_sink(events.sink());
    setup.connections->register_session("conn", session);
    auto worker = TransferWorker::create(setup.inputs(), runtime.io(), runtime.transfers());
    // Read after the runtime, queue and worker exist, so their construction is not charged to the
    // worker; queueing the tasks is.
    cpu_before = cpu_seconds();
    wall_before = Clock::now();
    setup.enqueue(files);
    worker->start();
    events.wait_completed(files);
    // Both readings come before stop(), which keeps the shutdown out of the figures.
    double worker_cpu = cpu_seconds() - cpu_before;
    double worker_wall = std::chrono::duration<double>(Clock::now() - wall_before).count();
    // The worker is stopped before the runtime whose io and transfers it was given.
    worker->stop();
    runtime.stop();

    // Noise can make the peer the dearer side, hence the floor of zero. With 0.110 s for the
    // worker, 0.080 s for the peer and a wall time of 3.2 s, the share printed is 0.030 / 3.2 =
    // 0.94 %.
    double overhead_cpu = std::max(0.0, worker_cpu - peer_cpu);
    fmt::print("overhead: {} files of 1 MiB, limit 4, {:.0f} MiB/s per transfer\n", files, k_bytes_per_second / (1 << 20));
    fmt::print("  peer (4 threads, no worker): wall {:.2f} s, cpu {:.3f} s\n", peer_wall, peer_cpu);
    fmt::print("  worker:                      wall {:.2f} s, cpu {:.3f} s, {} events\n", worker_wall, worker_cpu,
        events.events());
    fmt::print("  worker's own cpu: {:.3f} s = {:.2f} % of one core over its run (goal < 2 %); cpu ratio worker/peer {:.2f}\n",
        overhead_cpu, 100.0 * overhead_cpu / worker_wall, peer_cpu > 0 ? worker_cpu / peer_cpu : 0.0);
}

// The calling thread's own CPU time: what a tick costs, whatever else the machine is doing.
double thread_cpu_ms()
{
    // Both readings of a pair must come from one thread. In measure_ticks that is the one calling
    // tick(), so work done on the runtime's threads is left out.
    timespec now {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Wall figures include time the thread spent waiting or descheduled; the cpu ones do not.
// slowest_round counts from 0 and is printed from 1.
struct TickFigures {
    double median_ms;
    double max_ms;
    double cpu_median_ms;
    double cpu_max_ms;
    int slowest_round;
    double p99_ms;
};

// Ticks that each start up to 4 tasks from `queued` waiting ones, with the runs ending at once.
TickFigures measure_ticks(TransferWorker& worker, int rounds)
{
    std::vector<double> times;
    std::vector<double> cpu_times;
    for (int i = 0; i < rounds; ++i) {
        auto before = Clock::now();
        double cpu_before = thread_cpu_ms();
        worker.tick();
        cpu_times.push_back(thread_cpu_ms() - cpu_before);
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - before).count());
        // Waits outside the timed part until the runs have ended, so the next tick finds all slots
        // free and again has tasks to start.
        while (worker.running_count() > 0)
            std::this_thread::sleep_for(50us);
    }
    // Has to come before the sort, which loses the order of the rounds.
    auto slowest = static_cast<int>(std::max_element(times.begin(), times.end()) - times.begin());
    std::sort(times.begin(), times.end());
    std::sort(cpu_times.begin(), cpu_times.end());
    // With 200 rounds the median is element 100 and the 99th percentile element 198, the second
    // largest. At least one round is needed, as these indexes need a non-empty list.
    return { times[times.size() / 2], times.back(), cpu_times[cpu_times.size() / 2], cpu_times.back(), slowest,
        times[times.size() * 99 / 100] };
}

void print_ticks(std::string const& what, TickFigures const& figures)
{
    fmt::print("tick with {} (goal < 5 ms):\n  wall median {:.3f} ms, 99th percentile {:.3f} ms, max {:.3f} ms (tick {} of the run); "
               "own cpu median {:.3f} ms, max {:.3f} ms\n",
        what, figures.median_ms, figures.p99_ms, figures.max_ms, figures.slowest_round + 1, figures.cpu_median_ms,
        figures.cpu_max_ms);
}

// Neither worker here is started: ticks come only from this thread, so no loop of the worker's own
// takes tasks between the timed ones.
void tick_time(std::size_t queued)
{
    Runtime runtime(1, 8, TransferWorker::k_most_runs);
    // At up to 4 tasks a tick, 200 rounds use at most 800, so of 10,000 queued tasks at least
    // 9,200 are still waiting at the end.
    constexpr int rounds = 200;

    {
        Setup setup;
        CountingSink events;
        setup.queue->set_event_sink(events.sink());
        setup.connections->register_session("conn", std::make_shared<InstantSession>());
        auto worker = TransferWorker::create(setup.inputs(), runtime.io(), runtime.transfers());
        setup.enqueue(queued);
        auto figures = measure_ticks(*worker, rounds);
        print_ticks(fmt::format("{} queued tasks", queued), figures);
        fmt::print("  ({} tasks started and completed in {} ticks)\n", events.completed(), rounds);
        worker->stop();
    }
    {
        // The queued ones behind as many completed ones, all waiting for an hour's auto-clear.
        Setup setup;
        CountingSink events;
        setup.queue->set_event_sink(events.sink());
        setup.connections->register_session("conn", std::make_shared<InstantSession>());
        setup.auto_clear_secs->store(3600);
        auto worker = TransferWorker::create(setup.inputs(), runtime.io(), runtime.transfers());
        setup.enqueue(queued);
        // Raised only to build up the completed tasks sooner: 10,000 tasks need at least 157 ticks
        // at 64 a tick, against 2,500 at 4.
        setup.max_concurrent->store(64);
        while (events.completed() < queued) {
            worker->tick();
            std::this_thread::sleep_for(100us);
        }
        // Back to the limit of the first scenario, so the two sets of figures differ by the
        // completed tasks and not by how many runs a tick starts.
        setup.max_concurrent->store(4);
        setup.enqueue(queued);
        auto figures = measure_ticks(*worker, rounds);
        print_ticks(fmt::format("{} queued behind {} completed, auto-clear on", queued, queued), figures);
        // The sink also counted the first batch, which was finished before timing began, so that
        // is taken off.
        fmt::print("  ({} tasks started and completed in {} ticks)\n", events.completed() - queued, rounds);
        worker->stop();
    }
    runtime.stop();
}

}

int main(int argc, char** argv)
{
    // Keeps log lines below warning level from adding their cost to the measurements.
    spdlog::set_level(spdlog::level::warn);
    std::size_t files = argc > 1 ? std::stoul(argv[1]) : 200;
    std::size_t queued = argc > 2 ? std::stoul(argv[2]) : 10000;
    overhead(files);
    tick_time(queued);
    return 0;
}

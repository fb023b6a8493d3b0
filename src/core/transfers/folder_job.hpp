#pragma once

#include "model/json.hpp"
#include "protocols/network_faults.hpp"
#include "protocols/remote_session.hpp"
#include "protocols/session_log.hpp"
#include "transfers/conflicts.hpp"
#include "transfers/rate_meter.hpp"
#include "transfers/transfer_queue.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tamsel {

// A file or folder of a job that did not go, and why: a failure (tried again when the job is
// resumed or retried) or a skip (a link, which is never followed).
struct JobProblem {
    std::string path; // below the job's folder, '/'-separated
    std::string reason;
    bool skipped { false };
};

void to_json(Json&, JobProblem const&);

// A whole tree moved as one queued task. The tree is walked lazily by the lanes the job holds:
// a lane with nothing to move lists the next folder, creates it on the target side and takes
// its files; so only the folders not yet listed and the files of the folders listed but not yet
// moved are held, whatever the size of the tree. One mutex guards the walk and the counts; no I/O
// happens under it.
class FolderJob {
public:
    // How a lane ended: nothing left for it now, stopped on a pause or cancel, its session
    // failed a step (not to be used again), or its connection dropped (the step waits for the
    // job to go on over a new one).
    enum class LaneEnd { Idle, Stopped, Broken, Dropped };
    // What the last lane to end found: the job still has work for later lanes, it was settled
    // (paused, cancelled or removed), it finished, well or with failures, or its connection
    // dropped with work left (see drop_reason()).
    enum class Outcome { Continues, Settled, Completed, Failed, Dropped };
    // Whether a step that failed on a session failed because the connection dropped.
    using DropTest = std::function<bool(RemoteSession&, NetworkFaultWatch const&)>;

    explicit FolderJob(TransferTask const&);

    [[nodiscard]] TransferTask const& task() const { return m_task; }

    // Whether a lane would find something to do now.
    [[nodiscard]] bool has_work() const;
    // One more lane takes part; call before the lane is handed to a thread.
    void lane_begun();
    [[nodiscard]] std::size_t lanes() const;
    // Files and folders that failed go back into the work: a resumed or retried job tries them
    // again. A dropped connection is forgotten.
    void retry_failed();
    // A lane could not reach the server: the job waits for a new connection, as when one of its
    // steps dropped.
    void dropped(std::string reason);
    // Why the connection dropped, when it did since the job last went on.
    [[nodiscard]] std::optional<std::string> drop_reason() const;

    // Moves files and walks folders on `session` until nothing is ready, the task is paused or
    // cancelled (or `stopping` is set), or the session fails a step. `more_work` is called when
    // a listing has given other lanes something to do.
    // A step whose failure `drop_test` blames on the connection goes back into the work. A file
    // that stopped part way goes on from its bytes at the target when it is tried again; `log`
    // hears of that.
    LaneEnd run_lane(RemoteSession& session, TransferQueue& queue, std::atomic<bool> const& stopping,
        std::function<void()> const& more_work, DropTest const& drop_test = {}, SessionLogWriter const& log = {});
    // The lane ended; the last one settles the task in the queue by its state.
    Outcome lane_ended(TransferQueue& queue);

    [[nodiscard]] std::vector<JobProblem> problems() const;
    // Whether the files moved from now on keep their source's modification time.
    void keep_times(bool keep) { m_keep_time = keep; }
    // How the files moved from now on decide an existing target (a choice given for the rest of
    // the job stands over the mode); `broker` asks the user.
    void conflicts(ConflictMode mode, std::shared_ptr<ConflictBroker> broker);

private:
    struct File {
        std::string relative;
        std::uint64_t size { 0 };
        std::optional<std::int64_t> modified;
        // Its folder was made by this job: nothing can be in the way.
        bool fresh { false };
        // What its last unfinished attempt told back, for the next one.
        std::optional<TransferPlan> plan {};
    };
    struct Step {
        enum class Kind { None, Folder, File } kind { Kind::None };
        File file;
    };
    // What a folder holds, read from the source side.
    struct Listing {
        std::vector<std::string> folders;
        std::vector<File> files;
        std::vector<JobProblem> skipped;
    };

    [[nodiscard]] Step take_step(std::size_t lane);
    // Creates the folder on the target side and lists it on the source side.
    [[nodiscard]] SessionResult<Listing> walk_folder(RemoteSession&, std::string const& relative) const;
    // Keeps in the file's plan what an unfinished attempt told back; `ended` tells a wait for
    // the user's answer that it no longer matters.
    [[nodiscard]] SessionResult<FileMoveOutcome> move_file(RemoteSession&, File&, ProgressCallback const&,
        SessionLogWriter const&, std::function<bool()> const& ended);
    void file_skipped(std::size_t lane, File const&, std::string reason);
    void listed(Listing);
    void file_ended(std::size_t lane, File const&, std::optional<std::string> failure);
    void put_back(std::size_t lane, File);
    void lane_moved(std::size_t lane, std::uint64_t bytes);
    // Announces the counts and bytes; at most every report interval unless `now_anyway`.
    void report(TransferQueue&, bool now_anyway);
    [[nodiscard]] JobProgress progress_locked() const;
    [[nodiscard]] std::string source_path(std::string const& relative) const;
    [[nodiscard]] std::string target_path(std::string const& relative) const;

    // Whether the listing's times are the server's own to the minute (not in a time zone of
    // its own, say), as the first download whose time was asked for tells: once they are, the
    // downloads keep them instead of asking each file's time (FTP's MDTM, a round trip a file).
    enum class ListedTimes { Unknown, Agree, Differ };

    TransferTask const m_task;
    std::atomic<ListedTimes> m_listed_times { ListedTimes::Unknown };
    std::atomic<bool> m_keep_time { true };
    std::atomic<ConflictMode> m_conflict_mode { ConflictMode::Overwrite };
    std::shared_ptr<ConflictBroker> m_broker; // under m_mutex
    std::optional<ConflictChoice> m_for_all;  // under m_mutex
    mutable std::mutex m_mutex;
    std::vector<std::string> m_folders; // to walk, deepest last
    std::deque<File> m_files;           // listed, not yet moving
    std::vector<JobProblem> m_problems;
    std::vector<File> m_failed_files;
    std::vector<std::string> m_failed_folders;
    std::optional<std::string> m_dropped;
    std::map<std::size_t, std::uint64_t> m_moving; // lane -> bytes of its current file
    std::size_t m_lanes { 0 };
    std::size_t m_next_lane { 0 };
    JobProgress m_counts;
    std::uint64_t m_done_bytes { 0 };
    std::chrono::steady_clock::time_point m_reported_at {};
    // The job's speed over all its lanes, averaged like a single transfer's.
    RateMeter m_meter { std::chrono::steady_clock::now() };
};

// The folder jobs the worker runs, by task id. A job stays while its task is listed, for its
// problems and for resuming; it goes when the task is removed or cancelled.
class FolderJobs {
public:
    // The task's job, made on its first start.
    std::shared_ptr<FolderJob> obtain(TransferTask const&);
    [[nodiscard]] std::shared_ptr<FolderJob> find(std::string const& id) const;
    void drop(std::string const& id);
    // A running job with work waiting that `admit` lets take one more lane: its lane is begun.
    // Jobs whose task has left the queue go here.
    [[nodiscard]] std::shared_ptr<FolderJob> next_lane(TransferQueue const&,
        std::function<bool(FolderJob const&)> const& admit);

private:
    mutable std::mutex m_mutex;
    std::vector<std::shared_ptr<FolderJob>> m_jobs; // in start order
};

}

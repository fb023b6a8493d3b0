/*
 * Moves a folder tree as one queue task, its work shared by several lanes, each a run_lane call on
 * a session. A lane takes one step at a time: it walks a folder, whose contents become new work
 * through listed(), or moves a file through move_file. Unfinished steps return to the lists and
 * failed ones are kept for retry_failed, so a job can go on after a pause or a drop. FolderJobs
 * holds one job per task id; its next_lane counts a lane in, lane_ended counts it out, and the
 * last one out settles the task.
 */
#include "transfers/folder_job.hpp"
#include "transfers/resume_plan.hpp"
#include "protocols/remote_tree.hpp"

#include <algorithm>
#include <exception>
#include <filesystem>

namespace tamsel {

namespace fs = std::filesystem;

namespace {

// Least time between two reports that are not forced; see report().
constexpr auto k_report_interval = std::chrono::milliseconds(100);
constexpr std::string_view k_link_reason = "symbolic link (not followed)";
constexpr std::string_view k_special_reason = "not a regular file";

// An empty relative path means the job's root. A base of "/" gets no second slash: "/" and "a"
// give "/a".
std::string join(std::string const& base, std::string const& relative)
{
    if (relative.empty())
        return base;
    if (!base.empty() && base.back() == '/')
        return base + relative;
    return base + '/' + relative;
}

// Walking "." or an empty name would list the same folder again without end, and ".." would leave
// the tree.
bool is_dot(std::string const& name)
{
    return name.empty() || name == "." || name == "..";
}

// A remote folder made unless one is there already; answers whether it was made.
SessionResult<bool> ensure_remote_folder(RemoteSession& session, std::string const& path)
{
    // Tries to create first and looks only after a failure, so a new folder costs one call. If
    // nothing usable is there, the error returned is that of make_dir, not of the stat.
    auto made = session.make_dir(path);
    if (made)
        return true;
    auto info = session.stat(path);
    if (info && info->kind == EntryKind::Dir)
        return false;
    // An FTP server sizes files only: its folder shows in the parent's listing.
    if (!info && is_real_folder(session, path))
        return false;
    return std::unexpected(std::move(made.error()));
}

SessionResult<bool> ensure_local_folder(std::string const& path)
{
    std::error_code error;
    // An existing folder gives false without an error. Only the last path part is created, which
    // suffices below the root because a subfolder becomes work only after its parent was walked.
    bool made = fs::create_directory(path, error);
    if (error)
        return std::unexpected("cannot create local folder: " + error.message());
    // Never write through a link or onto a file of that name.
    auto status = fs::symlink_status(path, error);
    if (error || !fs::is_directory(status))
        return std::unexpected(std::string("cannot create local folder: a file of that name is in the way"));
    return made;
}

}

void to_json(Json& json, JobProblem const& problem)
{
    json = Json::object();
    json["path"] = problem.path;
    json["reason"] = problem.reason;
    json["skipped"] = problem.skipped;
}

// The one empty relative path is the root folder, so a new job has work at once and its first step
// lists the root.
FolderJob::FolderJob(TransferTask const& task)
    : m_task(task)
    , m_folders { std::string() }
{
}

bool FolderJob::has_work() const
{
    std::lock_guard lock(m_mutex);
    // After a drop, no lane starts before the job goes on again.
    return !m_dropped && (!m_files.empty() || !m_folders.empty());
}

// Keeps has_work() false until retry_failed() clears the reason.
void FolderJob::dropped(std::string reason)
{
    std::lock_guard lock(m_mutex);
    m_dropped = std::move(reason);
}

std::optional<std::string> FolderJob::drop_reason() const
{
    std::lock_guard lock(m_mutex);
    return m_dropped;
}

void FolderJob::lane_begun()
{
    std::lock_guard lock(m_mutex);
    ++m_lanes;
}

std::size_t FolderJob::lanes() const
{
    std::lock_guard lock(m_mutex);
    return m_lanes;
}

// Puts failed files and folders back to work and lifts a drop. A failed file still carries its
// plan, so it can go on from the bytes it had. Skipped items stay among the problems, and
// files_total is left alone because the files were counted when listed.
void FolderJob::retry_failed()
{
    std::lock_guard lock(m_mutex);
    for (auto& file : m_failed_files)
        m_files.push_front(std::move(file));
    for (auto& folder : m_failed_folders)
        m_folders.push_back(std::move(folder));
    m_failed_files.clear();
    m_failed_folders.clear();
    m_dropped.reset();
    std::erase_if(m_problems, [](JobProblem const& problem) { return !problem.skipped; });
    m_counts.files_failed = 0;
}

// Hands out one step and removes it from the lists, so no two lanes work on the same item. The
// caller must finish it, put it back or record its failure, or it is lost. Kind::None is left when
// both lists are empty.
FolderJob::Step FolderJob::take_step(std::size_t lane)
{
    std::lock_guard lock(m_mutex);
    Step step;
    // Files first: a new folder is listed only when nothing listed waits, which keeps what is
    // held to about one folder's files.
    if (!m_files.empty()) {
        step.kind = Step::Kind::File;
        step.file = std::move(m_files.front());
        m_files.pop_front();
        m_moving[lane] = 0;
    } else if (!m_folders.empty()) {
        // Taken from the back, so the tree is walked depth first: a folder's subfolders come
        // before its siblings.
        step.kind = Step::Kind::Folder;
        step.file.relative = std::move(m_folders.back());
        m_folders.pop_back();
    }
    return step;
}

std::string FolderJob::source_path(std::string const& relative) const
{
    return join(m_task.kind == TransferKind::Upload ? m_task.local_path : m_task.remote_path, relative);
}

std::string FolderJob::target_path(std::string const& relative) const
{
    return join(m_task.kind == TransferKind::Upload ? m_task.remote_path : m_task.local_path, relative);
}

// Makes the target folder, then lists the source folder one level deep. It changes nothing in the
// job, so it runs without m_mutex; run_lane hands the result to listed(). On a failure nothing of
// the partial listing is kept, and the folder can be walked again as a whole.
SessionResult<FolderJob::Listing> FolderJob::walk_folder(RemoteSession& session, std::string const& relative) const
{
    Listing listing;
    // Relative paths carry no leading slash: "b" under the root is "b", and under "a" it is "a/b".
    auto child = [&](std::string const& name) { return relative.empty() ? name : relative + '/' + name; };
    if (m_task.kind == TransferKind::Upload) {
        auto made = ensure_remote_folder(session, target_path(relative));
        if (!made)
            return std::unexpected(std::move(made.error()));
        std::error_code error;
        fs::directory_iterator it(source_path(relative), error);
        if (error)
            return std::unexpected("cannot list local folder: " + error.message());
        for (; it != fs::directory_iterator(); it.increment(error)) {
            std::string name = it->path().filename().string();
            // Does not follow links, so a link to a folder is reported as skipped and cannot lead
            // the walk out of the tree or into a loop.
            auto status = it->symlink_status(error);
            if (error)
                return std::unexpected("cannot read local folder: " + error.message());
            if (fs::is_symlink(status)) {
                listing.skipped.push_back({ child(name), std::string(k_link_reason), true });
            } else if (fs::is_directory(status)) {
                listing.folders.push_back(child(name));
            } else if (fs::is_regular_file(status)) {
                auto size = it->file_size(error);
                // A file whose size cannot be read is still listed, with 0 bytes, so that the move
                // itself shows what is wrong. *made marks it as fresh: in a folder created just
                // now no target can be in the way, and move_file asks nothing.
                listing.files.push_back({ child(name), error ? 0 : size, std::nullopt, *made });
            } else {
                listing.skipped.push_back({ child(name), std::string(k_special_reason), true });
            }
        }
        // A failed increment turns the iterator into the end iterator, so the loop stops as if
        // finished; only this check tells a broken listing from a complete one.
        if (error)
            return std::unexpected("cannot read local folder: " + error.message());
        return listing;
    }

    auto made = ensure_local_folder(target_path(relative));
    if (!made)
        return std::unexpected(std::move(made.error()));
    auto entries = session.list_dir_unfollowed(source_path(relative));
    if (!entries)
        return std::unexpected(std::move(entries.error()));
    for (auto& entry : *entries) {
        if (is_dot(entry.name))
            continue;
        switch (entry.kind) {
        case EntryKind::Symlink: listing.skipped.push_back({ child(entry.name), std::string(k_link_reason), true }); break;
        case EntryKind::Dir: listing.folders.push_back(child(entry.name)); break;
        case EntryKind::File:
            listing.files.push_back({ child(entry.name), entry.size.value_or(0), entry.modified, *made });
            break;
        }
    }
    return listing;
}

void FolderJob::conflicts(ConflictMode mode, std::shared_ptr<ConflictBroker> broker)
{
    m_conflict_mode = mode;
    std::lock_guard lock(m_mutex);
    m_broker = std::move(broker);
}

SessionResult<FileMoveOutcome> FolderJob::move_file(RemoteSession& session, File& file,
    ProgressCallback const& progress, SessionLogWriter const& log, std::function<bool()> const& ended)
{
    std::optional<ConflictChoice> preset;
    std::shared_ptr<ConflictBroker> broker;
    {
        std::lock_guard lock(m_mutex);
        // The order matters: a fresh file is simply written, then an earlier "for all" answer
        // counts, then the preference. The result is none only for mode Ask with no such answer
        // yet.
        preset = file.fresh ? ConflictChoice::Overwrite : m_for_all ? m_for_all : preset_choice(m_conflict_mode);
        broker = m_broker;
    }
    auto decide = [&](std::string const& target, FileFacts const& source,
                      FileFacts const& there) -> std::optional<ConflictChoice> {
        {
            // Another lane may have been told "for all" while this one looked.
            std::lock_guard lock(m_mutex);
            if (m_for_all)
                return m_for_all;
        }
        // Reached with a preset such as Skip or Newer; move_resolving handles Overwrite without
        // calling `decide`.
        if (preset)
            return preset;
        // Without a broker nobody can be asked, and move_resolving reports the file as Stopped.
        if (!broker)
            return std::nullopt;
        // The job's lock is not held here, so the other lanes go on moving files while this one
        // waits for the user.
        auto decision = broker->ask(m_task.id, target, source, there, ended);
        if (!decision)
            return std::nullopt;
        // Cancel is not remembered as a choice for all; run_lane cancels the task itself.
        if (decision->apply_to_all && decision->choice != ConflictChoice::Cancel) {
            std::lock_guard lock(m_mutex);
            m_for_all = decision->choice;
        }
        return decision->choice;
    };
    // A throwing session must not take a pool thread down; its failure is the file's.
    try {
        bool upload = m_task.kind == TransferKind::Upload;
        // The two ends are given by place, not by direction: the local path first, then the remote
        // one.
        TransferEnds ends { m_task.kind, upload ? source_path(file.relative) : target_path(file.relative),
            upload ? target_path(file.relative) : source_path(file.relative) };
        auto plan = resume_plan(session, ends, std::move(file.plan), m_keep_time,
            "transfer " + m_task.id + " (" + file.relative + ")", log);
        std::optional<FileFacts> source;
        if (!upload) {
            source = FileFacts { file.size, file.modified };
            // Listed times are passed on only after one file has shown that they match the time
            // obtained separately.
            if (m_listed_times == ListedTimes::Agree)
                plan.listed_modified = file.modified;
        }
        auto moved = move_resolving(session, m_task.kind, source_path(file.relative), target_path(file.relative), source,
            plan, progress, preset, decide);
        // Kept only after a failure, so that the next attempt goes on from it. A move that ended
        // as Stopped or Cancelled stores no plan, and its question is asked again.
        if (!moved)
            file.plan = std::move(plan);
        else if (!upload && m_listed_times == ListedTimes::Unknown && plan.source_modified && !plan.source_modified_listed
            && listed_to_the_minute(file.modified))
            m_listed_times = *plan.source_modified / 60 == *file.modified / 60 ? ListedTimes::Agree : ListedTimes::Differ;
        return moved;
    } catch (std::exception const& error) {
        return std::unexpected(std::string(error.what()));
    } catch (...) {
        return std::unexpected(std::string("unknown failure"));
    }
}

// Adds a walked folder's contents to the work. The totals grow here as the walk goes on, so they
// are not final until no folder is left.
void FolderJob::listed(Listing listing)
{
    std::lock_guard lock(m_mutex);
    // Reversed, so the folders are walked in listing order.
    for (auto it = listing.folders.rbegin(); it != listing.folders.rend(); ++it)
        m_folders.push_back(std::move(*it));
    for (auto& file : listing.files) {
        ++m_counts.files_total;
        m_counts.total_bytes += file.size;
        m_files.push_back(std::move(file));
    }
    m_counts.files_skipped += listing.skipped.size();
    for (auto& problem : listing.skipped)
        m_problems.push_back(std::move(problem));
}

// Ends a file for good, moved or failed. Dropping the lane's running count and adding the full
// size under one lock keeps the bytes from being counted twice. A failed file is stored with its
// plan for retry_failed().
void FolderJob::file_ended(std::size_t lane, File const& file, std::optional<std::string> failure)
{
    std::lock_guard lock(m_mutex);
    m_moving.erase(lane);
    if (!failure) {
        ++m_counts.files_done;
        m_done_bytes += file.size;
        return;
    }
    ++m_counts.files_failed;
    m_problems.push_back({ file.relative, std::move(*failure), false });
    m_failed_files.push_back(file);
}

void FolderJob::file_skipped(std::size_t lane, File const& file, std::string reason)
{
    std::lock_guard lock(m_mutex);
    m_moving.erase(lane);
    ++m_counts.files_skipped;
    // The skipped bytes leave the total so that the rest can still reach it; min keeps the
    // unsigned value from wrapping below zero.
    m_counts.total_bytes -= std::min(m_counts.total_bytes, file.size);
    m_problems.push_back({ file.relative, std::move(reason), true });
}

void FolderJob::put_back(std::size_t lane, File file)
{
    std::lock_guard lock(m_mutex);
    m_moving.erase(lane);
    // To the front, so an interrupted file is taken up before untouched ones. The totals do not
    // change, as the file was counted when listed.
    m_files.push_front(std::move(file));
}

void FolderJob::lane_moved(std::size_t lane, std::uint64_t bytes)
{
    std::lock_guard lock(m_mutex);
    m_moving[lane] = bytes;
}

// Takes no lock itself: the caller must hold m_mutex.
JobProgress FolderJob::progress_locked() const
{
    JobProgress progress = m_counts;
    progress.transferred_bytes = m_done_bytes;
    for (auto const& [lane, bytes] : m_moving)
        progress.transferred_bytes += bytes;
    // A file may prove longer than listed. If it was listed with 0 bytes and 500 have moved, a
    // total of 0 becomes 500, so progress does not exceed the total.
    progress.total_bytes = std::max(progress.total_bytes, progress.transferred_bytes);
    return progress;
}

void FolderJob::report(TransferQueue& queue, bool now_anyway)
{
    // Under the job's lock so that reports from several lanes leave in order.
    std::lock_guard lock(m_mutex);
    auto now = std::chrono::steady_clock::now();
    // A report dropped here needs no catching up, since the next one carries the full counts.
    if (!now_anyway && now - m_reported_at < k_report_interval)
        return;
    JobProgress progress = progress_locked();
    m_meter.add(now, progress.transferred_bytes);
    progress.speed = m_meter.rate(now);
    m_reported_at = now;
    queue.update_job(m_task.id, progress, Announce::IfFound);
}

// Works through steps until none is left (Idle), the task is stopped (Stopped), the connection is
// lost (Dropped) or an item fails (Broken). A broken lane leaves the remaining work to others. The
// caller has to follow with lane_ended().
FolderJob::LaneEnd FolderJob::run_lane(RemoteSession& session, TransferQueue& queue, std::atomic<bool> const& stopping,
    std::function<void()> const& more_work, DropTest const& drop_test, SessionLogWriter const& log)
{
    std::size_t lane = 0;
    {
        std::lock_guard lock(m_mutex);
        // A number of its own for each run, used as the key in m_moving; m_lanes would not do,
        // since it goes down again and would repeat.
        lane = m_next_lane++;
    }
    std::optional<ProgressControl> stop;
    auto control = [&] {
        auto answer = stopping ? ProgressControl::Cancel : queue.control(m_task.id);
        // Remembered, because a task paused and quickly resumed answers Continue again although
        // the transfer in hand was already cut short.
        if (answer != ProgressControl::Continue)
            stop = answer;
        return answer;
    };
    for (;;) {
        // A job removed from the queue starts nothing more.
        if (control() != ProgressControl::Continue || !queue.get(m_task.id))
            return LaneEnd::Stopped;
        auto step = take_step(lane);
        if (step.kind == Step::Kind::None)
            return LaneEnd::Idle;

        NetworkFaultWatch watch;
        auto was_dropped = [&] { return drop_test && drop_test(session, watch); };
        if (step.kind == Step::Kind::Folder) {
            auto listing = walk_folder(session, step.file.relative);
            // A listing cut short by a pause or cancel, or by a dropped connection, is walked
            // again when the job goes on.
            if (!listing && control() != ProgressControl::Continue) {
                std::lock_guard lock(m_mutex);
                m_folders.push_back(std::move(step.file.relative));
                return LaneEnd::Stopped;
            }
            if (!listing && was_dropped()) {
                std::lock_guard lock(m_mutex);
                m_folders.push_back(std::move(step.file.relative));
                m_dropped = std::move(listing.error());
                return LaneEnd::Dropped;
            }
            if (!listing) {
                {
                    std::lock_guard lock(m_mutex);
                    // Kept for retry_failed(), while the problem below names the root by the
                    // task's file name, as its relative path is empty.
                    m_failed_folders.push_back(step.file.relative);
                    ++m_counts.files_failed;
                    auto shown = step.file.relative.empty() ? m_task.file_name : step.file.relative;
                    m_problems.push_back({ std::move(shown), std::move(listing.error()), false });
                }
                report(queue, true);
                return LaneEnd::Broken;
            }
            // Worked out before the listing is moved from. more_work() is called with no lock
            // held, so it may come back to this job to start further lanes.
            bool gives_work = !listing->files.empty() || !listing->folders.empty();
            listed(std::move(*listing));
            report(queue, true);
            if (gives_work && more_work)
                more_work();
            continue;
        }

        ProgressCallback progress = [&](std::uint64_t moved) {
            auto answer = control();
            if (answer != ProgressControl::Continue)
                return answer;
            lane_moved(lane, moved);
            report(queue, false);
            return ProgressControl::Continue;
        };
        // Polled by the broker while a question is open; a lost connection ends the wait too, as
        // the answer could no longer be carried out on this session.
        auto ended = [&] {
            return control() != ProgressControl::Continue || !queue.get(m_task.id) || session.connection_lost();
        };
        auto moved = move_file(session, step.file, progress, log, ended);
        if (moved && moved->end == FileMoveEnd::Moved) {
            file_ended(lane, step.file, std::nullopt);
            report(queue, false);
            continue;
        }
        if (moved && moved->end == FileMoveEnd::Skipped) {
            file_skipped(lane, step.file, std::move(moved->skip_reason));
            report(queue, true);
            continue;
        }
        // After this control() is expected to report the stop, so the file is put back below and
        // the lane ends as Stopped.
        if (moved && moved->end == FileMoveEnd::Cancelled)
            queue.set_state(m_task.id, TaskState::cancelled(), Announce::IfFoundIdle);
        if (moved && !stop && control() == ProgressControl::Continue) {
            // The wait ended for the connection's sake: the file fails like its session.
            moved = std::unexpected(std::string("the connection was closed"));
        }
        // The stop may have come as an interrupt of the session rather than through the callback.
        if (stop || control() != ProgressControl::Continue) {
            // Paused or cancelled mid-file: the file goes on from its bytes when the job does.
            put_back(lane, std::move(step.file));
            return LaneEnd::Stopped;
        }
        // From here on `moved` holds an error: a result without one was either turned into an
        // error above or came with a stop and has returned. Both uses of moved.error() below
        // depend on that.
        if (was_dropped()) {
            {
                std::lock_guard lock(m_mutex);
                // Set before the file is put back; the other way round has_work() could offer the
                // file to a new lane for a moment.
                m_dropped = moved.error();
            }
            put_back(lane, std::move(step.file));
            report(queue, true);
            return LaneEnd::Dropped;
        }
        file_ended(lane, step.file, std::move(moved.error()));
        report(queue, true);
        return LaneEnd::Broken;
    }
}

// Counts a lane out. Only the last one goes on to settle the task; the others answer Continues.
// With no lane left, the lists and counts read here are no longer being changed by one.
FolderJob::Outcome FolderJob::lane_ended(TransferQueue& queue)
{
    bool work = false;
    JobProgress progress;
    {
        std::lock_guard lock(m_mutex);
        if (m_lanes > 0)
            --m_lanes;
        if (m_lanes > 0)
            return Outcome::Continues;
        work = !m_files.empty() || !m_folders.empty();
        progress = progress_locked();
    }
    auto task = queue.get(m_task.id);
    if (!task)
        return Outcome::Settled;
    bool dropped = false;
    {
        std::lock_guard lock(m_mutex);
        dropped = m_dropped.has_value();
    }
    switch (task->state.kind()) {
    case TaskState::Kind::Paused:
        // A forced report first, so the paused task shows the final byte count and not one held
        // back by the interval.
        report(queue, true);
        queue.settle_paused(m_task.id);
        return Outcome::Settled;
    case TaskState::Kind::Cancelled:
        queue.settle_cancelled(m_task.id);
        return Outcome::Settled;
    case TaskState::Kind::Failed:
    case TaskState::Kind::Completed:
        return Outcome::Settled;
    case TaskState::Kind::Queued:
    case TaskState::Kind::Running:
    case TaskState::Kind::Retrying:
        break;
    }
    // Work left without a drop means that lanes ended early, for example on a failed file, and new
    // ones can take the rest. The task counts as failed only once everything else has been tried.
    if (work)
        return dropped ? Outcome::Dropped : Outcome::Continues;
    progress.speed = 0;
    queue.update_job(m_task.id, progress, Announce::IfFound);
    if (progress.files_failed > 0) {
        auto message = std::to_string(progress.files_failed) + (progress.files_failed == 1 ? " item failed" : " items failed");
        queue.set_state(m_task.id, TaskState::failed(std::move(message)), Announce::IfFound);
        return Outcome::Failed;
    }
    queue.complete(m_task.id, progress.total_bytes);
    return Outcome::Completed;
}

std::vector<JobProblem> FolderJob::problems() const
{
    std::lock_guard lock(m_mutex);
    return m_problems;
}

// Answers the existing job if there is one, so a task that goes on keeps its lists, plans and
// counts instead of walking the tree again.
std::shared_ptr<FolderJob> FolderJobs::obtain(TransferTask const& task)
{
    std::lock_guard lock(m_mutex);
    for (auto const& job : m_jobs) {
        if (job->task().id == task.id)
            return job;
    }
    return m_jobs.emplace_back(std::make_shared<FolderJob>(task));
}

std::shared_ptr<FolderJob> FolderJobs::find(std::string const& id) const
{
    std::lock_guard lock(m_mutex);
    for (auto const& job : m_jobs) {
        if (job->task().id == id)
            return job;
    }
    return nullptr;
}

// A job with lanes still running stays in the list, so the call has no effect until the last lane
// is counted out.
void FolderJobs::drop(std::string const& id)
{
    std::lock_guard lock(m_mutex);
    std::erase_if(m_jobs, [&](auto const& job) { return job->task().id == id && job->lanes() == 0; });
}

// Picks the first job, in the order they were added, that has work, whose task is Running in the
// queue and that `admit` accepts; an empty `admit` accepts all. Null means no lane can start now.
std::shared_ptr<FolderJob> FolderJobs::next_lane(TransferQueue const& queue, std::function<bool(FolderJob const&)> const& admit)
{
    std::lock_guard lock(m_mutex);
    // A job whose task was removed has nothing more to show.
    std::erase_if(m_jobs, [&](auto const& job) { return job->lanes() == 0 && !queue.get(job->task().id); });
    for (auto const& job : m_jobs) {
        if (!job->has_work())
            continue;
        auto task = queue.get(job->task().id);
        if (!task || !task->state.is(TaskState::Kind::Running))
            continue;
        if (admit && !admit(*job))
            continue;
        // Counted while the list is still locked, so drop() cannot remove the job between the
        // choice and the start of the lane. Another lane may take the work first; run_lane then
        // just ends as Idle.
        job->lane_begun();
        return job;
    }
    return nullptr;
}

}

/*
 * Decides what happens to a file whose target already exists, then carries out the move.
 * move_resolving gathers the facts of both sides, gets a choice from its `decide` callback, has
 * step_for turn it into a step and runs the session's upload or download, with the TransferPlan
 * carrying state from one attempt to the next. ConflictBroker obtains a choice from the user:
 * ask() parks a question in m_pending, emits an event and blocks until answer(), close() or its
 * own `ended` test releases it. Its state is shared between threads under m_mutex, which is
 * released around the callbacks.
 */
#include "transfers/conflicts.hpp"
#include "platform/local_file_writer.hpp"
#include "platform/random.hpp"

#include <spdlog/spdlog.h>

#include <sys/stat.h>

namespace tamsel {

namespace {

struct Named {
    std::string_view text;
    ConflictChoice choice;
};

// Read by both parsers below; "ask" is absent because it is a mode and not a choice.
constexpr Named k_choices[] = {
    { "overwrite", ConflictChoice::Overwrite },
    { "newer", ConflictChoice::Newer },
    { "resume", ConflictChoice::Resume },
    { "skip", ConflictChoice::Skip },
    { "rename", ConflictChoice::Rename },
    { "cancel", ConflictChoice::Cancel },
};

// An unknown fact becomes a JSON null, so both keys are present either way.
Json facts_json(FileFacts const& facts)
{
    Json json = Json::object();
    json["size"] = facts.size ? Json(*facts.size) : Json();
    json["modified"] = facts.modified ? Json(*facts.modified) : Json();
    return json;
}

// Follows links: a link to a file is that file's target; a dangling one is no file at all.
std::optional<FileFacts> local_facts(std::string const& path, bool* is_folder = nullptr)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return std::nullopt;
    if (is_folder)
        *is_folder = S_ISDIR(info.st_mode);
    return FileFacts { static_cast<std::uint64_t>(info.st_size), static_cast<std::int64_t>(info.st_mtime) };
}

// Uses lstat, so a dangling link counts as taken, where local_facts would see no file.
bool local_taken(std::string const& path)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

SessionResult<void> move_once(RemoteSession& session, TransferKind kind, std::string const& source,
    std::string const& target, TransferPlan& plan, ProgressCallback const& progress)
{
    if (kind == TransferKind::Upload)
        return session.upload(source, target, progress, plan);
    return session.download(source, target, progress, plan);
}

}

std::optional<ConflictMode> conflict_mode_from(std::string_view text)
{
    if (text == "ask")
        return ConflictMode::Ask;
    for (auto const& named : k_choices) {
        // ConflictMode holds the same five actions in the same order after Ask, so a mode is its
        // choice plus one: "newer" is choice 1 and mode 2. Cancel would give 6, which is no mode.
        // Reordering either enum breaks this and preset_choice.
        if (named.text == text && named.choice != ConflictChoice::Cancel)
            return static_cast<ConflictMode>(static_cast<int>(named.choice) + 1);
    }
    return std::nullopt;
}

std::optional<ConflictChoice> conflict_choice_from(std::string_view text)
{
    for (auto const& named : k_choices) {
        if (named.text == text)
            return named.choice;
    }
    return std::nullopt;
}

std::optional<ConflictChoice> preset_choice(ConflictMode mode)
{
    if (mode == ConflictMode::Ask)
        return std::nullopt;
    // The reverse of the cast in conflict_mode_from: Rename is mode 5 and choice 4. Ask is 0 and
    // must be gone by here, or the result would be -1.
    return static_cast<ConflictChoice>(static_cast<int>(mode) - 1);
}

TargetStep step_for(ConflictChoice choice, FileFacts const& source, FileFacts const& target)
{
    switch (choice) {
    case ConflictChoice::Overwrite: return { TargetStep::Kind::Replace, {} };
    case ConflictChoice::Newer:
        // Equal times skip too: 1001 against 1000 replaces, 1000 against 1000 does not.
        if (source.modified && target.modified && *source.modified > *target.modified)
            return { TargetStep::Kind::Replace, {} };
        return { TargetStep::Kind::Skip, "the target is not older than the source" };
    case ConflictChoice::Resume:
        // 400 bytes against a source of 1000 resumes; an unknown size on either side replaces. A
        // Resume step therefore guarantees that target.size is set, which move_resolving relies
        // on.
        if (source.size && target.size && *target.size < *source.size)
            return { TargetStep::Kind::Resume, {} };
        return { TargetStep::Kind::Replace, {} };
    case ConflictChoice::Skip: return { TargetStep::Kind::Skip, "the target exists" };
    case ConflictChoice::Rename: return { TargetStep::Kind::Rename, {} };
    case ConflictChoice::Cancel: return { TargetStep::Kind::Cancel, {} };
    }
    return {};
}

std::string free_name(std::string const& path, std::function<bool(std::string const&)> const& taken)
{
    auto slash = path.find_last_of('/');
    std::size_t name_at = slash == std::string::npos ? 0 : slash + 1;
    auto dot = path.find_last_of('.');
    // The dot must lie beyond the first character of the last path part. In "/a.d/file" the dot is
    // at 2 and the name at 5, so there is no extension; "/d/x.tar.gz" splits at its last dot and
    // becomes "/d/x.tar (1).gz".
    bool has_extension = dot != std::string::npos && dot > name_at;
    std::string stem = has_extension ? path.substr(0, dot) : path;
    std::string extension = has_extension ? path.substr(dot) : std::string();
    for (std::uint64_t n = 1;; ++n) {
        auto candidate = stem + " (" + std::to_string(n) + ")" + extension;
        if (!taken(candidate))
            return candidate;
    }
}

void ConflictBroker::set_emitter(Emit emit)
{
    std::lock_guard lock(m_mutex);
    m_emit = std::move(emit);
}

std::optional<ConflictBroker::Decision> ConflictBroker::ask(std::string const& task_id, std::string const& path,
    FileFacts const& source, FileFacts const& target, std::function<bool()> const& ended)
{
    auto const id = uuid_v4();
    Emit emit;
    {
        std::lock_guard lock(m_mutex);
        if (m_closed || !m_emit)
            return std::nullopt;
        // Copied so that it can be called without the lock; a handler that answers at once would
        // otherwise deadlock in answer().
        emit = m_emit;
        // Registered before the event goes out, so an answer given during the emit finds its
        // question.
        m_pending.emplace(id, Pending { task_id, std::nullopt });
    }
    emit(k_event_transfer_conflict,
        Json { { "conflictId", id }, { "taskId", task_id }, { "path", path }, { "source", facts_json(source) },
            { "target", facts_json(target) } });
    std::unique_lock lock(m_mutex);
    for (;;) {
        if (m_pending[id].decision || m_closed)
            break;
        // `ended` runs unlocked, so other questions can be answered meanwhile. An answer to this
        // one in that gap has its notify missed and is seen after the timed wait, about k_poll
        // later at most.
        lock.unlock();
        bool over = ended && ended();
        lock.lock();
        if (over)
            break;
        m_changed.wait_for(lock, k_poll);
    }
    // Read after the loop, so an answer that came while `ended` said yes still counts.
    auto decision = m_pending[id].decision;
    m_pending.erase(id);
    lock.unlock();
    emit(k_event_transfer_conflict_closed, Json { { "conflictId", id } });
    return decision;
}

ConflictBroker::Answered ConflictBroker::answer(std::string const& conflict_id, Decision decision)
{
    std::lock_guard lock(m_mutex);
    auto found = m_pending.find(conflict_id);
    // A second answer is refused even if the asking thread has not woken yet; the first one
    // stands.
    if (found == m_pending.end() || found->second.decision)
        return Answered::Unknown;
    found->second.decision = decision;
    // Settles only questions already waiting; for later files FolderJob remembers the choice in
    // m_for_all.
    if (decision.apply_to_all && decision.choice != ConflictChoice::Cancel) {
        for (auto& [id, pending] : m_pending) {
            if (pending.task_id == found->second.task_id && !pending.decision)
                pending.decision = decision;
        }
    }
    // All waiters share one condition variable, so each has to wake and check its own id.
    m_changed.notify_all();
    return Answered::Taken;
}

void ConflictBroker::close()
{
    std::lock_guard lock(m_mutex);
    m_closed = true;
    m_changed.notify_all();
}

std::size_t ConflictBroker::waiting() const
{
    std::lock_guard lock(m_mutex);
    return m_pending.size();
}

SessionResult<FileMoveOutcome> move_resolving(RemoteSession& session, TransferKind kind, std::string const& source_path,
    std::string const& target_path, std::optional<FileFacts> source, TransferPlan& plan, ProgressCallback const& progress,
    std::optional<ConflictChoice> preset,
    std::function<std::optional<ConflictChoice>(std::string const& target, FileFacts const& source, FileFacts const& target_facts)> const& decide)
{
    auto moved = [&](SessionResult<void> outcome) -> SessionResult<FileMoveOutcome> {
        if (!outcome)
            return std::unexpected(std::move(outcome.error()));
        return FileMoveOutcome {};
    };
    // Replacing needs no look at the target, and an attempt that stopped half way goes on as it began.
    bool continuing = plan.resume_from > 0 || plan.way != UploadWay::Undecided;
    if (preset == ConflictChoice::Overwrite || continuing)
        return moved(move_once(session, kind, source_path, target_path, plan, progress));

    std::optional<FileFacts> target;
    if (kind == TransferKind::Download) {
        bool folder = false;
        target = local_facts(target_path, &folder);
        // A folder in the way fails as the download itself says.
        if (!target || folder)
            return moved(move_once(session, kind, source_path, target_path, plan, progress));
        // If the stat fails both facts stay unknown, and step_for then skips for "newer" and
        // replaces for "resume".
        if (!source) {
            if (auto entry = session.stat(source_path))
                source = FileFacts { entry->size, entry->modified };
            else
                source = FileFacts {};
        }
    } else {
        // The attempt itself is the existence test: a target in the way is reported in
        // plan.existing. The flag is cleared at once because the same plan serves the move after
        // the decision.
        plan.new_only = true;
        auto outcome = move_once(session, kind, source_path, target_path, plan, progress);
        plan.new_only = false;
        if (outcome || !plan.existing)
            return moved(std::move(outcome));
        target = FileFacts { plan.existing->size, plan.existing->modified };
        // Clears what the refused attempt may have left, or a later call would take the plan for a
        // half-finished move (`continuing`) and skip the question.
        plan.existing.reset();
        plan.way = UploadWay::Undecided;
        plan.resume_from = 0;
        source = FileFacts { plan.source_size, plan.source_modified };
    }

    auto choice = decide(target_path, *source, *target);
    if (!choice)
        return FileMoveOutcome { FileMoveEnd::Stopped, {} };
    auto step = step_for(*choice, *source, *target);
    switch (step.kind) {
    case TargetStep::Kind::Skip: return FileMoveOutcome { FileMoveEnd::Skipped, std::move(step.reason) };
    case TargetStep::Kind::Cancel: return FileMoveOutcome { FileMoveEnd::Cancelled, {} };
    case TargetStep::Kind::Replace: return moved(move_once(session, kind, source_path, target_path, plan, progress));
    case TargetStep::Kind::Rename: {
        auto taken = [&](std::string const& candidate) {
            if (kind == TransferKind::Download)
                return local_taken(candidate);
            return session.stat(candidate).has_value();
        };
        auto renamed = free_name(target_path, taken);
        spdlog::info("{} exists; writing {} beside it", target_path, renamed);
        return moved(move_once(session, kind, source_path, renamed, plan, progress));
    }
    case TargetStep::Kind::Resume:
        if (kind == TransferKind::Download) {
            // The shorter file becomes the partial the download goes on from; it is put back in
            // place (longer) when the rest has come.
            auto place = download_place(target_path);
            // Only a successful rename leaves a partial to go on from; otherwise resume_from stays
            // 0 and the whole file is fetched. With 400 of 1000 bytes present it becomes 400.
            if (place.staged && ::rename(target_path.c_str(), place.written.c_str()) == 0)
                plan.resume_from = *target->size;
        } else {
            // These fields also mark the plan as begun, so a retry with it goes on without asking
            // again.
            plan.way = UploadWay::InPlace;
            plan.resume_from = *target->size;
        }
        return moved(move_once(session, kind, source_path, target_path, plan, progress));
    }
    return FileMoveOutcome {};
}

}

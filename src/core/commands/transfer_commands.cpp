/*
 * Turns requests about uploads and downloads into changes on the shared transfer queue. Enqueueing
 * builds a task, settles whether it is a folder job and hands it over; later commands reach it by
 * the id returned then. Pausing, resuming and cancelling only set a state on the queue. Folder
 * problems, conflict answers and the concurrency limit go through other parts of AppState.
 */
#include "commands/transfer_commands.hpp"
#include "platform/random.hpp"
#include "protocols/connection_registry.hpp"
#include "protocols/remote_tree.hpp"
#include "store/database.hpp"
#include "store/prefs.hpp"
#include "transfers/conflicts.hpp"

#include <fmt/format.h>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <filesystem>

namespace tamsel {

namespace {

// Whether the source is a folder: the local one (the folder picked, even through a link), or a
// remote one of unknown size.
bool is_folder_source(AppState& app, TransferTask const& task)
{
    // With the error_code overload a missing or unreadable path yields false instead of throwing,
    // so it is queued as a plain file.
    if (task.kind == TransferKind::Upload) {
        std::error_code error;
        return std::filesystem::is_directory(task.local_path, error);
    }
    if (task.total_bytes != 0)
        return false;
    // Without an open session the source counts as a file; the enqueueing itself does not fail.
    auto session = app.connections ? app.connections->find_session(task.connection_id) : nullptr;
    if (!session)
        return false;
    if (auto info = session->stat(task.remote_path))
        return info->kind == EntryKind::Dir;
    // An FTP server sizes files only: a folder shows in its parent's listing.
    return is_real_folder(*session, task.remote_path);
}

}

Result<std::string> enqueue_transfer(AppState& app, TransferKind kind, std::string connection_id, PathArg local_path,
    PathArg remote_path, std::string file_name, std::uint64_t total_bytes)
{
    TransferTask task;
    task.id = uuid_v4();
    task.kind = kind;
    task.connection_id = std::move(connection_id);
    task.local_path = std::move(local_path);
    task.remote_path = std::move(remote_path);
    task.file_name = std::move(file_name);
    task.total_bytes = total_bytes;
    // Reads the kind, paths, connection and size from the task, so those must be filled in first.
    task.is_folder = is_folder_source(app, task);
    if (task.is_folder)
        task.total_bytes = 0; // grows as the tree is walked
    // Copied before the task is moved into the queue, because the id is still needed for the
    // answer.
    std::string id = task.id;
    app.queue->enqueue(std::move(task));
    return id;
}

bool enqueue_asks_server(Json const& args)
{
    // The object check comes first because value() throws on any other JSON type.
    if (!args.is_object() || args.value("kind", Json()) != "download")
        return false;
    // A missing totalBytes or a numeric 0 gives true; 2048, null or a string gives false.
    auto size = args.find("totalBytes");
    return size == args.end() || (size->is_number() && size->get<double>() == 0);
}

Result<std::vector<TransferTask>> list_tasks(AppState& app)
{
    return app.queue->list();
}

Result<void> pause_task(AppState& app, std::string id)
{
    app.queue->set_state(id, TaskState::paused(), Announce::IfFoundIdle);
    return {};
}

Result<void> resume_task(AppState& app, std::string id)
{
    app.queue->set_state(id, TaskState::queued(), Announce::IfFound);
    return {};
}

Result<void> cancel_task(AppState& app, std::string id)
{
    app.queue->set_state(id, TaskState::cancelled(), Announce::IfFoundIdle);
    return {};
}

Result<void> remove_task(AppState& app, std::string id)
{
    app.queue->remove(id, Announce::IfFound);
    return {};
}

Result<std::vector<JobProblem>> list_job_problems(AppState& app, std::string id)
{
    auto job = app.folder_jobs ? app.folder_jobs->find(id) : nullptr;
    if (!job)
        return std::vector<JobProblem> {};
    return job->problems();
}

Result<void> resolve_conflict(AppState& app, std::string conflict_id, std::string choice, std::optional<bool> apply_to_all)
{
    // Checked before the broker is touched, so an unknown word leaves the conflict waiting.
    auto chosen = conflict_choice_from(choice);
    if (!chosen)
        return std::unexpected(AppError::invalid_input(fmt::format(
            "choice must be one of overwrite, newer, resume, skip, rename, cancel (not \"{}\")", choice)));
    // A missing broker and an answer it did not take give the same error; an absent apply_to_all
    // counts as false.
    if (!app.conflicts
        || app.conflicts->answer(conflict_id, { *chosen, apply_to_all.value_or(false) }) != ConflictBroker::Answered::Taken)
        return std::unexpected(AppError::not_found("conflict not found"));
    return {};
}

Result<void> set_max_concurrent(AppState& app, std::uint32_t n)
{
    std::uint32_t stored = std::max<std::uint32_t>(n, 1);
    // The running limit changes before the write, and a failed write is only logged, so the caller
    // still gets success.
    app.max_concurrent->store(stored);
    if (auto written = write_pref(*app.db, k_pref_max_concurrent, std::to_string(stored)); !written)
        spdlog::warn("could not store the transfer limit: {}", written.error().message);
    return {};
}

}

#pragma once

#include "app/app_error.hpp"
#include "app/args.hpp"
#include "app/app_state.hpp"
#include "model/json.hpp"
#include "transfers/folder_job.hpp"
#include "transfers/transfer_queue.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace tamsel {

// The queue commands. None checks a task's current state; each change a command makes to a task
// is announced to the windows. Unknown ids change nothing and are not an error.
//
// A local folder to upload, or a remote folder to download, is queued as one folder job. A
// download is asked about only when its size is not given (0), so that queueing files costs the
// server nothing.
[[nodiscard]] Result<std::string> enqueue_transfer(AppState&, TransferKind kind, std::string connection_id,
    PathArg local_path, PathArg remote_path, std::string file_name, std::uint64_t total_bytes);
// Whether enqueue_transfer with these arguments asks the server (a download of no given size).
[[nodiscard]] bool enqueue_asks_server(Json const& args);
[[nodiscard]] Result<std::vector<TransferTask>> list_tasks(AppState&);
[[nodiscard]] Result<void> pause_task(AppState&, std::string id);
[[nodiscard]] Result<void> resume_task(AppState&, std::string id);
[[nodiscard]] Result<void> cancel_task(AppState&, std::string id);
[[nodiscard]] Result<void> remove_task(AppState&, std::string id);
// The files and folders of a folder job that failed or were skipped, with why; none for others.
[[nodiscard]] Result<std::vector<JobProblem>> list_job_problems(AppState&, std::string id);
// Hands the user's choice to the transfer waiting on that conflict; `apply_to_all` decides the
// rest of its folder job the same way.
[[nodiscard]] Result<void> resolve_conflict(AppState&, std::string conflict_id, std::string choice,
    std::optional<bool> apply_to_all);
// Stores n (0 as 1) and writes it to the preferences; a failed write still leaves the limit set.
[[nodiscard]] Result<void> set_max_concurrent(AppState&, std::uint32_t n);

}

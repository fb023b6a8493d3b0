#include "commands/transfer_commands.hpp"
#include "platform/random.hpp"
#include "store/database.hpp"
#include "store/prefs.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>

namespace tamsel {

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
    std::string id = task.id;
    app.queue->enqueue(std::move(task));
    return id;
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

Result<void> set_max_concurrent(AppState& app, std::uint32_t n)
{
    std::uint32_t stored = std::max<std::uint32_t>(n, 1);
    app.max_concurrent->store(stored);
    if (auto written = write_pref(*app.db, k_pref_max_concurrent, std::to_string(stored)); !written)
        spdlog::warn("could not store the transfer limit: {}", written.error().message);
    return {};
}

}

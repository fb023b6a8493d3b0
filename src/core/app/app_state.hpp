#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

namespace tamsel {

class Database;
class OpenUrlInbox;
class PromptBroker;
class SessionLogs;
class ConnectionRegistry;
class SecretStore;
class Runtime;
class Shell;
class TransferQueue;
class FolderJobs;
class ConflictBroker;
enum class ConflictMode;

// The one object shared by every command, the window handlers and the worker. Created once at
// start-up, never replaced. Thread rules: the members are shared handles safe to use from any
// thread; synchronous commands run on the thread that built it (the main thread).
struct AppState {
    std::shared_ptr<Database> db;
    std::shared_ptr<ConnectionRegistry> connections;
    std::shared_ptr<TransferQueue> queue;
    std::shared_ptr<FolderJobs> folder_jobs;
    std::shared_ptr<std::atomic<std::uint32_t>> max_concurrent;
    std::shared_ptr<std::atomic<std::uint32_t>> auto_clear_secs;
    // Whether transfers give the copy the source's modification time.
    std::shared_ptr<std::atomic<bool>> preserve_times;
    // What happens to a file whose target exists ("transfer_conflict"), and the questions that
    // "ask" sends.
    std::shared_ptr<std::atomic<ConflictMode>> conflict_mode;
    std::shared_ptr<ConflictBroker> conflicts;
    std::shared_ptr<SecretStore> secrets;
    std::shared_ptr<OpenUrlInbox> open_urls;
    // Questions to the user that a running command waits for (trust and login prompts).
    std::shared_ptr<PromptBroker> prompts;
    // What each connection said and heard, streamed as "session-log".
    std::shared_ptr<SessionLogs> session_logs;

    Runtime* runtime { nullptr };
    Shell* shell { nullptr };
    std::thread::id main_thread { std::this_thread::get_id() };

    [[nodiscard]] bool on_main_thread() const { return std::this_thread::get_id() == main_thread; }
};

}

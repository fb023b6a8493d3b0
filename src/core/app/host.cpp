#include "app/host.hpp"
#include "app/open_url.hpp"
#include "app/prompt_broker.hpp"
#include "app/shell.hpp"
#include "commands/remote_commands.hpp"
#include "platform/paths.hpp"
#include "protocols/connection_registry.hpp"
#include "protocols/session_log.hpp"
#include "store/database.hpp"
#include "store/prefs.hpp"
#include "store/secret_store.hpp"
#include "store/sites.hpp"
#include "transfers/transfer_queue.hpp"
#include "transfers/transfer_worker.hpp"

#include <boost/asio/post.hpp>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <sys/stat.h>
#include <thread>

namespace tamsel {

namespace {

constexpr unsigned k_async_threads = 2;
// Local commands only: network commands and transfers have pools of their own.
constexpr unsigned k_blocking_threads = 4;
// Network commands, one per connection at a time.
constexpr unsigned k_network_threads = 16;
// How often the idle connections are looked at for a keep-alive.
constexpr auto k_keep_alive_sweep = std::chrono::seconds(20);
// What shutdown() may take before the process ends without it: something that no interrupt
// reaches (a local file system that hangs) must not keep a quit waiting.
constexpr auto k_shutdown_limit = std::chrono::seconds(4);

std::uint32_t read_setting(Database& db, char const* key, std::uint32_t fallback)
{
    auto stored = read_pref(db, key);
    if (!stored)
        return fallback;
    return parse_u32(*stored).value_or(fallback);
}

}

void install_logger()
{
    char const* no_color = std::getenv("NO_COLOR");
    auto mode = (no_color && *no_color) ? spdlog::color_mode::never : spdlog::color_mode::automatic;
    auto logger = spdlog::stdout_color_mt("tamsel", mode);
    logger->set_pattern("[%Y-%m-%d %H:%M:%S] [%^%l%$] %v");
    logger->set_level(spdlog::level::info);
    logger->flush_on(spdlog::level::info);
    spdlog::set_default_logger(logger);
}

Host::Host() = default;

Host::~Host()
{
    // Threads first, so nothing runs while the shared state is taken apart.
    shutdown();
}

void Host::shutdown()
{
    if (m_shut_down)
        return;
    m_shut_down = true;
    std::mutex mutex;
    std::condition_variable done_changed;
    bool done = false;
    std::thread deadline([&] {
        std::unique_lock lock(mutex);
        if (!done_changed.wait_for(lock, k_shutdown_limit, [&] { return done; })) {
            spdlog::warn("shutting down took longer than {} s; ending the process", k_shutdown_limit.count());
            std::_Exit(0);
        }
    });
    // Every blocked network call ends now, and every one tried from here on fails at once;
    // connections waiting for an answer give up, so the threads they hold can end.
    if (m_app.prompts)
        m_app.prompts->close();
    if (m_app.conflicts)
        m_app.conflicts->close();
    if (m_app.session_logs)
        m_app.session_logs->close();
    if (m_app.connections)
        m_app.connections->interrupt_all();
    // Running transfers end before the threads they run on go.
    if (m_worker)
        m_worker->stop();
    if (m_app.connections)
        m_app.connections->set_closer({});
    if (m_runtime)
        m_runtime->stop();
    if (m_app.queue)
        m_app.queue->set_event_sink({});
    m_app.shell = nullptr;
    {
        std::lock_guard lock(mutex);
        done = true;
    }
    done_changed.notify_all();
    deadline.join();
}

void Host::keep_alive_later()
{
    m_keep_alive_timer->expires_after(k_keep_alive_sweep);
    m_keep_alive_timer->async_wait([this](boost::system::error_code error) {
        if (error)
            return;
        for (auto& [id, session] : m_app.connections->pane_sessions()) {
            m_runtime->turns().post(id, [session = std::move(session)] {
                try {
                    session->keep_alive();
                } catch (std::exception const& failure) {
                    spdlog::warn("keep-alive failed: {}", failure.what());
                }
            });
        }
        keep_alive_later();
    });
}

std::expected<std::unique_ptr<Host>, StartupFailure> Host::start()
{
    if (!spdlog::get("tamsel"))
        install_logger();

    auto path = database_path();
    create_private_dirs(path.parent_path());
    auto db = Database::open(path);
    if (!db)
        return std::unexpected(StartupFailure { "failed to open tamsel database", db.error() });
    ::chmod(path.c_str(), 0600);
    if (auto ready = (*db)->init(); !ready)
        return std::unexpected(StartupFailure { "failed to init db tables", ready.error() });

    std::unique_ptr<Host> host(new Host());
    AppState& app = host->m_app;
    app.db = std::shared_ptr<Database>(std::move(*db));
    app.max_concurrent = std::make_shared<std::atomic<std::uint32_t>>(read_setting(*app.db, k_pref_max_concurrent, 2));
    app.auto_clear_secs = std::make_shared<std::atomic<std::uint32_t>>(read_setting(*app.db, k_pref_auto_clear, 0));
    app.preserve_times = std::make_shared<std::atomic<bool>>(read_pref(*app.db, k_pref_preserve_times) != "false");
    app.conflict_mode = std::make_shared<std::atomic<ConflictMode>>(
        conflict_mode_from(read_pref(*app.db, k_pref_transfer_conflict).value_or("ask")).value_or(ConflictMode::Ask));
    app.conflicts = std::make_shared<ConflictBroker>();
    app.connections = std::make_shared<ConnectionRegistry>();
    app.queue = std::make_shared<TransferQueue>();
    app.folder_jobs = std::make_shared<FolderJobs>();
    app.open_urls = std::make_shared<OpenUrlInbox>();
    app.prompts = std::make_shared<PromptBroker>();
    app.session_logs = std::make_shared<SessionLogs>();
    app.secrets = SecretStore::open();
    migrate_site_passwords(*app.db, *app.secrets);
    host->m_runtime = std::make_unique<Runtime>(k_async_threads, k_blocking_threads, TransferWorker::k_most_runs, k_network_threads);
    app.runtime = host->m_runtime.get();
    spdlog::info("database at {}", path.string());
    return host;
}

void Host::attach_shell(Shell& shell)
{
    m_app.shell = &shell;
    m_app.queue->set_event_sink([&shell](std::string_view event, Json payload) { shell.emit(event, std::move(payload)); });
    m_app.prompts->set_emitter([&shell](std::string_view event, Json payload) { shell.emit(event, std::move(payload)); });
    m_app.conflicts->set_emitter([&shell](std::string_view event, Json payload) { shell.emit(event, std::move(payload)); });
    m_app.session_logs->set_emitter([&shell](std::string_view event, Json payload) { shell.emit(event, std::move(payload)); });
    // Closing a lane session may wait on its server: never on the thread that let it go.
    m_app.connections->set_closer([&transfers = m_runtime->transfers()](Sessions sessions) {
        boost::asio::post(transfers, [sessions = std::move(sessions)] {});
    });
    m_worker = TransferWorker::create(
        { m_app.queue, m_app.connections, m_app.max_concurrent, m_app.auto_clear_secs, m_app.folder_jobs,
            m_app.preserve_times, m_app.conflict_mode, m_app.conflicts, m_app.session_logs },
        m_runtime->io(), m_runtime->transfers());
    m_worker->start();
    // The timers end with the run time (stop() below), never cancelled from this thread: their
    // handlers re-arm them on the run time's threads.
    m_keep_alive_timer.emplace(m_runtime->io());
    keep_alive_later();
    m_watch.emplace(m_runtime->io());
    watch_connections();
}

void Host::watch_connections()
{
    m_watch->expires_after(std::chrono::seconds(1));
    m_watch->async_wait([this](boost::system::error_code error) {
        // Cancelled, or the run time stopping: the host is going.
        if (error)
            return;
        announce_dropped_connections(m_app);
        watch_connections();
    });
}

}

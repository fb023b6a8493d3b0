#pragma once

#include "app/app_state.hpp"
#include "app/dispatcher.hpp"
#include "app/runtime.hpp"

#include <boost/asio/steady_timer.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace tamsel {

class Shell;
class TransferWorker;

struct StartupFailure {
    std::string message; // "failed to open tamsel database", ...
    std::string cause;
};

// The host process's core: start-up steps up to the shell, and what lives as long as it.
// Built and used on the main thread; destroyed after the shell's loop has ended.
class Host {
public:
    // Logger, database path, open, schema and migrations, the two transfer settings, AppState.
    [[nodiscard]] static std::expected<std::unique_ptr<Host>, StartupFailure> start();
    ~Host();

    [[nodiscard]] AppState& app() { return m_app; }
    [[nodiscard]] Dispatcher& dispatcher() { return m_dispatcher; }

    // The shell's setup hook: called once on the main thread before the loop delivers events.
    void attach_shell(Shell&);
    // Interrupts every connection and transfer (the files written so far stay, for resuming)
    // and ends the run time's threads; called when the shell's loop has ended, before it is
    // destroyed. Whatever the servers do, it returns within a few seconds.
    void shutdown();

private:
    Host();
    // Every so often, each idle connection says something to its server, in its own turn.
    void keep_alive_later();
    // Every second: tells the windows about connections that dropped meanwhile.
    void watch_connections();

    std::unique_ptr<Runtime> m_runtime;
    std::optional<boost::asio::steady_timer> m_keep_alive_timer;
    AppState m_app;
    Dispatcher m_dispatcher { m_app };
    std::shared_ptr<TransferWorker> m_worker;
    bool m_shut_down { false };
    // Runs on the run time; only its own chain of waits touches it.
    std::optional<boost::asio::steady_timer> m_watch;
};

// Plain lines on stdout, information and above; no colour when NO_COLOR is set.
void install_logger();

}

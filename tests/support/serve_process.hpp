#pragma once

#include "model/json.hpp"
#include "support/temp_dir.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tamsel::test {

// The real `tamsel --serve` in its own HOME and XDG_DATA_HOME below a temporary folder, with a
// WebSocket page connected to it. Stopped (SIGTERM, then waited for) at destruction.
class ServeProcess {
public:
    struct Options {
        std::map<std::string, std::string> env; // extra or replaced variables
        std::optional<std::filesystem::path> home; // default: a fresh folder
    };

    ServeProcess();
    explicit ServeProcess(Options);
    ~ServeProcess();
    ServeProcess(ServeProcess const&) = delete;
    ServeProcess& operator=(ServeProcess const&) = delete;

    // Sends one request and waits for its answer frame ({"id", "ok"} or {"id", "error"}).
    [[nodiscard]] Json call(std::string const& cmd, Json args = Json::object(),
        std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // The "ok" value of a call that must succeed (fails the test otherwise).
    Json ok(std::string const& cmd, Json args = Json::object());
    // The "error" value of a call that must fail.
    Json error(std::string const& cmd, Json args = Json::object());

    // Event frames received so far, in arrival order.
    [[nodiscard]] std::vector<Json> events();
    // Waits until an event satisfies the predicate; answers it.
    [[nodiscard]] std::optional<Json> wait_for_event(std::function<bool(Json const&)> const&,
        std::chrono::milliseconds timeout = std::chrono::seconds(60));

    [[nodiscard]] std::uint16_t port() const { return m_port; }
    [[nodiscard]] pid_t pid() const { return m_pid; }
    [[nodiscard]] std::string const& token() const { return m_token; }
    [[nodiscard]] std::filesystem::path const& home() const { return m_home; }
    [[nodiscard]] std::filesystem::path data_home() const { return m_home / "data"; }
    [[nodiscard]] std::filesystem::path database() const { return data_home() / "tamsel" / "tamsel.db"; }
    // What the process has written to stdout so far.
    [[nodiscard]] std::string output() const;

    // Stops the process and waits for it; answers its exit status.
    int stop();

    // A connected page: answers by request id, events in arrival order.
    class Page {
    public:
        Page(std::uint16_t port, std::string const& token);
        ~Page();
        void send(std::string const& text);
        [[nodiscard]] std::optional<Json> answer_for(std::int64_t id, std::chrono::milliseconds timeout);
        [[nodiscard]] std::vector<Json> events();
        [[nodiscard]] std::optional<Json> wait_for_event(std::function<bool(Json const&)> const&, std::chrono::milliseconds timeout);

    private:
        // The WebSocket and the thread that drives it (Boost.Beast stays out of this header).
        struct Socket;
        void receive(std::optional<Json> frame);

        std::mutex m_mutex;
        std::condition_variable m_changed;
        std::map<std::int64_t, Json> m_answers;
        std::vector<Json> m_events;
        bool m_closed { false };
        std::unique_ptr<Socket> m_socket;
    };

    // A further page on the same host (events go to every page).
    [[nodiscard]] std::unique_ptr<Page> open_page();

private:
    TempDir m_temp;
    std::filesystem::path m_home;
    pid_t m_pid { -1 };
    std::uint16_t m_port { 0 };
    std::string m_token;
    std::filesystem::path m_out_path;
    std::unique_ptr<Page> m_page;
    std::int64_t m_next_id { 1 };
};

// A raw HTTP request to a --serve port: answers the status code (and the body); status 0 when no
// answer came within the time-out.
struct HttpReply {
    int status { 0 };
    std::string body;
};
[[nodiscard]] HttpReply http_get(std::uint16_t port, std::string const& target,
    std::map<std::string, std::string> const& headers = {}, std::chrono::seconds timeout = std::chrono::seconds(60));
// Tries a WebSocket upgrade; answers the HTTP status (101 when it was accepted).
[[nodiscard]] int websocket_upgrade_status(std::uint16_t port, std::string const& target,
    std::map<std::string, std::string> const& headers = {});

// Runs the executable to its end with the given arguments and environment; answers the exit
// status and what it wrote to stderr.
struct RunResult {
    int status { -1 };
    std::string err;
};
[[nodiscard]] RunResult run_tamsel(std::vector<std::string> const& args, std::map<std::string, std::string> const& env,
    std::chrono::seconds timeout = std::chrono::seconds(20));

}

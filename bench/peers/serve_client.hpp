#pragma once

#include <nlohmann/json.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace tamsel::bench {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// An event frame and when it arrived here.
struct Event {
    Clock::time_point at;
    std::string name;
    Json payload;
};

// `tamsel --serve` as a whole process in a HOME of its own, with one WebSocket page on it.
// Requests may be sent many at a time; answers are matched by id. Stopped at destruction.
class ServeClient {
public:
    // Starts the process now (the benchmark's clock starts here) with HOME, XDG_DATA_HOME,
    // XDG_CONFIG_HOME and XDG_CACHE_HOME below `home`; does not wait for it.
    ServeClient(std::filesystem::path const& binary, std::filesystem::path const& home);
    ~ServeClient();
    ServeClient(ServeClient const&) = delete;
    ServeClient& operator=(ServeClient const&) = delete;

    [[nodiscard]] Clock::time_point started_at() const { return m_started_at; }
    [[nodiscard]] pid_t pid() const { return m_pid; }

    // Waits for the "serving" line and opens the page. Throws when the process ends or stays silent.
    void attach(std::chrono::seconds timeout);

    // Sends one request; answers its id.
    std::int64_t send(std::string const& cmd, Json args);
    // The answer frame of a sent request ({"id", "ok"} or {"id", "error"}). Throws on timeout.
    [[nodiscard]] Json answer(std::int64_t id, std::chrono::milliseconds timeout);
    // The "ok" value of one request; throws with the error value otherwise.
    Json ok(std::string const& cmd, Json args, std::chrono::milliseconds timeout = std::chrono::seconds(120));

    // Event frames from index `from` on; waits up to `timeout` for at least one new frame.
    [[nodiscard]] std::vector<Event> events_from(std::size_t from, std::chrono::milliseconds timeout);

    // SIGTERM, then SIGKILL after a grace period; answers the exit status.
    int stop();

private:
    void read_next();
    void write_next();

    std::filesystem::path m_home;
    std::filesystem::path m_out_path;
    std::filesystem::path m_err_path;
    Clock::time_point m_started_at;
    pid_t m_pid { -1 };

    boost::asio::io_context m_io;
    std::optional<boost::beast::websocket::stream<boost::asio::ip::tcp::socket>> m_ws;
    boost::beast::flat_buffer m_buffer;
    std::deque<std::string> m_outbox;
    std::thread m_loop;

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<std::int64_t, Json> m_answers;
    std::vector<Event> m_events;
    bool m_closed { false };
    std::int64_t m_next_id { 1 };
};

}

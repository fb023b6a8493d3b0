#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tamsel::test {

// A hand-made FTP server on 127.0.0.1 for what no real server does on demand: endless listings,
// a control connection dropped in the middle of a reply, a file shorter than the size it
// announced, a server that goes silent. It takes any login and serves each control connection
// on a thread of its own.
class ScriptedFtpServer {
public:
    struct Script {
        // Fills the next piece of a LIST reply's data; false once the reply is complete.
        std::function<bool(std::string& piece)> listing;
        // What RETR sends, and the size its 150 reply and SIZE announce (the content's own
        // size when none is given).
        std::string content;
        std::optional<std::uint64_t> announced_size;
        // Commands (the verb, "LIST") at which the server closes the control connection without a
        // word, the first time each is sent.
        std::set<std::string> hang_up_at;
        // When set, RETR sends this many bytes of the content and then nothing more, keeping
        // both connections open, until the client closes them or the server stops.
        std::optional<std::uint64_t> stall_download_after;
        // Commands (the verb) the server never answers, keeping the connection open.
        std::set<std::string> silent_at;
    };

    explicit ScriptedFtpServer(Script);
    ~ScriptedFtpServer();
    ScriptedFtpServer(ScriptedFtpServer const&) = delete;
    ScriptedFtpServer& operator=(ScriptedFtpServer const&) = delete;

    [[nodiscard]] std::uint16_t port() const { return m_port; }
    // Control connections accepted so far.
    [[nodiscard]] int connections() const { return m_connections.load(); }

private:
    void serve();
    void converse(int control);
    // Waits until the client closes `fd` or the server stops.
    void stay_silent(int fd) const;

    Script m_script;
    std::uint16_t m_port { 0 }; // before the listener, which sets it
    int m_listener { -1 };
    std::atomic<int> m_connections { 0 };
    std::atomic<bool> m_stopping { false };
    std::mutex m_hung_up_mutex;
    std::set<std::string> m_hung_up;
    std::mutex m_conversations_mutex;
    std::vector<std::thread> m_conversations;
    std::thread m_thread;
};

}

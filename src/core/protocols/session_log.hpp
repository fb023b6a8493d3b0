#pragma once

#include "model/json.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tamsel {

inline constexpr std::size_t k_session_log_capacity = 5'000;
inline constexpr std::chrono::milliseconds k_session_log_batch { 100 };
inline constexpr char const* k_session_log_event = "session-log";
// The name the session answering the panes writes under; transfer lanes write as "lane N".
inline constexpr char const* k_pane_session = "pane";

enum class LogKind { Command, Reply, Info, Error };

// One line of what a connection said and heard. `seq` grows by one per line of the connection;
// `time` is milliseconds since the epoch; `session` names the session that wrote it ("pane",
// "lane 2").
struct LogLine {
    std::uint64_t seq { 0 };
    std::int64_t time { 0 };
    std::string session;
    LogKind kind { LogKind::Info };
    std::string text;
};

[[nodiscard]] Json to_json(LogLine const&);
[[nodiscard]] Json to_json(std::vector<LogLine> const&);

// The log book of one connection: its last lines, written by the pane's session and its lanes at
// once. Secrets never reach it; writers mask them first (see mask_ftp_command).
class SessionLog {
public:
    // `on_new` runs outside the book's lock after a line when the lines before it have all been
    // taken by take_unsent(): once per batch of the stream, not once per line.
    explicit SessionLog(std::function<void()> on_new = {}, std::size_t capacity = k_session_log_capacity);

    void add(std::string_view session, LogKind, std::string_view text);
    [[nodiscard]] std::vector<LogLine> lines() const;
    // The lines added since the last call (those still kept), for the stream.
    [[nodiscard]] std::vector<LogLine> take_unsent();

private:
    std::function<void()> m_on_new;
    std::size_t m_capacity;
    mutable std::mutex m_mutex;
    std::deque<LogLine> m_lines;
    std::uint64_t m_next_seq { 1 };
    std::uint64_t m_sent_up_to { 0 };
    bool m_unsent { false };
};

// What one session writes into its connection's book, under its own name. Copyable; an empty
// writer writes nothing (sessions opened without a book, as in tests and benchmarks).
class SessionLogWriter {
public:
    SessionLogWriter() = default;
    SessionLogWriter(std::shared_ptr<SessionLog> log, std::string session)
        : m_log(std::move(log))
        , m_session(std::move(session))
    {
    }

    explicit operator bool() const { return m_log != nullptr; }
    void command(std::string_view text) const { write(LogKind::Command, text); }
    void reply(std::string_view text) const { write(LogKind::Reply, text); }
    void info(std::string_view text) const { write(LogKind::Info, text); }
    void error(std::string_view text) const { write(LogKind::Error, text); }

private:
    void write(LogKind kind, std::string_view text) const
    {
        if (m_log)
            m_log->add(m_session, kind, text);
    }

    std::shared_ptr<SessionLog> m_log;
    std::string m_session;
};

// The writer of the session running on this thread, for code deep inside a session's calls that
// does not know its connection (the translation of SFTP failures). Set for the length of a scope.
class SessionLogScope {
public:
    explicit SessionLogScope(SessionLogWriter const&);
    ~SessionLogScope();
    SessionLogScope(SessionLogScope const&) = delete;
    SessionLogScope& operator=(SessionLogScope const&) = delete;

    // The innermost scope's writer on this thread; an empty one outside every scope.
    [[nodiscard]] static SessionLogWriter const& current();

private:
    SessionLogWriter const* m_outer;
};

// An FTP command as the log shows it: the secret of PASS and ACCT replaced by "****", line ends
// dropped.
[[nodiscard]] std::string mask_ftp_command(std::string_view sent);

// The books of every connection by id, and the stream of their new lines as the event
// "session-log" {connectionId, lines}: at most one event per connection every batch interval,
// holding every line added meanwhile.
//
// A book is made when a connect attempt begins and dropped when the connection is disconnected.
// The books of failed attempts stay readable (the connect dialog's "Show log") until more than
// k_failed_kept attempts have failed since.
class SessionLogs {
public:
    using Emit = std::function<void(std::string_view event, Json payload)>;
    static constexpr std::size_t k_failed_kept = 8;

    explicit SessionLogs(std::chrono::milliseconds batch = k_session_log_batch, std::size_t capacity = k_session_log_capacity);
    ~SessionLogs();
    SessionLogs(SessionLogs const&) = delete;
    SessionLogs& operator=(SessionLogs const&) = delete;

    // The book of `id`, made when there is none (a retry under the same id writes on).
    [[nodiscard]] std::shared_ptr<SessionLog> open(std::string const& id);
    [[nodiscard]] std::shared_ptr<SessionLog> find(std::string const& id) const;
    // The attempt to connect `id` failed: its book stays, among the last few failed ones.
    void failed(std::string const& id);
    void drop(std::string const& id);

    // Where the stream goes; starts it. Nothing set: lines are only kept.
    void set_emitter(Emit);
    // Ends the stream (the host shuts down); lines are still kept.
    void close();

private:
    // The books with lines not yet streamed; shared with the books, which may outlive this.
    struct Unsent {
        std::mutex mutex;
        std::condition_variable changed;
        std::set<std::string> ids;
        bool closed { false };
    };

    void stream();

    std::chrono::milliseconds const m_batch;
    std::size_t const m_capacity;
    std::shared_ptr<Unsent> const m_unsent { std::make_shared<Unsent>() };
    mutable std::mutex m_mutex;
    std::map<std::string, std::shared_ptr<SessionLog>, std::less<>> m_logs;
    std::deque<std::string> m_failed;
    Emit m_emit;
    std::thread m_streamer;
};

}

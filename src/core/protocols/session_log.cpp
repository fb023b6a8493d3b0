/*
 * Keeps a bounded book of log lines per connection and streams new lines to an emitter from one
 * background thread. A line enters through add(), which signals the connection's id when nothing
 * was waiting; stream() wakes, lets a batch gather, then takes the new lines from each signalled
 * book and emits them as JSON. The books, the map of books and the set of waiting ids each have
 * their own mutex, and no code here holds two of them at once. A thread-local pointer separately
 * gives deep calls the writer of their session.
 */
#include "protocols/session_log.hpp"
#include "platform/utf8.hpp"

#include <algorithm>

namespace tamsel {

namespace {

std::string_view kind_name(LogKind kind)
{
    switch (kind) {
    case LogKind::Command: return "command";
    case LogKind::Reply: return "reply";
    case LogKind::Info: return "info";
    case LogKind::Error: return "error";
    }
    return "info";
}

// Wall-clock time can step backwards when the system clock is set, so the order of lines rests on
// `seq`, not on this.
std::int64_t now_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string_view without_line_end(std::string_view text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

thread_local SessionLogWriter const* t_current = nullptr;

}

Json to_json(LogLine const& line)
{
    return Json {
        { "seq", line.seq },
        { "time", line.time },
        { "session", line.session },
        { "kind", kind_name(line.kind) },
        { "text", line.text },
    };
}

Json to_json(std::vector<LogLine> const& lines)
{
    Json array = Json::array();
    for (auto const& line : lines)
        array.push_back(to_json(line));
    return array;
}

// A capacity of 0 becomes 1, since add() trims after appending and would otherwise discard each
// line at once.
SessionLog::SessionLog(std::function<void()> on_new, std::size_t capacity)
    : m_on_new(std::move(on_new))
    , m_capacity(std::max<std::size_t>(capacity, 1))
{
}

void SessionLog::add(std::string_view session, LogKind kind, std::string_view text)
{
    // Servers may send any bytes; the bridge carries only valid UTF-8.
    LogLine line { 0, now_ms(), std::string(session), kind, to_valid_utf8(without_line_end(text)) };
    bool first_unsent = false;
    {
        std::lock_guard lock(m_mutex);
        // Numbered under the same lock as the append, so the deque stays sorted by `seq`, which
        // take_unsent() relies on.
        line.seq = m_next_seq++;
        m_lines.push_back(std::move(line));
        if (m_lines.size() > m_capacity)
            m_lines.pop_front();
        first_unsent = !std::exchange(m_unsent, true);
    }
    if (first_unsent && m_on_new)
        m_on_new();
}

std::vector<LogLine> SessionLog::lines() const
{
    std::lock_guard lock(m_mutex);
    return { m_lines.begin(), m_lines.end() };
}

std::vector<LogLine> SessionLog::take_unsent()
{
    std::lock_guard lock(m_mutex);
    auto first = std::find_if(m_lines.begin(), m_lines.end(), [&](LogLine const& line) { return line.seq > m_sent_up_to; });
    std::vector<LogLine> unsent(first, m_lines.end());
    if (!m_lines.empty())
        m_sent_up_to = m_lines.back().seq;
    m_unsent = false;
    return unsent;
}

// Only the address is kept, so the writer must outlive the scope. Scopes must end in reverse order
// on the thread that made them, as each restores the one before.
SessionLogScope::SessionLogScope(SessionLogWriter const& writer)
    : m_outer(std::exchange(t_current, &writer))
{
}

SessionLogScope::~SessionLogScope()
{
    t_current = m_outer;
}

SessionLogWriter const& SessionLogScope::current()
{
    static SessionLogWriter const none;
    return t_current ? *t_current : none;
}

std::string mask_ftp_command(std::string_view sent)
{
    sent = without_line_end(sent);
    auto is_secret_verb = [&](std::string_view verb) {
        // The verb must be the whole first word: "pass x" becomes "PASS ****", while "PASSIVE"
        // passes through unchanged.
        if (sent.size() < verb.size() || (sent.size() > verb.size() && sent[verb.size()] != ' '))
            return false;
        return std::equal(verb.begin(), verb.end(), sent.begin(),
            [](char a, char b) { return a == (b >= 'a' && b <= 'z' ? static_cast<char>(b - 'a' + 'A') : b); });
    };
    for (std::string_view verb : { "PASS", "ACCT" }) {
        if (is_secret_verb(verb))
            return std::string(verb) + " ****";
    }
    return std::string(sent);
}

SessionLogs::SessionLogs(std::chrono::milliseconds batch, std::size_t capacity)
    : m_batch(batch)
    , m_capacity(capacity)
{
}

SessionLogs::~SessionLogs()
{
    close();
}

std::shared_ptr<SessionLog> SessionLogs::open(std::string const& id)
{
    std::lock_guard lock(m_mutex);
    // A retried id leaves the failed list, so later failures cannot evict the book while it is in
    // use again.
    std::erase(m_failed, id);
    auto& log = m_logs[id];
    if (!log) {
        log = std::make_shared<SessionLog>(
            [unsent = std::weak_ptr(m_unsent), id] {
                auto shared = unsent.lock();
                if (!shared)
                    return;
                std::lock_guard lock(shared->mutex);
                if (shared->ids.insert(id).second)
                    shared->changed.notify_all();
            },
            m_capacity);
    }
    return log;
}

std::shared_ptr<SessionLog> SessionLogs::find(std::string const& id) const
{
    std::lock_guard lock(m_mutex);
    auto found = m_logs.find(id);
    return found == m_logs.end() ? nullptr : found->second;
}

void SessionLogs::failed(std::string const& id)
{
    std::lock_guard lock(m_mutex);
    // Failing again moves the id to the newest place instead of listing it twice; a ninth distinct
    // id evicts the oldest book.
    std::erase(m_failed, id);
    m_failed.push_back(id);
    while (m_failed.size() > k_failed_kept) {
        m_logs.erase(m_failed.front());
        m_failed.pop_front();
    }
}

void SessionLogs::drop(std::string const& id)
{
    std::lock_guard lock(m_mutex);
    std::erase(m_failed, id);
    m_logs.erase(id);
}

void SessionLogs::set_emitter(Emit emit)
{
    std::lock_guard lock(m_mutex);
    m_emit = std::move(emit);
    if (!m_streamer.joinable() && m_emit)
        m_streamer = std::thread([this] { stream(); });
}

void SessionLogs::close()
{
    {
        std::lock_guard lock(m_unsent->mutex);
        m_unsent->closed = true;
    }
    m_unsent->changed.notify_all();
    // Joined outside the lock, because stream() needs m_mutex to finish its current batch.
    std::thread streamer;
    {
        std::lock_guard lock(m_mutex);
        streamer = std::move(m_streamer);
    }
    if (streamer.joinable())
        streamer.join();
}

void SessionLogs::stream()
{
    auto& unsent = *m_unsent;
    for (;;) {
        std::set<std::string> ids;
        {
            std::unique_lock lock(unsent.mutex);
            unsent.changed.wait(lock, [&] { return unsent.closed || !unsent.ids.empty(); });
            // Closing wins over waiting ids: their lines are not emitted but stay in the books.
            if (unsent.closed)
                return;
            // Lines that come meanwhile join this batch: one event per interval, however fast
            // a transfer writes.
            if (unsent.changed.wait_for(lock, m_batch, [&] { return unsent.closed; }))
                return;
            ids = std::exchange(unsent.ids, {});
        }
        for (auto const& id : ids) {
            // Copied out so that emitting runs without the lock and a concurrent drop() cannot
            // free the book in use.
            Emit emit;
            std::shared_ptr<SessionLog> log;
            {
                std::lock_guard lock(m_mutex);
                emit = m_emit;
                if (auto found = m_logs.find(id); found != m_logs.end())
                    log = found->second;
            }
            if (!log || !emit)
                continue;
            auto lines = log->take_unsent();
            // A dropped book still held by a writer can signal an id whose newer book has nothing
            // to send.
            if (!lines.empty())
                emit(k_session_log_event, Json { { "connectionId", id }, { "lines", to_json(lines) } });
        }
    }
}

}

#pragma once

#include "protocols/remote_session.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tamsel {

// Opens one more logged-in session to the connection's server; blocks the calling thread.
using LaneOpener = std::function<SessionResult<std::shared_ptr<RemoteSession>>()>;

using Sessions = std::vector<std::shared_ptr<RemoteSession>>;

// The sessions a connection's transfers run on, one per running transfer, apart from the
// session that answers the panes. Sessions open on demand, serve the next transfer when one
// ends well, and close when idle too long, when the pool is shut, or when the limit has dropped
// below the number open. A server that refuses one more session caps the pool at the number
// it has already accepted, until the pool is empty again.
//
// One mutex guards the counts and the idle list; opening and closing happen outside it.
class LanePool : public std::enable_shared_from_this<LanePool> {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    // A lane taken for one run: an idle session, or the right to open one.
    class Ticket {
    public:
        Ticket(Ticket&&) noexcept;
        Ticket& operator=(Ticket&&) = delete;
        ~Ticket();

    private:
        friend class LanePool;
        Ticket(std::shared_ptr<LanePool>, std::shared_ptr<RemoteSession>);

        std::shared_ptr<LanePool> m_pool;
        std::shared_ptr<RemoteSession> m_session;
    };

    // A session held by one run until it is given back.
    class Lease {
    public:
        Lease(Lease&&) noexcept;
        Lease& operator=(Lease&&) = delete;
        // A lease dropped without give_back() closes its session.
        ~Lease();

        [[nodiscard]] RemoteSession& session() const { return *m_session; }
        // The run ended well: the session waits for the next run (unless the pool no longer
        // wants it). Otherwise it closes on this thread.
        void give_back(bool reusable, TimePoint now);

    private:
        friend class LanePool;
        Lease(std::shared_ptr<LanePool>, std::shared_ptr<RemoteSession>);

        std::shared_ptr<LanePool> m_pool;
        std::shared_ptr<RemoteSession> m_session;
    };

    // The server would not take another session while the pool has others: the run should
    // wait for one of them.
    struct Refused { };
    // No session could be opened and the pool has none: the run fails with this text.
    struct Failed {
        std::string message;
    };
    // The pool was shut (the connection closed) before the run began.
    struct Gone { };
    using Taken = std::variant<Lease, Refused, Failed, Gone>;

    explicit LanePool(LaneOpener);
    ~LanePool();
    LanePool(LanePool const&) = delete;
    LanePool& operator=(LanePool const&) = delete;

    // A lane for one more run while fewer than `limit` (and the server's cap) are busy; no I/O.
    [[nodiscard]] std::optional<Ticket> reserve(std::uint32_t limit);
    // The ticket's session, opened now when it has none or when its connection is lost.
    // Blocks while opening.
    [[nodiscard]] Taken take(Ticket);

    // Takes out the sessions idle since before `now - idle_limit`, for the caller to close.
    [[nodiscard]] Sessions take_idle(TimePoint now, std::chrono::steady_clock::duration idle_limit);
    // No more runs: answers the idle sessions for the caller to close; busy ones close as their
    // runs end.
    [[nodiscard]] Sessions shut();

    // Sessions open now (idle and busy), and those busy; for tests and the log.
    [[nodiscard]] std::size_t open_count() const;
    [[nodiscard]] std::size_t busy_count() const;

private:
    struct Idle {
        std::shared_ptr<RemoteSession> session;
        TimePoint since;
    };

    void ticket_dropped(bool had_session);
    void lease_ended(std::shared_ptr<RemoteSession>, bool reusable, TimePoint now);

    LaneOpener m_opener;
    mutable std::mutex m_mutex;
    std::vector<Idle> m_idle;      // most recently used last
    std::size_t m_busy_open { 0 }; // sessions held by runs
    std::size_t m_opening { 0 };   // tickets that will open a session
    std::optional<std::size_t> m_cap;
    std::size_t m_limit { 1 }; // the limit of the latest reserve()
    bool m_shut { false };
};

}

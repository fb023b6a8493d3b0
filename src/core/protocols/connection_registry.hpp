#pragma once

#include "protocols/interruption.hpp"
#include "protocols/lane_pool.hpp"
#include "protocols/remote_session.hpp"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tamsel {

// Open connections by id: the session that answers the panes and, when the connection can open
// more sessions, the pool its transfers run on and the means to replace the pane's session when
// its connection drops. The mutex covers single map accesses only; a session or pool found here
// stays alive for as long as its finder holds the reference.
class ConnectionRegistry {
public:
    // Takes sessions that are no longer wanted and closes them where closing may block.
    using Closer = std::function<void(Sessions)>;

    // What reopen() met: the session now in place, or why there is none.
    struct Reopened {
        // Null when the connection is not registered (any more) or opening failed.
        std::shared_ptr<RemoteSession> session;
        // Why opening failed; empty when it did not fail.
        std::string failure;
        // This call opened the session (rather than finding one another caller had put there).
        bool opened { false };
    };

    // Without an opener the connection has no pool, its transfers share the pane's session and
    // it cannot be reopened. The opener holds the connection's parameters (in memory only); the
    // pane's session is reopened with `reopener`, or with the opener when there is none.
    void register_session(std::string const& id, std::shared_ptr<RemoteSession> session, LaneOpener = {},
        LaneOpener reopener = {});
    [[nodiscard]] std::shared_ptr<RemoteSession> find_session(std::string const& id) const;
    // Opens a new pane session with the connection's parameters and puts it in place of `lost`
    // (of whatever is there when `lost` is null). Blocks while opening; callers that find the
    // same lost session at once wait for one opening and share its outcome.
    [[nodiscard]] Reopened reopen(std::string const& id, std::shared_ptr<RemoteSession> const& lost);
    // The connections whose pane session has lost its connection since the last call (each
    // named once until its session is replaced). No I/O with the servers.
    [[nodiscard]] std::vector<std::string> take_newly_lost();
    [[nodiscard]] std::shared_ptr<LanePool> find_lanes(std::string const& id) const;
    // The pool's idle sessions close at once, its busy ones when their runs end.
    void remove_session(std::string const& id);

    // The pane sessions, for keep-alives.
    [[nodiscard]] std::vector<std::pair<std::string, std::shared_ptr<RemoteSession>>> pane_sessions() const;

    // What every session is opened with (a child of it), so that quitting reaches them all.
    [[nodiscard]] std::shared_ptr<Interruption> stop_for_new() const { return m_stop->child(); }
    // The root of those, for openers that outlive a call.
    [[nodiscard]] std::shared_ptr<Interruption> const& root_stop() const { return m_stop; }
    // Interrupts every session and every attempt to open one, now and from now on.
    void interrupt_all();

    // An attempt to open the connection `id` ("connect"): what it opens with, interrupted by
    // cancel_attempt(id) until end_attempt(id). A cancel that came first leaves it interrupted.
    [[nodiscard]] std::shared_ptr<Interruption> begin_attempt(std::string const& id);
    void end_attempt(std::string const& id);
    void cancel_attempt(std::string const& id);

    // Closes every pool's sessions idle since before `now - idle_limit`.
    void close_idle_lanes(LanePool::TimePoint now, std::chrono::steady_clock::duration idle_limit);
    // Where closed lane sessions go; without one they close on the calling thread.
    void set_closer(Closer);

private:
    struct Connection {
        std::shared_ptr<RemoteSession> pane;
        std::shared_ptr<LanePool> lanes;
        std::shared_ptr<LaneOpener const> opener;
        // Held while the pane's session is being reopened.
        std::shared_ptr<std::mutex> reopening;
        // take_newly_lost() has named this pane session.
        bool named_lost { false };
    };

    void close(Sessions) const;

    std::shared_ptr<Interruption> const m_stop { Interruption::make() };
    mutable std::mutex m_mutex;
    std::map<std::string, Connection, std::less<>> m_connections;
    std::map<std::string, std::shared_ptr<Interruption>, std::less<>> m_attempts;
    // Cancels that came before their attempt began, and when.
    std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> m_cancelled_early;
    std::shared_ptr<Closer const> m_closer;
};

}

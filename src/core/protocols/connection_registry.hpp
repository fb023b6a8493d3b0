#pragma once

#include "protocols/lane_pool.hpp"
#include "protocols/remote_session.hpp"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace tamsel {

// Open connections by id: the session that answers the panes and, when the connection can open
// more sessions, the pool its transfers run on. The mutex covers single map accesses only; a
// session or pool found here stays alive for as long as its finder holds the reference.
class ConnectionRegistry {
public:
    // Takes sessions that are no longer wanted and closes them where closing may block.
    using Closer = std::function<void(Sessions)>;

    // Without an opener the connection has no pool and its transfers share the pane's session.
    void register_session(std::string const& id, std::shared_ptr<RemoteSession> session, LaneOpener = {});
    [[nodiscard]] std::shared_ptr<RemoteSession> find_session(std::string const& id) const;
    [[nodiscard]] std::shared_ptr<LanePool> find_lanes(std::string const& id) const;
    // The pool's idle sessions close at once, its busy ones when their runs end.
    void remove_session(std::string const& id);

    // Closes every pool's sessions idle since before `now - idle_limit`.
    void close_idle_lanes(LanePool::TimePoint now, std::chrono::steady_clock::duration idle_limit);
    // Where closed lane sessions go; without one they close on the calling thread.
    void set_closer(Closer);

private:
    struct Connection {
        std::shared_ptr<RemoteSession> pane;
        std::shared_ptr<LanePool> lanes;
    };

    void close(Sessions) const;

    mutable std::mutex m_mutex;
    std::map<std::string, Connection, std::less<>> m_connections;
    std::shared_ptr<Closer const> m_closer;
};

}

#include "protocols/connection_registry.hpp"

namespace tamsel {

void ConnectionRegistry::register_session(std::string const& id, std::shared_ptr<RemoteSession> session, LaneOpener opener)
{
    Connection replaced;
    {
        std::lock_guard lock(m_mutex);
        auto& slot = m_connections[id];
        replaced = std::exchange(slot,
            Connection { std::move(session), opener ? std::make_shared<LanePool>(std::move(opener)) : nullptr });
    }
    // The old session (if this was its last owner) closes its connection outside the lock.
    if (replaced.lanes)
        close(replaced.lanes->shut());
}

std::shared_ptr<RemoteSession> ConnectionRegistry::find_session(std::string const& id) const
{
    std::lock_guard lock(m_mutex);
    auto it = m_connections.find(id);
    return it == m_connections.end() ? nullptr : it->second.pane;
}

std::shared_ptr<LanePool> ConnectionRegistry::find_lanes(std::string const& id) const
{
    std::lock_guard lock(m_mutex);
    auto it = m_connections.find(id);
    return it == m_connections.end() ? nullptr : it->second.lanes;
}

void ConnectionRegistry::remove_session(std::string const& id)
{
    Connection removed;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_connections.find(id);
        if (it == m_connections.end())
            return;
        removed = std::move(it->second);
        m_connections.erase(it);
    }
    if (removed.lanes)
        close(removed.lanes->shut());
}

void ConnectionRegistry::close_idle_lanes(LanePool::TimePoint now, std::chrono::steady_clock::duration idle_limit)
{
    std::vector<std::shared_ptr<LanePool>> pools;
    {
        std::lock_guard lock(m_mutex);
        for (auto const& [id, connection] : m_connections) {
            if (connection.lanes)
                pools.push_back(connection.lanes);
        }
    }
    Sessions closing;
    for (auto const& pool : pools) {
        for (auto& session : pool->take_idle(now, idle_limit))
            closing.push_back(std::move(session));
    }
    if (!closing.empty())
        close(std::move(closing));
}

void ConnectionRegistry::set_closer(Closer closer)
{
    auto shared = closer ? std::make_shared<Closer const>(std::move(closer)) : nullptr;
    std::lock_guard lock(m_mutex);
    m_closer = std::move(shared);
}

void ConnectionRegistry::close(Sessions sessions) const
{
    if (sessions.empty())
        return;
    std::shared_ptr<Closer const> closer;
    {
        std::lock_guard lock(m_mutex);
        closer = m_closer;
    }
    if (closer)
        (*closer)(std::move(sessions));
}

}

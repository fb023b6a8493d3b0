#include "protocols/connection_registry.hpp"

namespace tamsel {

void ConnectionRegistry::register_session(std::string const& id, std::shared_ptr<RemoteSession> session)
{
    std::shared_ptr<RemoteSession> replaced;
    {
        std::lock_guard lock(m_mutex);
        auto& slot = m_sessions[id];
        replaced = std::exchange(slot, std::move(session));
    }
    // The old session (if this was its last owner) closes its connection outside the lock.
}

std::shared_ptr<RemoteSession> ConnectionRegistry::find_session(std::string const& id) const
{
    std::lock_guard lock(m_mutex);
    auto it = m_sessions.find(id);
    return it == m_sessions.end() ? nullptr : it->second;
}

void ConnectionRegistry::remove_session(std::string const& id)
{
    std::shared_ptr<RemoteSession> removed;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_sessions.find(id);
        if (it == m_sessions.end())
            return;
        removed = std::move(it->second);
        m_sessions.erase(it);
    }
}

}

/*
 * Keeps the open connections by id and hands out shared references to their sessions and lane
 * pools. Work that may block, such as opening, interrupting or closing a session, is done after
 * the map's mutex is released, on references copied or moved out under it. Because the map can
 * change in that gap, reopen and take_newly_lost look the connection up again before they write to
 * it. Connects in progress are tracked separately, so they can be cancelled before a session
 * exists.
 */
#include "protocols/connection_registry.hpp"

#include <exception>
#include <optional>

namespace tamsel {

void ConnectionRegistry::register_session(std::string const& id, std::shared_ptr<RemoteSession> session, LaneOpener opener,
    LaneOpener reopener)
{
    // Declared outside the locked block so that the old connection's references are dropped after
    // the mutex is released.
    Connection replaced;
    {
        std::lock_guard lock(m_mutex);
        auto& slot = m_connections[id];
        // The opener is shared because both the pool and the connection's own entry use it.
        auto shared_opener = opener ? std::make_shared<LaneOpener const>(std::move(opener)) : nullptr;
        auto lanes = shared_opener ? std::make_shared<LanePool>([shared_opener] { return (*shared_opener)(); }) : nullptr;
        // The pool's lambda holds its own copy of the pointer, so lanes go on using the opener
        // while the pane switches to the reopener.
        if (shared_opener && reopener)
            shared_opener = std::make_shared<LaneOpener const>(std::move(reopener));
        // The new `reopening` mutex also identifies this registration: reopen compares the pointer
        // to notice that the id was registered anew.
        replaced = std::exchange(slot,
            Connection { std::move(session), std::move(lanes), std::move(shared_opener), std::make_shared<std::mutex>() });
    }
    // The old session (if this was its last owner) closes its connection outside the lock.
    if (replaced.lanes)
        close(replaced.lanes->shut());
}

namespace {

// A pane session of a connection with lanes serves only the panes: when the connection goes,
// its calls end at once. Without lanes, transfers share it and keep it for as long as they run.
void end_pane(std::shared_ptr<RemoteSession> const& pane, bool has_lanes)
{
    if (pane && has_lanes)
        pane->interrupt();
}

}

std::shared_ptr<RemoteSession> ConnectionRegistry::find_session(std::string const& id) const
{
    std::lock_guard lock(m_mutex);
    auto it = m_connections.find(id);
    return it == m_connections.end() ? nullptr : it->second.pane;
}

ConnectionRegistry::Reopened ConnectionRegistry::reopen(std::string const& id, std::shared_ptr<RemoteSession> const& lost)
{
    // Copies the connection out under the lock. Given a `reopening` pointer, it answers only if
    // the id still belongs to that same registration.
    auto current = [&](std::shared_ptr<std::mutex> const& reopening) -> std::optional<Connection> {
        std::lock_guard lock(m_mutex);
        auto it = m_connections.find(id);
        if (it == m_connections.end() || (reopening && it->second.reopening != reopening))
            return std::nullopt;
        return it->second;
    };
    auto found = current(nullptr);
    if (!found)
        return {};
    if (!found->opener)
        return { nullptr, "this connection cannot be reopened", false };

    // Held during the whole opening, so callers for one connection take turns while m_mutex stays
    // free for lookups. `found` keeps this mutex alive even if the connection is removed
    // meanwhile.
    std::lock_guard turn(*found->reopening);
    // Another caller may have reopened it while this one waited, or it was closed meanwhile.
    auto now = current(found->reopening);
    if (!now)
        return {};
    // The pane is no longer the one the caller lost, so an earlier caller has replaced it and that
    // session is shared. With a null `lost` this is skipped and a new session is opened.
    if (lost && now->pane != lost)
        return { now->pane, {}, false };

    SessionResult<std::shared_ptr<RemoteSession>> opened = std::unexpected(std::string());
    // An exception from the opener becomes failure text, like an ordinary error.
    try {
        opened = (*now->opener)();
    } catch (std::exception const& error) {
        opened = std::unexpected(std::string(error.what()));
    }
    if (!opened)
        return { nullptr, std::move(opened.error()), false };

    std::shared_ptr<RemoteSession> replaced;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_connections.find(id);
        // The connection may have been removed or registered anew during the opening. The new
        // session is then dropped instead of being put into a connection it wasn't opened for.
        if (it == m_connections.end() || it->second.reopening != now->reopening)
            return {};
        replaced = std::exchange(it->second.pane, *opened);
        // Lets take_newly_lost name the connection again if the new session is lost too.
        it->second.named_lost = false;
    }
    return { std::move(*opened), {}, true };
}

std::vector<std::string> ConnectionRegistry::take_newly_lost()
{
    // The panes are copied first so that session_lost runs without the mutex.
    std::vector<std::pair<std::string, std::shared_ptr<RemoteSession>>> panes;
    {
        std::lock_guard lock(m_mutex);
        for (auto const& [id, connection] : m_connections) {
            if (!connection.named_lost && connection.pane)
                panes.emplace_back(id, connection.pane);
        }
    }
    std::vector<std::string> lost;
    for (auto const& [id, pane] : panes) {
        if (!session_lost(*pane))
            continue;
        std::lock_guard lock(m_mutex);
        // Named only while the session looked at is still the connection's.
        auto it = m_connections.find(id);
        if (it != m_connections.end() && it->second.pane == pane && !it->second.named_lost) {
            it->second.named_lost = true;
            lost.push_back(id);
        }
    }
    return lost;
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
        // Moved out so that the last references go after the mutex is released; runs that still
        // hold the pool or session keep them alive.
        removed = std::move(it->second);
        m_connections.erase(it);
    }
    end_pane(removed.pane, removed.lanes != nullptr);
    if (removed.lanes)
        close(removed.lanes->shut());
}

void ConnectionRegistry::interrupt_all()
{
    // The root goes first, so attempts begun from now on start under an interrupted parent, and
    // then the registered panes follow.
    m_stop->interrupt();
    // Sessions registered from elsewhere were not opened under m_stop.
    for (auto const& [id, pane] : pane_sessions()) {
        if (pane)
            pane->interrupt();
    }
}

std::vector<std::pair<std::string, std::shared_ptr<RemoteSession>>> ConnectionRegistry::pane_sessions() const
{
    std::vector<std::pair<std::string, std::shared_ptr<RemoteSession>>> panes;
    std::lock_guard lock(m_mutex);
    // A connection registered with a null session is listed too, so callers must check the
    // pointer.
    for (auto const& [id, connection] : m_connections)
        panes.emplace_back(id, connection.pane);
    return panes;
}

std::shared_ptr<Interruption> ConnectionRegistry::begin_attempt(std::string const& id)
{
    auto stop = m_stop->child();
    std::lock_guard lock(m_mutex);
    // An early cancel is used up by the attempt it was meant for; a later attempt with the same id
    // starts afresh.
    if (auto early = m_cancelled_early.find(id); early != m_cancelled_early.end()) {
        m_cancelled_early.erase(early);
        stop->interrupt();
    }
    m_attempts.insert_or_assign(id, stop);
    return stop;
}

void ConnectionRegistry::end_attempt(std::string const& id)
{
    std::lock_guard lock(m_mutex);
    m_attempts.erase(id);
}

void ConnectionRegistry::cancel_attempt(std::string const& id)
{
    // A connect waiting for a thread has not begun yet; one that has ended is not remembered
    // for long, so a late cancel leaves nothing behind.
    constexpr auto k_remember = std::chrono::minutes(1);
    std::shared_ptr<Interruption> stop;
    {
        std::lock_guard lock(m_mutex);
        auto now = std::chrono::steady_clock::now();
        // Old entries are cleared on each cancel, so ids whose attempt never came don't pile up.
        std::erase_if(m_cancelled_early, [&](auto const& entry) { return now - entry.second > k_remember; });
        if (auto it = m_attempts.find(id); it != m_attempts.end())
            stop = it->second;
        else
            m_cancelled_early.insert_or_assign(id, now);
    }
    if (stop)
        stop->interrupt();
}

void ConnectionRegistry::close_idle_lanes(LanePool::TimePoint now, std::chrono::steady_clock::duration idle_limit)
{
    // Holding the pools by reference lets take_idle run without the registry's mutex, even if a
    // connection is removed meanwhile.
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
    // An empty function is stored as null, which close() takes as no closer.
    auto shared = closer ? std::make_shared<Closer const>(std::move(closer)) : nullptr;
    std::lock_guard lock(m_mutex);
    m_closer = std::move(shared);
}

void ConnectionRegistry::close(Sessions sessions) const
{
    if (sessions.empty())
        return;
    // Copying the pointer lets the closer run without the mutex, and keeps it alive if set_closer
    // replaces it during the call.
    std::shared_ptr<Closer const> closer;
    {
        std::lock_guard lock(m_mutex);
        closer = m_closer;
    }
    if (closer)
        (*closer)(std::move(sessions));
}

}

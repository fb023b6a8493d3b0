/*
 * Lends out sessions up to a limit, reusing idle ones before opening more. reserve() claims a
 * place under the lock and hands out a Ticket; take() turns that into a Lease, running the opener
 * if the ticket holds no session; the lease's end parks the session as idle or lets it go. A place
 * is counted as busy, opening or idle, and whichever Ticket or Lease holds the pool pointer owes
 * the one decrement for it. The opener runs without the lock, so a slow connect does not block
 * other callers.
 */
#include "protocols/lane_pool.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <exception>

namespace tamsel {

LanePool::Ticket::Ticket(std::shared_ptr<LanePool> pool, std::shared_ptr<RemoteSession> session)
    : m_pool(std::move(pool))
    , m_session(std::move(session))
{
}

// Moving empties the other ticket's pool pointer, so its destructor gives nothing back and the
// place is counted once.
LanePool::Ticket::Ticket(Ticket&& other) noexcept
    : m_pool(std::move(other.m_pool))
    , m_session(std::move(other.m_session))
{
}

LanePool::Ticket::~Ticket()
{
    // A ticket never taken gives its place back; an idle session it held closes.
    if (m_pool)
        m_pool->ticket_dropped(m_session != nullptr);
}

LanePool::Lease::Lease(std::shared_ptr<LanePool> pool, std::shared_ptr<RemoteSession> session)
    : m_pool(std::move(pool))
    , m_session(std::move(session))
{
}

LanePool::Lease::Lease(Lease&& other) noexcept
    : m_pool(std::move(other.m_pool))
    , m_session(std::move(other.m_session))
{
}

LanePool::Lease::~Lease()
{
    // Reached with a pool only if give_back() was not called; the session is then closed, not
    // reused.
    if (m_pool)
        std::exchange(m_pool, nullptr)->lease_ended(std::move(m_session), false, {});
}

void LanePool::Lease::give_back(bool reusable, TimePoint now)
{
    if (m_pool)
        std::exchange(m_pool, nullptr)->lease_ended(std::move(m_session), reusable, now);
}

LanePool::LanePool(LaneOpener opener)
    : m_opener(std::move(opener))
{
}

LanePool::~LanePool() = default;

std::optional<LanePool::Ticket> LanePool::reserve(std::uint32_t limit)
{
    std::lock_guard lock(m_mutex);
    if (m_shut)
        return std::nullopt;
    std::size_t busy = m_busy_open + m_opening;
    std::size_t allowed = std::max<std::uint32_t>(limit, 1);
    // Stored before the cap applies, since lease_ended() compares against the caller's limit.
    m_limit = allowed;
    if (m_cap)
        allowed = std::min(allowed, *m_cap);
    if (busy >= allowed)
        return std::nullopt;
    if (!m_idle.empty()) {
        // The most recently parked session goes first, leaving the older ones to reach the idle
        // limit in take_idle().
        auto session = std::move(m_idle.back().session);
        m_idle.pop_back();
        ++m_busy_open;
        return Ticket(shared_from_this(), std::move(session));
    }
    if (busy + m_idle.size() >= allowed)
        return std::nullopt;
    ++m_opening;
    return Ticket(shared_from_this(), nullptr);
}

LanePool::Taken LanePool::take(Ticket ticket)
{
    // This disarms the ticket's destructor; from here on take() must settle the counts itself.
    auto pool = std::move(ticket.m_pool);
    bool shut = false;
    {
        std::lock_guard lock(m_mutex);
        shut = m_shut;
        if (shut) {
            if (ticket.m_session)
                --m_busy_open;
            else
                --m_opening;
        }
    }
    if (shut)
        return Gone {};
    if (ticket.m_session) {
        if (!session_lost(*ticket.m_session))
            return Lease(std::move(pool), std::move(ticket.m_session));
        // The server let this idle session go (it restarted, say): a new one takes its place.
        ticket.m_session.reset();
        std::lock_guard lock(m_mutex);
        // The place moves from busy to opening under one lock, so the total stays the same and no
        // other caller can claim it.
        --m_busy_open;
        ++m_opening;
    }

    SessionResult<std::shared_ptr<RemoteSession>> opened = std::unexpected(std::string());
    try {
        opened = m_opener();
    } catch (std::exception const& error) {
        opened = std::unexpected(std::string(error.what()));
    }

    std::lock_guard lock(m_mutex);
    --m_opening;
    if (opened) {
        ++m_busy_open;
        return Lease(std::move(pool), std::move(*opened));
    }
    // With two sessions leased and one idle, a failed open sets the cap to 3, and reserve() stays
    // within that even for a limit of 5.
    std::size_t open = m_busy_open + m_idle.size();
    if (open > 0) {
        // The server took the sessions it has; it will take no more than that for now.
        m_cap = open;
        spdlog::info("the server took no further session ({} open): {}", open, opened.error());
        return Refused {};
    }
    // Nothing is open, but another attempt is still running and may succeed; only a failure with
    // none left pending reports its error.
    if (m_opening > 0)
        return Refused {};
    return Failed { std::move(opened.error()) };
}

void LanePool::ticket_dropped(bool had_session)
{
    std::lock_guard lock(m_mutex);
    if (had_session)
        --m_busy_open;
    else
        --m_opening;
    // The cap was measured against sessions that are now all gone, so the next reserve() goes by
    // its limit alone.
    if (m_busy_open + m_opening + m_idle.size() == 0)
        m_cap.reset();
}

void LanePool::lease_ended(std::shared_ptr<RemoteSession> session, bool reusable, TimePoint now)
{
    {
        std::lock_guard lock(m_mutex);
        // Decremented first so that this session is not counted against itself: with a limit of 3
        // and two others open, 2 < 3 keeps it.
        --m_busy_open;
        // Beyond a lowered limit a session is not kept for later.
        if (reusable && !m_shut && m_busy_open + m_idle.size() < m_limit) {
            m_idle.push_back({ std::move(session), now });
            return;
        }
        if (m_busy_open + m_opening + m_idle.size() == 0)
            m_cap.reset();
    }
    // Closed here, outside the lock: this thread's run is over anyway.
    session.reset();
}

Sessions LanePool::take_idle(TimePoint now, std::chrono::steady_clock::duration idle_limit)
{
    Sessions closing;
    std::lock_guard lock(m_mutex);
    std::erase_if(m_idle, [&](Idle& idle) {
        if (now - idle.since < idle_limit)
            return false;
        // Moved out to the caller, so the sessions are destroyed after the lock is released.
        closing.push_back(std::move(idle.session));
        return true;
    });
    if (!closing.empty() && m_busy_open + m_opening + m_idle.size() == 0)
        m_cap.reset();
    return closing;
}

Sessions LanePool::shut()
{
    Sessions closing;
    std::lock_guard lock(m_mutex);
    // From now on reserve() gives no tickets, and a lease that ends closes its session instead of
    // parking it.
    m_shut = true;
    for (auto& idle : m_idle)
        closing.push_back(std::move(idle.session));
    m_idle.clear();
    return closing;
}

std::size_t LanePool::open_count() const
{
    std::lock_guard lock(m_mutex);
    return m_busy_open + m_idle.size();
}

std::size_t LanePool::busy_count() const
{
    std::lock_guard lock(m_mutex);
    return m_busy_open;
}

}

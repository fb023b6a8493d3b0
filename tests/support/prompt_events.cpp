/*
 * Keeps events in the order they were recorded, under one mutex, and lets a thread wait for the
 * next one of a given name. record() appends and wakes the waiters, next() searches from a shared
 * position onwards, and count() looks at the whole history.
 */
#include "support/prompt_events.hpp"

#include <algorithm>

namespace tamsel::test {

void EventLog::record(std::string_view event, Json payload)
{
    std::lock_guard lock(m_mutex);
    m_events.emplace_back(std::string(event), std::move(payload));
    m_changed.notify_all();
}

std::optional<Json> EventLog::next(std::string_view event, std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_mutex);
    std::optional<Json> found;
    // The condition is tested before the first wait, so an event recorded earlier is found at
    // once.
    m_changed.wait_for(lock, timeout, [&] {
        for (std::size_t i = m_taken; i < m_events.size(); ++i) {
            if (m_events[i].first == event) {
                found = m_events[i].second;
                // Events of other names passed on the way are given up too: after "a", "b" were
                // recorded, next("b") leaves no "a" for a later call.
                m_taken = i + 1;
                return true;
            }
        }
        return false;
    });
    return found;
}

std::size_t EventLog::count(std::string_view event)
{
    std::lock_guard lock(m_mutex);
    return static_cast<std::size_t>(std::ranges::count_if(m_events, [&](auto const& e) { return e.first == event; }));
}

}

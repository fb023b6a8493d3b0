/*
 * Interrupting sets the flag, shuts down the watched sockets and runs the wakes under one lock,
 * then passes the interrupt to the children with that lock released. Registering takes the same
 * lock and tests the flag first, so a socket, wake or child is either listed in time or finds the
 * flag set. Forgetting takes the lock too, and so waits out a running interrupt.
 */
#include "protocols/interruption.hpp"

#include <algorithm>
#include <sys/socket.h>

namespace tamsel {

std::shared_ptr<Interruption> Interruption::make()
{
    return std::shared_ptr<Interruption>(new Interruption());
}

std::shared_ptr<Interruption> Interruption::child()
{
    auto made = make();
    std::lock_guard lock(m_mutex);
    if (m_interrupted) {
        made->m_interrupted = true;
        return made;
    }
    // Dead children are pruned here, so repeated attempts don't pile up entries.
    std::erase_if(m_children, [](auto const& weak) { return weak.expired(); });
    m_children.push_back(made);
    return made;
}

void Interruption::interrupt()
{
    std::vector<std::weak_ptr<Interruption>> children;
    {
        std::lock_guard lock(m_mutex);
        // Only the first call gets past the exchange.
        if (m_interrupted.exchange(true))
            return;
        // Under the lock: a socket forgotten (and then closed) is never shut down here.
        for (int fd : m_sockets)
            ::shutdown(fd, SHUT_RDWR);
        for (auto const& [token, wake] : m_wakes)
            wake();
        m_wakes.clear();
        children = std::move(m_children);
    }
    for (auto const& weak : children) {
        if (auto child = weak.lock())
            child->interrupt();
    }
}

bool Interruption::watch(int fd)
{
    std::lock_guard lock(m_mutex);
    if (m_interrupted)
        return false;
    m_sockets.push_back(fd);
    return true;
}

void Interruption::forget(int fd)
{
    std::lock_guard lock(m_mutex);
    std::erase(m_sockets, fd);
}

std::uint64_t Interruption::on_interrupt(std::function<void()> wake)
{
    std::lock_guard lock(m_mutex);
    if (m_interrupted) {
        wake();
        // Real tokens start at 1, so forget_wake(0) removes nothing.
        return 0;
    }
    auto token = m_next_wake++;
    m_wakes.emplace_back(token, std::move(wake));
    return token;
}

void Interruption::forget_wake(std::uint64_t token)
{
    std::lock_guard lock(m_mutex);
    std::erase_if(m_wakes, [token](auto const& entry) { return entry.first == token; });
}

}

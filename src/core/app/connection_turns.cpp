/*
 * Keeps each connection's jobs in order by chaining them: a job that ends posts the next one
 * waiting, or removes the connection's entry when none is left.
 */
#include "app/connection_turns.hpp"

#include <boost/asio/post.hpp>

namespace tamsel {

void ConnectionTurns::post(std::string const& connection, Job job)
{
    {
        std::lock_guard lock(m_mutex);
        // A new entry means the connection was idle, so its job skips the queue and starts at
        // once.
        auto [it, first] = m_waiting.try_emplace(connection);
        if (!first) {
            it->second.push_back(std::move(job));
            return;
        }
    }
    start(connection, std::move(job));
}

void ConnectionTurns::start(std::string connection, Job job)
{
    boost::asio::post(m_pool, [this, connection = std::move(connection), job = std::move(job)] {
        job();
        finished(connection);
    });
}

void ConnectionTurns::finished(std::string const& connection)
{
    // Moved out under the lock but started after it is released.
    Job next;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_waiting.find(connection);
        if (it == m_waiting.end())
            return;
        if (it->second.empty()) {
            m_waiting.erase(it);
            return;
        }
        next = std::move(it->second.front());
        it->second.pop_front();
    }
    start(connection, std::move(next));
}

}

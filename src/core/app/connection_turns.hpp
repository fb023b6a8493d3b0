#pragma once

#include <boost/asio/thread_pool.hpp>

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace tamsel {

// Runs network commands on their pool, one at a time per connection: the calls for a
// connection whose server is stuck wait in that connection's queue, not on a thread, so they
// can never fill the pool that the other connections use.
class ConnectionTurns {
public:
    using Job = std::function<void()>;

    explicit ConnectionTurns(boost::asio::thread_pool& pool)
        : m_pool(pool)
    {
    }

    // Runs `job` on the pool once the earlier jobs of `connection` have ended. The job must not
    // throw.
    void post(std::string const& connection, Job job);

private:
    void start(std::string connection, Job job);
    void finished(std::string const& connection);

    boost::asio::thread_pool& m_pool;
    std::mutex m_mutex;
    // A connection is listed while one of its jobs runs, with the jobs waiting behind it.
    std::map<std::string, std::deque<Job>, std::less<>> m_waiting;
};

}

#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <thread>
#include <vector>

namespace tamsel {

// The asynchronous run time (timers, the worker's tick), the pool for blocking commands (remote
// operations, slow local file work) and the pool the transfers run on, apart, so that transfers
// can never hold up a command. All stop when this object is destroyed.
class Runtime {
public:
    Runtime(unsigned async_threads, unsigned blocking_threads, unsigned transfer_threads = 1);
    ~Runtime();
    Runtime(Runtime const&) = delete;
    Runtime& operator=(Runtime const&) = delete;

    [[nodiscard]] boost::asio::io_context& io() { return m_io; }
    [[nodiscard]] boost::asio::thread_pool& blocking() { return m_blocking; }
    [[nodiscard]] boost::asio::thread_pool& transfers() { return m_transfers; }

    void stop();

private:
    boost::asio::io_context m_io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work;
    std::vector<std::thread> m_threads;
    boost::asio::thread_pool m_blocking;
    boost::asio::thread_pool m_transfers;
    bool m_stopped { false };
};

}

#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <thread>
#include <vector>

namespace tamsel {

// The asynchronous run time (timers, the worker's tick, task runs) and the pool for blocking
// work (remote operations, slow local file work). Both stop when this object is destroyed.
class Runtime {
public:
    Runtime(unsigned async_threads, unsigned blocking_threads);
    ~Runtime();
    Runtime(Runtime const&) = delete;
    Runtime& operator=(Runtime const&) = delete;

    [[nodiscard]] boost::asio::io_context& io() { return m_io; }
    [[nodiscard]] boost::asio::thread_pool& blocking() { return m_blocking; }

    void stop();

private:
    boost::asio::io_context m_io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work;
    std::vector<std::thread> m_threads;
    boost::asio::thread_pool m_blocking;
    bool m_stopped { false };
};

}

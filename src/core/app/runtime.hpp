#pragma once

#include "app/connection_turns.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <thread>
#include <vector>

namespace tamsel {

// The asynchronous run time (timers, the worker's tick), the pool for blocking local commands
// (slow local file work), the pool for network commands (taken one connection's turn at a time)
// and the pool the transfers run on, apart, so that no server can hold up a local command,
// another connection or a transfer. All stop when this object is destroyed.
class Runtime {
public:
    Runtime(unsigned async_threads, unsigned blocking_threads, unsigned transfer_threads = 1, unsigned network_threads = 4);
    ~Runtime();
    Runtime(Runtime const&) = delete;
    Runtime& operator=(Runtime const&) = delete;

    [[nodiscard]] boost::asio::io_context& io() { return m_io; }
    [[nodiscard]] boost::asio::thread_pool& blocking() { return m_blocking; }
    [[nodiscard]] boost::asio::thread_pool& transfers() { return m_transfers; }
    [[nodiscard]] boost::asio::thread_pool& network() { return m_network; }
    [[nodiscard]] ConnectionTurns& turns() { return m_turns; }

    void stop();

private:
    boost::asio::io_context m_io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work;
    std::vector<std::thread> m_threads;
    boost::asio::thread_pool m_blocking;
    boost::asio::thread_pool m_transfers;
    boost::asio::thread_pool m_network;
    ConnectionTurns m_turns { m_network };
    bool m_stopped { false };
};

}

/*
 * Starts the threads that run the io_context, sets up three separate pools, and ends them all in
 * one fixed order.
 */
#include "app/runtime.hpp"

namespace tamsel {

Runtime::Runtime(unsigned async_threads, unsigned blocking_threads, unsigned transfer_threads, unsigned network_threads)
    : m_work(boost::asio::make_work_guard(m_io))
    , m_blocking(blocking_threads)
    , m_transfers(transfer_threads)
    , m_network(network_threads)
{
    for (unsigned i = 0; i < async_threads; ++i)
        m_threads.emplace_back([this] { m_io.run(); });
}

Runtime::~Runtime()
{
    stop();
}

// Running handlers finish before the joins return, so it must not be called from one of these
// threads.
void Runtime::stop()
{
    if (m_stopped)
        return;
    m_stopped = true;
    m_work.reset();
    m_io.stop();
    for (auto& thread : m_threads)
        thread.join();
    m_blocking.stop();
    m_blocking.join();
    m_network.stop();
    m_network.join();
    m_transfers.stop();
    m_transfers.join();
}

}

#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace tamsel {

// A mutex that hands the lock over in the order it was asked for: a transfer that locks again
// for every call must not starve a listing of the same session.
class FifoLock {
public:
    void lock()
    {
        std::unique_lock guard(m_mutex);
        std::uint64_t ticket = m_next_ticket++;
        m_turn.wait(guard, [&] { return m_serving == ticket; });
    }

    void unlock()
    {
        {
            std::lock_guard guard(m_mutex);
            ++m_serving;
        }
        m_turn.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_turn;
    std::uint64_t m_next_ticket { 0 };
    std::uint64_t m_serving { 0 };
};

}

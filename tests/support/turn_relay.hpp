#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace tamsel::test {

// A relay on 127.0.0.1 in front of a server's port that holds every chunk for `one_way` in each
// direction, as a network with that latency would, and counts the client's turns: the times it
// sent again after something from the server had reached it. A client that pipelines its
// requests takes one turn per exchange it waits for, so the count is the number of round trips
// it paid; the delay keeps a burst the client sends without waiting from looking like several,
// unless the client stalls inside it for twice the delay (a loaded machine may, for a moment).
class TurnRelay {
public:
    explicit TurnRelay(std::uint16_t target, std::chrono::milliseconds one_way = std::chrono::milliseconds(25));
    ~TurnRelay();
    TurnRelay(TurnRelay const&) = delete;
    TurnRelay& operator=(TurnRelay const&) = delete;

    [[nodiscard]] std::uint16_t port() const { return m_port; }
    // The turns of every connection's client since the relay began or was last reset, once
    // nothing has moved for a while (a client may still send something of its own, unasked, after
    // its last answer: a window update, a close it does not wait for).
    [[nodiscard]] std::size_t turns();
    // Counts afresh once nothing has moved for a while; each client's next send is a turn, as it
    // follows the last answer.
    void reset();

private:
    void settle() const;
    void accept_clients();
    void relay(int client, int server);

    std::uint16_t m_target;
    std::chrono::milliseconds m_one_way;
    int m_listener { -1 };
    // Written to once at destruction: wakes every thread of the relay.
    int m_stop[2] { -1, -1 };
    std::uint16_t m_port { 0 };
    std::atomic<std::size_t> m_turns { 0 };
    // Bumped by reset(); a connection that sees it change counts its client's next send.
    std::atomic<std::uint64_t> m_epoch { 0 };
    // When a chunk last came in or went out, as steady-clock ticks.
    std::atomic<std::int64_t> m_last_moved { 0 };
    std::mutex m_threads_mutex;
    std::vector<std::thread> m_threads;
    std::thread m_acceptor;
};

}

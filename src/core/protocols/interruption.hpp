#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace tamsel {

// Ends blocking network work from another thread: every socket it watches is shut down, so
// whatever waits on one wakes at once (a connect in progress included) and fails, and sockets
// watched later are refused. Interruptions form a tree: interrupting one interrupts those made
// from it, so quitting reaches every connection and every attempt to open one.
class Interruption : public std::enable_shared_from_this<Interruption> {
public:
    [[nodiscard]] static std::shared_ptr<Interruption> make();
    // One interrupted along with this one (and born interrupted when this one is already).
    [[nodiscard]] std::shared_ptr<Interruption> child();

    void interrupt();
    [[nodiscard]] bool interrupted() const { return m_interrupted.load(); }

    // Shut down on interrupt() until forgotten; false (nothing watched) once interrupted.
    [[nodiscard]] bool watch(int fd);
    // Call before closing the socket, so that an interrupt never reaches a reused descriptor.
    void forget(int fd);

    // For waits on something other than a socket (the user's answer): `wake` runs on
    // interrupt(), under this object's lock, until forgotten; at once when already interrupted.
    // It must not call back into this object.
    [[nodiscard]] std::uint64_t on_interrupt(std::function<void()> wake);
    // Once this returns, the wake of `token` is not running and never runs.
    void forget_wake(std::uint64_t token);

private:
    Interruption() = default;

    mutable std::mutex m_mutex;
    std::atomic<bool> m_interrupted { false };
    std::vector<int> m_sockets;
    std::vector<std::weak_ptr<Interruption>> m_children;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> m_wakes;
    std::uint64_t m_next_wake { 1 };
};

}

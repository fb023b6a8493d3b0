#pragma once

#include "model/json.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tamsel::test {

// The events a host in this process sent (set as its prompt broker's emitter), for a test
// thread to wait on while a command on another thread waits for the test's answer.
class EventLog {
public:
    void record(std::string_view event, Json payload);
    // The first event of this name not handed out before; none after the time-out.
    [[nodiscard]] std::optional<Json> next(std::string_view event,
        std::chrono::milliseconds timeout = std::chrono::seconds(30));
    [[nodiscard]] std::size_t count(std::string_view event);

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::pair<std::string, Json>> m_events;
    std::size_t m_taken { 0 };
};

}

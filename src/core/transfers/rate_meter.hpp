#pragma once

#include <chrono>
#include <cstdint>
#include <deque>

namespace tamsel {

// A transfer's speed as bytes per second over the last few seconds: one report that came late
// or early, or a burst that a library handed over at once, does not swing the figure, and a
// transfer that stalls shows its speed falling to 0 over the window. Not thread-safe: the
// run's own lock covers it.
class RateMeter {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    // The span the speed is averaged over.
    static constexpr std::chrono::milliseconds k_window { 3000 };
    // Samples closer together than this are merged, which bounds the memory to about
    // k_window / k_resolution samples however often the transfer reports.
    static constexpr std::chrono::milliseconds k_resolution { 100 };

    // The transfer had moved `bytes` (more than 0 when it resumes) at `start`.
    explicit RateMeter(TimePoint start, std::uint64_t bytes = 0);

    // By `now` the transfer has moved `bytes` in all. Times never go back; a smaller count (a
    // restarted source) starts the measure afresh.
    void add(TimePoint now, std::uint64_t bytes);

    // Bytes per second over the window ending at `now` (truncated, saturating); 0 until time
    // has passed since the first sample.
    [[nodiscard]] std::uint64_t rate(TimePoint now) const;

private:
    struct Sample {
        TimePoint at;
        std::uint64_t bytes;
    };

    std::deque<Sample> m_samples;
};

}

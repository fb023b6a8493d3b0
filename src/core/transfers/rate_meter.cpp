#include "transfers/rate_meter.hpp"

#include <limits>

namespace tamsel {

RateMeter::RateMeter(TimePoint start, std::uint64_t bytes)
    : m_samples { { start, bytes } }
{
}

void RateMeter::add(TimePoint now, std::uint64_t bytes)
{
    if (now < m_samples.back().at)
        now = m_samples.back().at;
    if (bytes < m_samples.back().bytes) {
        m_samples.assign({ { now, bytes } });
        return;
    }
    // The newest sample moves forward until it is far enough from the one before it.
    if (m_samples.size() >= 2 && now - m_samples[m_samples.size() - 2].at < k_resolution)
        m_samples.back() = { now, bytes };
    else
        m_samples.push_back({ now, bytes });
    // One sample at or before the window's start stays, to measure from.
    while (m_samples.size() >= 2 && m_samples[1].at <= now - k_window)
        m_samples.pop_front();
}

std::uint64_t RateMeter::rate(TimePoint now) const
{
    auto const& first = m_samples.front();
    auto const& last = m_samples.back();
    if (now < last.at)
        now = last.at;
    TimePoint start = now - k_window;
    double bytes_at_start = static_cast<double>(first.bytes);
    if (start <= first.at) {
        // Younger than the window: measured since the first sample.
        start = first.at;
    } else {
        // The count at the window's start, read off the straight line between the samples
        // around it; after the last sample nothing moved.
        bytes_at_start = static_cast<double>(last.bytes);
        for (std::size_t i = 0; i + 1 < m_samples.size(); ++i) {
            auto const& before = m_samples[i];
            auto const& after = m_samples[i + 1];
            if (after.at <= start)
                continue;
            if (before.at >= start) {
                bytes_at_start = static_cast<double>(before.bytes);
                break;
            }
            double part = std::chrono::duration<double>(start - before.at) / std::chrono::duration<double>(after.at - before.at);
            bytes_at_start = static_cast<double>(before.bytes) + part * static_cast<double>(after.bytes - before.bytes);
            break;
        }
    }
    double seconds = std::chrono::duration<double>(now - start).count();
    if (seconds <= 0)
        return 0;
    double speed = (static_cast<double>(last.bytes) - bytes_at_start) / seconds;
    if (speed <= 0)
        return 0;
    if (speed >= static_cast<double>(std::numeric_limits<std::uint64_t>::max()))
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(speed);
}

}

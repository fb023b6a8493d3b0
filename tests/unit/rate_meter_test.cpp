#include "transfers/rate_meter.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tamsel {
namespace {

using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

struct Sample {
    Ms at;
    std::uint64_t bytes;
};

// The speed a meter shows after a sequence of reports, read at a given time (all times since the
// transfer began with 0 bytes).
TEST(RateMeter, AveragesOverTheLastThreeSeconds)
{
    constexpr std::uint64_t MB = 1'000'000;
    struct Case {
        char const* what;
        std::vector<Sample> samples;
        Ms read_at;
        std::uint64_t expected;
    };
    std::vector<Case> const cases = {
        { "nothing reported and no time passed", {}, 0ms, 0 },
        { "a single report at the first instant", { { 0ms, 65536 } }, 0ms, 0 },
        { "a single report, read later", { { 500ms, 50 * MB } }, 1000ms, 50 * MB },
        { "steady 10 MB/s, reported every 100 ms for 5 s",
            [] {
                std::vector<Sample> steady;
                for (int i = 1; i <= 50; ++i)
                    steady.push_back({ Ms(i * 100), static_cast<std::uint64_t>(i) * MB });
                return steady;
            }(),
            5000ms, 10 * MB },
        // A library that hands over a large buffer at once: reports far apart with big jumps,
        // the instant figure would swing between 0 and hundreds of MB/s.
        { "bursts of 24 MB every 300 ms",
            { { 300ms, 24 * MB }, { 600ms, 48 * MB }, { 900ms, 72 * MB }, { 1200ms, 96 * MB }, { 1500ms, 120 * MB },
                { 1800ms, 144 * MB }, { 2100ms, 168 * MB }, { 2400ms, 192 * MB }, { 2700ms, 216 * MB },
                { 3000ms, 240 * MB }, { 3300ms, 264 * MB }, { 3600ms, 288 * MB } },
            3600ms, 80 * MB },
        { "reports 5 ms apart (merged), 2 MB each", [] {
             std::vector<Sample> dense;
             for (int i = 1; i <= 1000; ++i)
                 dense.push_back({ Ms(i * 5), static_cast<std::uint64_t>(i) * 2 * MB });
             return dense;
         }(),
            5000ms, 400 * MB },
        // 10 MB/s for 4 s, then nothing: one second into the stall two thirds of the window
        // still moved, three seconds in none did.
        { "a stall, read 1 s in", { { 1000ms, 10 * MB }, { 2000ms, 20 * MB }, { 3000ms, 30 * MB }, { 4000ms, 40 * MB } },
            5000ms, 20 * MB / 3 },
        { "a stall, read 3 s in", { { 1000ms, 10 * MB }, { 2000ms, 20 * MB }, { 3000ms, 30 * MB }, { 4000ms, 40 * MB } },
            7000ms, 0 },
        { "a stall longer than the window, then moving again",
            { { 1000ms, 10 * MB }, { 9000ms, 10 * MB }, { 10000ms, 20 * MB } }, 10000ms, 10 * MB / 3 },
        { "a source restarted from 0", { { 1000ms, 50 * MB }, { 2000ms, 1 * MB }, { 3000ms, 3 * MB } }, 3000ms, 2 * MB },
    };
    for (auto const& c : cases) {
        RateMeter::TimePoint start {};
        RateMeter meter(start);
        for (auto const& sample : c.samples)
            meter.add(start + sample.at, sample.bytes);
        // Within a byte per second of the exact figure: the division is done in floating point.
        auto shown = meter.rate(start + c.read_at);
        EXPECT_LE(shown > c.expected ? shown - c.expected : c.expected - shown, 1u) << c.what << ": " << shown;
    }
}

// A resumed transfer measures from the bytes it started with, not from 0.
TEST(RateMeter, AResumedTransferCountsOnlyWhatItMoved)
{
    RateMeter::TimePoint start {};
    RateMeter meter(start, 900'000'000);
    meter.add(start + 1s, 905'000'000);
    EXPECT_EQ(meter.rate(start + 1s), 5'000'000u);
}

}
}

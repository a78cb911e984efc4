// SPDX-License-Identifier: MIT
// Host time for received frames: the host's wall clock, and one adapter's
// 32-bit microsecond clock carried onto a 64-bit timeline and mapped onto
// it, with the drift of the adapter's crystal followed slowly.
#pragma once

#include <cstdint>

namespace velmora::tool {

// The host's wall clock, microseconds since the epoch.
int64_t hostNowUs();

// A frame's time on both clocks.
struct FrameTime {
    uint64_t adapterUs;  // the adapter's clock since its start, wraps carried over
    int64_t hostUs;      // the host's wall clock, microseconds since the epoch
};

class HostTimeline {
public:
    // timestamp: the frame's 32-bit adapter time; hostNowUs: the host's wall
    // clock when the frame was taken from the library, which is never before
    // the frame arrived. The host times given out never run backwards along
    // the adapter's clock and stay within the shortest delivery delay seen
    // lately of the host's clock.
    FrameTime map(uint32_t timestamp, int64_t hostNowUs);

    // Before the first map: the mapping starts from this frame, the newest
    // of the first batch taken, whose delay is the shortest of them.
    void start(uint32_t timestamp, int64_t hostNowUs);

    // The adapter's time at a host time, by the current mapping (0 before
    // the first frame).
    uint64_t adapterTimeAt(int64_t hostUs) const;

    // Corrections are at most this fast when nothing else allows more: one
    // part in a thousand, ten times a crystal's worst drift.
    static constexpr int64_t kSlewPartsPerMillion = 1000;
    // The offset follows the smallest delay of the last one to two windows.
    static constexpr uint64_t kWindowUs = 1'000'000;

private:
    uint64_t extend(uint32_t timestamp, int64_t hostNowUs);

    bool started_ = false;
    uint64_t lastAdapterUs_ = 0;  // the latest adapter time seen
    int64_t lastHostNowUs_ = 0;
    int64_t offsetUs_ = 0;  // host time = adapter time + offset
    int64_t lastMappedUs_ = 0;
    uint64_t windowStartUs_ = 0;
    int64_t windowMinimum_[2] = {0, 0};  // the current window's and the previous one's
};

}  // namespace velmora::tool

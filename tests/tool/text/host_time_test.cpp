// SPDX-License-Identifier: MIT
// Host time on synthetic clocks: an adapter crystal running fast or slow
// against the host for hours, through the 32-bit wrap, with delivery delays,
// stalls and long silences.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>

#include "text/host_time.h"

namespace velmora::tool {
namespace {

constexpr int64_t kEpochStartUs = 1'766'500'000'000'000;  // December 2025
constexpr int64_t kHourUs = 3'600'000'000;

struct Drift {
    double partsPerMillion;
    uint64_t adapterStartUs;  // the adapter's clock when the host's reads kEpochStartUs
};

// Frames every few milliseconds for three hours, a silence of 40 minutes
// (longer than half the 32-bit wrap) in the middle, each frame taken from the
// library 50 to 900 us after it arrived, now and then after a 30 ms stall.
TEST(HostTimeline, FollowsTheAdapterClockWithinAMillisecond) {
    const Drift drifts[] = {{0, 0}, {+100, 12'345}, {-100, 4'294'000'000}, {+250, 4'200'000'000}, {-250, 77}};
    for (const Drift& drift : drifts) {
        SCOPED_TRACE(drift.partsPerMillion);
        std::mt19937_64 random(42);
        std::exponential_distribution<double> spacing(1.0 / 4000);
        std::uniform_int_distribution<int64_t> delay(50, 900);
        std::uniform_int_distribution<int> stall(0, 999);
        HostTimeline timeline;
        int64_t hostUs = kEpochStartUs;
        int64_t lastMapped = 0;
        int64_t takenUs = 0;
        uint64_t lastAdapter = 0;
        int64_t worstError = 0;
        uint64_t frames = 0;
        bool silenceDone = false;
        while (hostUs < kEpochStartUs + 3 * kHourUs) {
            hostUs += 1 + int64_t(spacing(random));
            if (!silenceDone && hostUs > kEpochStartUs + kHourUs) {
                hostUs += 40 * 60'000'000ll;
                silenceDone = true;
            }
            const double elapsed = double(hostUs - kEpochStartUs);
            const auto adapterUs =
                uint64_t(double(drift.adapterStartUs) + elapsed * (1 + drift.partsPerMillion * 1e-6));
            // The library hands frames out in order.
            takenUs = std::max(takenUs, hostUs + delay(random) + (stall(random) == 0 ? 30'000 : 0));
            const FrameTime time = timeline.map(static_cast<uint32_t>(adapterUs), takenUs);
            ASSERT_EQ(time.adapterUs, adapterUs) << "frame " << frames;
            ASSERT_GE(time.hostUs, lastMapped) << "frame " << frames << " went back";
            ASSERT_LE(time.hostUs, takenUs) << "frame " << frames << " mapped after it was taken";
            const int64_t error = time.hostUs - hostUs;
            // The first delivery is the only measure at first.
            if (frames > 0 || error > 0) worstError = std::max(worstError, error < 0 ? -error : error);
            lastMapped = time.hostUs;
            lastAdapter = time.adapterUs;
            ++frames;
        }
        EXPECT_GT(lastAdapter, uint64_t(1) << 33);  // wrapped at least twice
        EXPECT_LE(worstError, 1000) << "over " << frames << " frames";
    }
}

// Frames of a channel pair come in two batches, the second a little older:
// each keeps its own adapter time, and the times of a stretch of a wrap
// boundary come out in order.
TEST(HostTimeline, FramesSlightlyOutOfOrderAndAcrossTheWrap) {
    HostTimeline timeline;
    const uint64_t nearWrap = (uint64_t(1) << 32) - 2'000;
    const uint64_t order[] = {nearWrap, nearWrap + 1'500, nearWrap + 800, nearWrap + 3'000, nearWrap + 2'500};
    for (const uint64_t adapterUs : order) {
        const FrameTime time = timeline.map(static_cast<uint32_t>(adapterUs), kEpochStartUs + 5'000);
        EXPECT_EQ(time.adapterUs, adapterUs);
    }
    // The latest frame, taken as quickly as the first, is the best measure.
    EXPECT_EQ(timeline.adapterTimeAt(kEpochStartUs + 5'000), nearWrap + 3'000);
}

// The first frame's delay fixes the mapping: a frame taken late (a reader
// that stalled) maps later than it was, and the next quick one pulls the
// mapping back without a time going backwards.
TEST(HostTimeline, ALateFirstFrameIsCorrected) {
    HostTimeline timeline;
    const FrameTime first = timeline.map(1'000'000, kEpochStartUs + 1'000'000 + 200'000);
    EXPECT_EQ(first.hostUs, kEpochStartUs + 1'200'000);
    const FrameTime second = timeline.map(1'300'000, kEpochStartUs + 1'300'100);
    EXPECT_EQ(second.hostUs, kEpochStartUs + 1'300'100);
    const FrameTime third = timeline.map(1'310'000, kEpochStartUs + 1'310'500);
    EXPECT_EQ(third.hostUs, kEpochStartUs + 1'310'100);
}

// A first batch of frames that waited: started from its newest frame, the
// older ones keep their spacing and none is after its time.
TEST(HostTimeline, AFirstBatchKeepsItsSpacing) {
    HostTimeline timeline;
    const int64_t takenUs = kEpochStartUs + 20'000;
    timeline.start(15'000, takenUs);
    const uint32_t batch[] = {5'000, 10'000, 15'000};
    int64_t previous = 0;
    for (const uint32_t adapterUs : batch) {
        const FrameTime time = timeline.map(adapterUs, takenUs);
        EXPECT_EQ(time.hostUs, kEpochStartUs + 5'000 + adapterUs) << adapterUs;
        EXPECT_GT(time.hostUs, previous);
        previous = time.hostUs;
    }
    timeline.start(1, kEpochStartUs);  // started already: no effect
    EXPECT_EQ(timeline.map(20'000, takenUs + 5'000).hostUs, kEpochStartUs + 25'000);
}

// Frames every millisecond, taken 1 ms after they came for three seconds,
// then 30 ms after (a reader that fell behind for good, or a clock step the
// mapping cannot tell from one): the mapping follows the new delay only at
// its slew rate, parts per million of the time that passes, so no frame's
// time steps more than the spacing and a few microseconds from the one
// before, and the error against the true time grows no faster than the slew.
TEST(HostTimeline, ALastingDelaySlewsInPartsPerMillion) {
    constexpr int64_t kSpacingUs = 1'000;
    constexpr int64_t kChangeUs = 3'000'000;
    constexpr int64_t kEndUs = 8'000'000;
    HostTimeline timeline;
    int64_t previous = 0;
    int64_t worstStep = 0;
    for (int64_t elapsed = 0; elapsed <= kEndUs; elapsed += kSpacingUs) {
        const int64_t trueUs = kEpochStartUs + elapsed;
        const int64_t delayUs = elapsed < kChangeUs ? 1'000 : 30'000;
        const FrameTime time = timeline.map(static_cast<uint32_t>(77'000 + elapsed), trueUs + delayUs);
        if (elapsed > 0) worstStep = std::max(worstStep, time.hostUs - previous);
        previous = time.hostUs;
        const int64_t sinceChange = std::max<int64_t>(elapsed - kChangeUs, 0);
        const int64_t allowed = 1'000 + sinceChange * HostTimeline::kSlewPartsPerMillion / 1'000'000 + 2;
        ASSERT_LE(time.hostUs - trueUs, allowed) << "at " << elapsed << " us";
        ASSERT_GE(time.hostUs - trueUs, 0) << "at " << elapsed << " us";
    }
    EXPECT_LE(worstStep, kSpacingUs + 5);
    // It did follow: by the end the mapped time is well past the first delay.
    EXPECT_GT(previous - (kEpochStartUs + kEndUs), 1'000 + 2'000);
}

}  // namespace
}  // namespace velmora::tool

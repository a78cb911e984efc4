// SPDX-License-Identifier: MIT
// The Windows platform layer's periodic timer, with the system's real
// multimedia timer under it: ticks while running, never two callbacks at
// once, and a stop that waits for a callback under way and lets none start
// afterwards. Bounds are wide so that a loaded machine passes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/platform.h"
#include "win32_calls.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace platform = velmora::platform;

// What the callback sees; one test at a time uses it.
struct CallbackRecord {
    std::atomic<int> entered{0};
    std::atomic<int> finished{0};
    std::atomic<int> running{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> holdMs{0};  // how long each callback stays inside
};
CallbackRecord gRecord;

void recordingCallback() {
    if (gRecord.running.fetch_add(1) != 0) gRecord.overlaps.fetch_add(1);
    gRecord.entered.fetch_add(1);
    if (const int hold = gRecord.holdMs.load()) Sleep(static_cast<unsigned long>(hold));
    gRecord.finished.fetch_add(1);
    gRecord.running.fetch_sub(1);
}

template <typename Condition>
bool eventually(Condition condition) {
    const auto deadline = Clock::now() + 30s;
    while (!condition()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

class PlatformTimer : public ::testing::Test {
protected:
    void SetUp() override {
        velmora::testing::failOnAnyThreadsFault();
        gRecord.entered = 0;
        gRecord.finished = 0;
        gRecord.running = 0;
        gRecord.overlaps = 0;
        gRecord.holdMs = 0;
    }
    void TearDown() override { platform::timerStop(); }

    // After a stop, no callback may start however long one waits.
    static void expectNoMoreCallbacks() {
        const int entered = gRecord.entered.load();
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(gRecord.entered.load(), entered) << "a callback ran after timerStop returned";
    }
};

TEST_F(PlatformTimer, TicksUntilStoppedAndStartsAgain) {
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(platform::timerStart(recordingCallback));
        const int before = gRecord.entered.load();
        // A 1 ms timer ticks hundreds of times in half a second; a handful
        // is enough to show that it runs periodically, not once.
        ASSERT_TRUE(eventually([&] { return gRecord.entered.load() >= before + 20; }));
        platform::timerStop();
        expectNoMoreCallbacks();
    }
    EXPECT_EQ(gRecord.overlaps.load(), 0);
}

TEST_F(PlatformTimer, StartWhileRunningKeepsOneTimer) {
    ASSERT_TRUE(platform::timerStart(recordingCallback));
    ASSERT_TRUE(platform::timerStart(recordingCallback));
    ASSERT_TRUE(eventually([] { return gRecord.entered.load() >= 20; }));
    platform::timerStop();
    expectNoMoreCallbacks();
}

TEST_F(PlatformTimer, CallbacksLongerThanThePeriodNeverOverlap) {
    gRecord.holdMs = 3;
    ASSERT_TRUE(platform::timerStart(recordingCallback));
    ASSERT_TRUE(eventually([] { return gRecord.finished.load() >= 50; }));
    platform::timerStop();
    EXPECT_EQ(gRecord.overlaps.load(), 0) << "two callbacks ran at once";
    EXPECT_EQ(gRecord.running.load(), 0);
}

TEST_F(PlatformTimer, StopWaitsForTheCallbackUnderWay) {
    // Each callback stays 100 ms; the stop comes while one is inside.
    gRecord.holdMs = 100;
    ASSERT_TRUE(platform::timerStart(recordingCallback));
    ASSERT_TRUE(eventually([] { return gRecord.running.load() == 1; }));
    platform::timerStop();
    EXPECT_EQ(gRecord.running.load(), 0) << "timerStop returned while its callback still ran";
    EXPECT_EQ(gRecord.finished.load(), gRecord.entered.load());
    expectNoMoreCallbacks();
}

TEST_F(PlatformTimer, StopWithoutStartAndTwiceIsHarmless) {
    platform::timerStop();
    ASSERT_TRUE(platform::timerStart(recordingCallback));
    platform::timerStop();
    platform::timerStop();
    expectNoMoreCallbacks();
}

}  // namespace

// SPDX-License-Identifier: MIT
// The virtual platform's wake-up words, on which the receive wait's timing
// rules are tested: a wait runs virtual milliseconds as sleeps do and ends in
// the millisecond whose poll cycle (or tick hook) changed the word.
#include <gtest/gtest.h>

#include <atomic>

#include "platform/platform.h"
#include "virtual_platform.h"

namespace velmora::testing {
namespace {

class VirtualWakeWord : public ::testing::Test {
protected:
    void SetUp() override { platform().reset(); }
    void TearDown() override { platform().reset(); }
    static VirtualPlatform& platform() { return VirtualPlatform::instance(); }
};

TEST_F(VirtualWakeWord, AnUnchangedWordRunsTheWholeTimeOut) {
    std::atomic<uint32_t> word{0};
    uint32_t ticks = 0;
    platform().onTick([&](uint32_t) { ++ticks; });
    platform::waitOnWord(word, 0, 5);
    EXPECT_EQ(platform().nowMs(), 5u);
    EXPECT_EQ(ticks, 5u);
}

TEST_F(VirtualWakeWord, TheWaitEndsInTheMillisecondThatChangedTheWord) {
    std::atomic<uint32_t> word{0};
    platform().onTick([&](uint32_t now) {
        if (now == 3) word.store(1);
    });
    platform::waitOnWord(word, 0, 1000);
    EXPECT_EQ(platform().nowMs(), 3u);
}

TEST_F(VirtualWakeWord, ADifferentWordOrNoTimeOutTakesNoTime) {
    std::atomic<uint32_t> word{4};
    platform::waitOnWord(word, 3, 1000);
    platform::waitOnWord(word, 4, 0);
    EXPECT_EQ(platform().nowMs(), 0u);
}

TEST_F(VirtualWakeWord, WakeCallsAreCounted) {
    std::atomic<uint32_t> word{0};
    platform::wakeWordWaiters(word);
    platform::wakeWordWaiters(word);
    EXPECT_EQ(platform().wakeCalls(), 2u);
    platform().reset();
    EXPECT_EQ(platform().wakeCalls(), 0u);
}

}  // namespace
}  // namespace velmora::testing

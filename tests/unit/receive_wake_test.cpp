// SPDX-License-Identifier: MIT
// How a waiting VCI_Receive is woken, on virtual time: the poll cycle makes
// the wake call only when a reader waits and only for the channel that got
// frames; close and clear move the arrival word; a busy channel's wait looks
// by the clock once before it waits to be woken, with the same timing.
#include <cstring>
#include <vector>

#include "library_fixture.h"

namespace velmora::testing {
namespace {

constexpr uint32_t kDevice = 5;
constexpr int32_t kWait100ms = 100 * 20;

class ReceiveWakeTest : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        openAnswering(kDevice);
    }

    void queueFrames(uint32_t channel, uint32_t count, uint32_t firstId = 0x100) {
        for (uint32_t i = 0; i < count; ++i)
            platform().queueUpload(kDevice, uploadRecord(firstId + i, 8, {1, 2, 3, 4, 5, 6, 7, 8}, channel));
    }
    // Queues count frames for the channel in the virtual millisecond `at`.
    void framesAt(uint32_t at, uint32_t channel, uint32_t count) {
        platform().onTick([=, this](uint32_t now) {
            if (now == at) queueFrames(channel, count);
        });
    }
    uint32_t receive(uint32_t channel, uint32_t capacity, int32_t waitTime) {
        std::vector<CanFrame> frames(capacity);
        return VCI_Receive(4, kDevice, channel, frames.data(), capacity, waitTime);
    }
    uint32_t arrivalWord(uint32_t channel) { return channelAt(kDevice, channel).arrival.word().load(); }
};

TEST_F(ReceiveWakeTest, NoReaderWaitingMeansNoWakeCall) {
    const uint32_t before = arrivalWord(0);
    queueFrames(0, 3);
    platform().advanceMs(5);
    EXPECT_EQ(VCI_GetReceiveNum(4, kDevice, 0), 3u);
    EXPECT_NE(arrivalWord(0), before) << "stored frames move the word";
    EXPECT_EQ(platform().wakeCalls(), 0u);
}

TEST_F(ReceiveWakeTest, AWaitingReaderIsWokenInTheCycleThatStoresItsFrame) {
    const uint32_t start = platform().nowMs();
    framesAt(start + 7, 1, 2);
    EXPECT_EQ(receive(1, 10, kWait100ms), 2u);
    EXPECT_EQ(platform().nowMs(), start + 7);
    EXPECT_EQ(platform().wakeCalls(), 1u);
    EXPECT_EQ(channelAt(kDevice, 1).arrival.readersWaiting(), 0u) << "the reader counts itself out";
}

TEST_F(ReceiveWakeTest, FramesForTheOtherChannelNeitherWakeNorEndTheWait) {
    const uint32_t start = platform().nowMs();
    platform().onTick([&](uint32_t now) {
        if (now == start + 3) queueFrames(1, 1);
        if (now == start + 9) queueFrames(0, 1);
    });
    EXPECT_EQ(receive(0, 10, kWait100ms), 1u);
    EXPECT_EQ(platform().nowMs(), start + 9);
    EXPECT_EQ(platform().wakeCalls(), 1u);
    EXPECT_EQ(VCI_GetReceiveNum(4, kDevice, 1), 1u);
}

TEST_F(ReceiveWakeTest, CloseAndClearMoveTheWordOfBothChannels) {
    const uint32_t before[2] = {arrivalWord(0), arrivalWord(1)};
    VCI_ClearBuffer(4, kDevice, 0);
    const uint32_t afterClear[2] = {arrivalWord(0), arrivalWord(1)};
    VCI_CloseDevice(4, kDevice);
    for (uint32_t channel = 0; channel < 2; ++channel) {
        SCOPED_TRACE(channel);
        EXPECT_NE(afterClear[channel], before[channel]);
        EXPECT_NE(arrivalWord(channel), afterClear[channel]);
    }
}

// After a call that took a batch, the channel counts as busy: the next wait
// looks once after a 1 ms sleep before it waits to be woken. The timing is
// the same either way; only the wake calls differ.
TEST_F(ReceiveWakeTest, ABusyChannelIsLookedAtByTheClockOnceBeforeItIsWoken) {
    struct Case {
        const char* what;
        uint32_t batch;          // frames taken by the call before
        uint32_t arrivalAfter;   // ms after the waiting call starts
        uint32_t expectedWakes;  // by the poll cycle, during the waiting call
    };
    const Case cases[] = {
        {"small batch, frame in the first ms", 7, 1, 1},
        {"busy, frame in the first ms", 8, 1, 0},
        {"busy, frame later", 8, 4, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        queueFrames(0, c.batch);
        platform().advanceMs(1);
        ASSERT_EQ(receive(0, 16, 0), c.batch);
        const uint32_t wakesBefore = platform().wakeCalls();
        const uint32_t start = platform().nowMs();
        framesAt(start + c.arrivalAfter, 0, 1);
        EXPECT_EQ(receive(0, 16, kWait100ms), 1u);
        EXPECT_EQ(platform().nowMs(), start + c.arrivalAfter);
        EXPECT_EQ(platform().wakeCalls() - wakesBefore, c.expectedWakes);
        platform().onTick(nullptr);
    }
}

TEST_F(ReceiveWakeTest, ABusyChannelKeepsTheWaitBudget) {
    queueFrames(0, 8);
    platform().advanceMs(1);
    ASSERT_EQ(receive(0, 16, 0), 8u);
    const uint32_t start = platform().nowMs();
    EXPECT_EQ(receive(0, 16, kWait100ms), 0u);
    EXPECT_EQ(platform().nowMs() - start, 101u) << "100 ms of budget and the closing 1 ms sleep";
}

}  // namespace
}  // namespace velmora::testing

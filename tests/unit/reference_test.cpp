// SPDX-License-Identifier: MIT
// Reference settings (bit rate by timing word, identifier range) and the bus
// report, measured on the virtual clock.
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "library_fixture.h"
#include "wire_bytes.h"

namespace velmora::testing {
namespace {

// Preloaded into report words to tell a written report from an untouched one. Its high byte is
// 0xBE, or 190, above the 100 at which the load is capped, so no real report can equal it.
constexpr uint16_t kUntouched = 0xBEEF;

// Fills in the two timing bytes that select the bit rate and an all-ones mask; the remaining
// fields stay zero through value initialization. In the tests below, 0x00/0x1C gives capacity 4000
// and 0x03/0x1C gives 1000, in frames per second at full load.
InitConfig rateConfig(uint8_t timing0, uint8_t timing1) {
    InitConfig config{};
    config.acceptance_mask = 0xFFFFFFFF;
    config.timing0 = timing0;
    config.timing1 = timing1;
    return config;
}

class ReferenceSettings : public LibraryTest {};

TEST_F(ReferenceSettings, TimingWordStoresCodeAndCapacityAndSendsNothing) {
    struct Case {
        uint32_t word;
        uint32_t code;
        uint32_t capacity;
    };
    // The second and last rows end with capacity 1, not 0. The difference matters because 0 is
    // what a channel holds before a rate is set, and a report on such a channel stays unanswered.
    constexpr Case kCases[] = {{0x001C0011, 7, 1000}, {0x00000000, 0, 1}, {0x000080B6, 2, 5400}, {0x00000014, 20, 1}};
    openAnswering(0);
    for (const auto& c : kCases) {
        uint32_t word = c.word;
        EXPECT_EQ(VCI_SetReference(4, 0, 1, REF_TIMING_WORD, &word), 1u);
        EXPECT_EQ(channelAt(0, 1).bitrateCode, c.code) << std::hex << c.word;
        EXPECT_EQ(channelAt(0, 1).frameCapacity, c.capacity) << std::hex << c.word;
    }
    EXPECT_TRUE(platform().writesFor(0).empty());
    EXPECT_EQ(channelAt(0, 0).frameCapacity, 0u) << "the other channel is untouched";
}

TEST_F(ReferenceSettings, WhicheverOfInitAndTimingWordRanLastDecidesTheRate) {
    openAnswering(0);
    const InitConfig config = rateConfig(0x00, 0x1C);
    uint32_t word = 0x001C0011;

    ASSERT_EQ(VCI_InitCAN(4, 0, 0, &config), 1u);
    ASSERT_EQ(VCI_SetReference(4, 0, 0, REF_TIMING_WORD, &word), 1u);
    EXPECT_EQ(channelAt(0, 0).bitrateCode, 7u);
    EXPECT_EQ(channelAt(0, 0).frameCapacity, 1000u);

    // The same config is applied a second time on purpose: it must overwrite the 7/1000 left by
    // the timing word, so an init that skipped an unchanged config would fail here.
    ASSERT_EQ(VCI_InitCAN(4, 0, 0, &config), 1u);
    EXPECT_EQ(channelAt(0, 0).bitrateCode, 3u);
    EXPECT_EQ(channelAt(0, 0).frameCapacity, 4000u);
}

// VCI_InitCAN, VCI_StartCAN and VCI_SetReference of one channel on three
// threads at once, with two threads asking for the bus report meanwhile:
// every call answers as it does alone, and each setting ends as one of the
// calls left it. (Under ThreadSanitizer this is the race check of the
// settings the calls share.)
TEST_F(ReferenceSettings, SettingsCallsOfOneChannelMayRunTogether) {
    openAnswering(0);
    const InitConfig config = rateConfig(0x00, 0x1C);  // code 3, capacity 4000
    uint32_t word = 0x001C0011;                        // code 7, capacity 1000
    constexpr int kRounds = 20;
    // The workers count wrong answers here instead of asserting, and the total is checked on the
    // main thread once they have finished. Each comparison adds 0 or 1.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        for (int k = 0; k < kRounds; ++k) failures += VCI_InitCAN(4, 0, 0, &config) != 1;
    });
    threads.emplace_back([&] {
        for (int k = 0; k < kRounds; ++k) failures += VCI_SetReference(4, 0, 0, REF_TIMING_WORD, &word) != 1;
    });
    threads.emplace_back([&] {
        for (int k = 0; k < kRounds; ++k) failures += VCI_StartCAN(4, 0, 0) != 1;
    });
    for (int reporter = 0; reporter < 2; ++reporter) {
        threads.emplace_back([&] {
            for (int k = 0; k < kRounds * 10; ++k) {
                uint16_t report = 0;
                // Both 0 and 1 are accepted, since a report gives 0 when no whole second has
                // passed since the last sample or no rate is set yet. Which of them comes back
                // depends on how the threads interleave.
                failures += VCI_GetReference(4, 0, 0, REF_BUS_REPORT, &report) > 1;
            }
        });
    }
    // The threads hold references to config, word and failures, so they must be joined before
    // those locals go away and before the channel's fields are read without synchronization.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    // Code and capacity are checked separately, each against the values of the two calls. A pair
    // such as code 3 with capacity 1000 passes too, because the test asks for no common winner.
    const uint32_t code = channelAt(0, 0).bitrateCode;
    const uint32_t capacity = channelAt(0, 0).frameCapacity;
    EXPECT_TRUE(code == 3u || code == 7u) << code;
    EXPECT_TRUE(capacity == 4000u || capacity == 1000u) << capacity;
}

TEST_F(ReferenceSettings, RangeFilterIsStoredUnchangedAndDoesNotSwitchItselfOn) {
    openAnswering(0);
    // The start lies above the end, so a call that sorted or rejected the range would show in the
    // stored ids. The first field holds a marker value that must not reach the start, the end or
    // the filter flag.
    RangeFilter range{0xDEADBEEF, 0x300, 0x100};
    EXPECT_EQ(VCI_SetReference(4, 0, 1, REF_RANGE_FILTER, &range), 1u);
    EXPECT_EQ(channelAt(0, 1).startId, 0x300u);
    EXPECT_EQ(channelAt(0, 1).endId, 0x100u);
    EXPECT_EQ(channelAt(0, 1).rangeFilterFlag, 0u);
    EXPECT_EQ(channelAt(0, 0).startId, 0u);
}

TEST_F(ReferenceSettings, UnknownReferenceTypeAnswersOneAndChangesNothing) {
    openAnswering(0);
    const InitConfig config = rateConfig(0x03, 0x1C);
    ASSERT_EQ(VCI_InitCAN(4, 0, 1, &config), 1u);
    RangeFilter range{0, 0x10, 0x20};
    ASSERT_EQ(VCI_SetReference(4, 0, 1, REF_RANGE_FILTER, &range), 1u);
    // The setup calls may have written to the adapter; clearing the record here ties the later
    // check for no writes to the unknown type alone.
    platform().clearCalls();

    // These ids differ from the stored 0x10 and 0x20, so data wrongly taken as a range filter
    // would be visible.
    RangeFilter data{0, 0x700, 0x7FF};
    EXPECT_EQ(VCI_SetReference(4, 0, 1, 5, &data), 1u);

    const ChannelSlot& slot = channelAt(0, 1);
    EXPECT_EQ(slot.bitrateCode, 7u);
    EXPECT_EQ(slot.frameCapacity, 1000u);
    EXPECT_EQ(slot.startId, 0x10u);
    EXPECT_EQ(slot.endId, 0x20u);
    EXPECT_EQ(slot.rangeFilterFlag, 0u);
    EXPECT_TRUE(platform().writesFor(0).empty());
    EXPECT_EQ(statusWord(0, 0), 0u);
}

TEST_F(ReferenceSettings, RangeFilterStaysOnUntilTheAdapterIsOpenedAgain) {
    openAnswering(0);
    // The flag is switched on first, so that each settings call, the reset and the close that
    // follow get a chance to clear it. Switching it on needs no data, hence the null pointer.
    ASSERT_EQ(VCI_SetReference(4, 0, 1, REF_RANGE_FILTER_ON, nullptr), 1u);
    RangeFilter range{0, 0x100, 0x1FF};
    uint32_t word = 0x001C0011;
    const InitConfig config = rateConfig(0x00, 0x14);
    ASSERT_EQ(VCI_SetReference(4, 0, 1, REF_RANGE_FILTER, &range), 1u);
    ASSERT_EQ(VCI_SetReference(4, 0, 1, REF_TIMING_WORD, &word), 1u);
    ASSERT_EQ(VCI_SetReference(4, 0, 1, 5, &range), 1u);
    ASSERT_EQ(VCI_InitCAN(4, 0, 1, &config), 1u);
    ASSERT_EQ(VCI_ResetCAN(4, 0, 1), 1u);
    ASSERT_EQ(VCI_CloseDevice(4, 0), 1u);
    EXPECT_EQ(channelAt(0, 1).rangeFilterFlag, 1u) << "closing leaves it on";
    EXPECT_EQ(channelAt(0, 0).rangeFilterFlag, 0u);

    openAnswering(0);
    EXPECT_EQ(channelAt(0, 1).rangeFilterFlag, 0u);
    EXPECT_EQ(channelAt(0, 1).startId, 0u);
    EXPECT_EQ(channelAt(0, 1).endId, 0u);
    // 8000 comes from the 0x00/0x14 init, which ran after the timing word had set 1000. Reopening
    // clears the filter but keeps the rate.
    EXPECT_EQ(channelAt(0, 1).frameCapacity, 8000u) << "the rate survives the reopen";
}

// The bus report of adapter 0 with both channels present.
class BusReport : public LibraryTest {
protected:
    void openWithRate(uint32_t channel, uint8_t timing0, uint8_t timing1) {
        openAnswering(0);
        const InitConfig config = rateConfig(timing0, timing1);
        // A failed ASSERT in a void helper returns from the helper only; the calling test carries
        // on with its next statement.
        ASSERT_EQ(VCI_InitCAN(4, 0, channel, &config), 1u);
    }
    // Closes the sample that began at process load, so the next one starts now.
    void beginSample(uint32_t channel) {
        // A report ends a sample only after a whole second, and only if the channel has a rate, so
        // openWithRate must come first. Ending the sample also drops the frames counted during the
        // open.
        platform().advanceMs(1000);
        uint16_t discarded = 0;
        ASSERT_EQ(VCI_GetReference(4, 0, channel, REF_BUS_REPORT, &discarded), 1u);
        ASSERT_EQ(channelAt(0, channel).frameCounter.load(), 0u);
    }
    // Queues data frames that the poll cycle counts in the following milliseconds.
    void queueReceived(uint32_t channel, uint32_t frames) {
        const auto record = uploadRecord(0x100, 8, {1, 2, 3, 4, 5, 6, 7, 8}, channel);
        // The records are joined into one upload. Nothing is counted until the clock advances, so
        // callers must call advanceMs before they read the counter or ask for a report.
        std::vector<uint8_t> bytes;
        for (uint32_t i = 0; i < frames; ++i) bytes.insert(bytes.end(), record.begin(), record.end());
        platform().queueUpload(0, bytes);
    }
    // The report is two bytes: the two after them must stay as they were.
    uint32_t report(uint32_t channel, uint16_t& word, uint32_t referenceType = REF_BUS_REPORT) {
        // The buffer starts with the caller's word, low byte first, so a call that writes nothing
        // hands the same word back. 0xBEEF becomes EF BE, followed by the two guard bytes.
        uint8_t buffer[4] = {static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8), 0xEE, 0xEE};
        const uint32_t result = VCI_GetReference(4, 0, channel, referenceType, buffer);
        EXPECT_EQ(buffer[2], 0xEE);
        EXPECT_EQ(buffer[3], 0xEE);
        word = static_cast<uint16_t>(buffer[0] | buffer[1] << 8);
        return result;
    }
};

TEST_F(BusReport, LoadIsFramesPerWholeSecondOverCapacityCappedAt100) {
    struct Case {
        const char* name;
        uint8_t timing0;
        uint8_t timing1;
        uint32_t frames;
        uint32_t elapsedMs;
        uint16_t expected;
    };
    // The high byte is the load in percent: 4000 frames over 2 s are 2000 a second, half of 4000,
    // so 50 or 0x32. 9000 in 1 s exceeds 8000 and is capped at 100, 0x64. 500 frames in 1999 ms
    // against capacity 1000 give 50 because the time is cut to 1 s; rounding up to 2 s would give
    // 25.
    constexpr Case kCases[] = {
        {"half of 500 kbit/s", 0x00, 0x1C, 4000, 2000, 0x3200},
        {"over 1 Mbit/s capped", 0x00, 0x14, 9000, 1000, 0x6400},
        {"1.9 s count as one second", 0x01, 0x1C, 2500, 1900, 0x6400},
        {"1999 ms count as one second", 0x03, 0x1C, 500, 1999, 0x3200},
        {"percent rounded down", 0xBF, 0xFF, 3, 1000, 0x0700},
        {"idle bus", 0x00, 0x1C, 0, 3000, 0x0000},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        resetLibrary();
        openWithRate(0, c.timing0, c.timing1);
        beginSample(0);
        queueReceived(0, c.frames);
        platform().advanceMs(c.elapsedMs);
        uint16_t word = kUntouched;
        EXPECT_EQ(report(0, word), 1u);
        EXPECT_EQ(word, c.expected);
        EXPECT_EQ(channelAt(0, 0).frameCounter.load(), 0u);
        EXPECT_EQ(channelAt(0, 0).loadSampleTick, platform().nowMs());
    }
}

// Two reports at the same moment, the second played inside the first one's
// tick read: one of them ends the sample with its whole count; the other
// then finds no whole second since and gives 0, writing nothing, instead of
// ending a second sample with a count of 0.
TEST_F(BusReport, TwoReportsAtOnceEndTheSampleOnce) {
    openWithRate(0, 0x00, 0x1C);
    beginSample(0);
    queueReceived(0, 4000);
    platform().advanceMs(2000);
    uint16_t inner = kUntouched;
    // 99 is neither of the two answers a report gives here, so a hook that never stored a result
    // cannot pass for one.
    uint32_t innerResult = 99;
    bool played = false;
    platform().onTickRead([&] {
        // The inner report reads the tick as well and so enters this hook again. The flag has to
        // be set before the nested call, or the hook would recurse without end.
        if (played) return;
        played = true;
        innerResult = report(0, inner);
    });
    uint16_t outer = kUntouched;
    const uint32_t outerResult = report(0, outer);
    // The hook refers to locals of this test, so it is removed before they go out of scope.
    platform().onTickRead(nullptr);
    ASSERT_TRUE(played);
    EXPECT_EQ(innerResult, 1u);
    EXPECT_EQ(inner, 0x3200);
    EXPECT_EQ(outerResult, 0u);
    EXPECT_EQ(outer, kUntouched);
    EXPECT_EQ(channelAt(0, 0).loadSampleTick, platform().nowMs());
}

TEST_F(BusReport, LowByteShowsBusStateAndThreeStatusBitsOfTheNamedChannel) {
    struct Case {
        const char* name;
        uint32_t channel;
        std::vector<uint8_t> busError;
        uint16_t expected;
    };
    // Payload bytes 0 to 3 belong to channel 0 and bytes 4 to 7 to channel 1. Taken together, the
    // rows map 0x80 and 0x40 of a channel's first byte to 0x20 and 0x40 in the report, and 0x20
    // and 0x10 of its second byte to 0x80 and 0x08. Thus 0x80, 0x30 reads as 0x20 + 0x80 + 0x08 =
    // 0xA8. The high byte 0x07 is 70 frames a second of 1000.
    const Case kCases[] = {
        {"bus state, 0x01 and 0x80", 0, {0x80, 0x30, 0, 0, 0, 0, 0, 0}, 0x07A8},
        {"status 0x02", 0, {0x40, 0x00, 0, 0, 0x80, 0x30, 0, 0}, 0x0740},
        {"bits not reported", 0, {0x03, 0x0B, 0xFF, 0xFF, 0, 0, 0, 0}, 0x0700},
        {"channel 1's own bits", 1, {0x80, 0x10, 0, 0, 0x40, 0x20, 0, 0}, 0x07C0},
        {"not channel 0's bus state", 1, {0x00, 0x20, 0, 0, 0x80, 0x00, 0, 0}, 0x0720},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        resetLibrary();
        openWithRate(c.channel, 0x03, 0x1C);
        deliver(0, {uploadRecord(RSP_BUS_ERROR, 0, c.busError, 0)});
        ASSERT_EQ(VCI_StartCAN(4, 0, 2), 0u) << "a library bit, which the report leaves out";
        // Starting the sample after the bus error record is delivered keeps anything counted
        // during that delivery out of the 7 % load.
        beginSample(c.channel);
        queueReceived(c.channel, 70);
        platform().advanceMs(1000);
        uint16_t word = kUntouched;
        EXPECT_EQ(report(c.channel, word), 1u);
        EXPECT_EQ(word, c.expected);
    }
}

TEST_F(BusReport, CountsReceivedAndTransmittedFramesOfTheChannel) {
    openWithRate(1, 0x31, 0x1C);  // capacity 80
    beginSample(1);
    queueReceived(1, 10);
    // Channel 0 gets 50 received and 30 sent frames as a decoy. Added to channel 1's 10 + 30, they
    // would make 120 of 80 and cap the load at 100 instead of 50.
    queueReceived(0, 50);
    std::vector<CanFrame> frames(30, CanFrame{});
    ASSERT_EQ(VCI_Transmit(4, 0, 1, frames.data(), 30), 30u);
    ASSERT_EQ(VCI_Transmit(4, 0, 0, frames.data(), 30), 30u);
    platform().advanceMs(1000);

    uint16_t word = kUntouched;
    EXPECT_EQ(report(1, word), 1u);
    EXPECT_EQ(word, 50u << 8) << "40 frames of 80";
}

TEST_F(BusReport, ReferenceTypeOtherThanBusReportIsRefusedAndTouchesNothing) {
    openWithRate(0, 0x00, 0x1C);
    // With a rate set and two seconds gone, a bus report would be answered here, so the refusals
    // below come from the reference type. No sample has been ended yet, which is why the sample
    // tick is still 0 at the end.
    platform().advanceMs(2000);
    const uint32_t counted = channelAt(0, 0).frameCounter.load();
    ASSERT_GT(counted, 0u) << "the open's answers were counted";
    for (uint32_t type : {REF_TIMING_WORD, REF_RANGE_FILTER, REF_RANGE_FILTER_ON, 10u, 12u}) {
        uint16_t word = kUntouched;
        EXPECT_EQ(report(0, word, type), 0u) << type;
        EXPECT_EQ(word, kUntouched) << type;
    }
    EXPECT_EQ(channelAt(0, 0).frameCounter.load(), counted);
    EXPECT_EQ(channelAt(0, 0).loadSampleTick, 0u);
}

TEST_F(BusReport, AdapterWithoutSecondChannelAnswersOneAndWritesNothing) {
    // Set before the open, so that the adapter is opened with one channel. From then on a report
    // on either channel answers 1 for each of the tried types, without looking at the rate or the
    // elapsed time.
    fake(0).presenceByte = 0x01;
    openWithRate(0, 0x00, 0x1C);
    platform().advanceMs(2000);
    const uint32_t before = channelAt(0, 0).frameCounter.load();
    queueReceived(0, 5);
    platform().advanceMs(1);
    for (uint32_t channel : {0u, 1u}) {
        for (uint32_t type : {REF_BUS_REPORT, REF_TIMING_WORD, 5u}) {
            uint16_t word = kUntouched;
            EXPECT_EQ(report(channel, word, type), 1u) << channel << "/" << type;
            EXPECT_EQ(word, kUntouched) << channel << "/" << type;
        }
    }
    CanFrame frame{};
    ASSERT_EQ(VCI_Transmit(4, 0, 0, &frame, 1), 1u);
    // Five received frames plus the one just transmitted.
    EXPECT_EQ(channelAt(0, 0).frameCounter.load(), before + 6) << "the counter keeps counting";
    EXPECT_EQ(channelAt(0, 0).loadSampleTick, 0u);
}

TEST_F(BusReport, OnlyAnAdapterSeenAliveAnswersAndItKeepsAnsweringAfterClose) {
    uint16_t word = kUntouched;
    EXPECT_EQ(report(0, word), 0u) << "never opened";
    EXPECT_EQ(word, kUntouched);
    EXPECT_EQ(statusWord(0, 0), 0u);

    openWithRate(0, 0x00, 0x1C);
    ASSERT_EQ(VCI_CloseDevice(4, 0), 1u);
    platform().advanceMs(1000);
    EXPECT_EQ(report(0, word), 1u);
    // The word still held the untouched marker, so 0 proves that a report was written. Fewer than
    // 40 frames a second, 1 % of 4000, round down to a load of 0.
    EXPECT_EQ(word, 0u);
}

// A sample shorter than one whole second has no load: the call gives 0,
// writes nothing and leaves the sample open, so the next call measures the
// whole interval.
TEST_F(BusReport, SampleShorterThanOneSecondStaysOpen) {
    openWithRate(0, 0x00, 0x1C);
    beginSample(0);
    const uint32_t sampleStart = platform().nowMs();
    queueReceived(0, 3000);
    platform().advanceMs(999);

    uint16_t word = kUntouched;
    EXPECT_EQ(report(0, word), 0u);
    EXPECT_EQ(word, kUntouched);
    EXPECT_EQ(channelAt(0, 0).frameCounter.load(), 3000u);
    EXPECT_EQ(channelAt(0, 0).loadSampleTick, sampleStart);

    // 999 + 1001 ms make exactly 2 s since the sample began. 3000 frames are then 1500 a second,
    // 37.5 % of 4000, rounded down to 37; a sample restarted by the refused call would not give
    // this.
    platform().advanceMs(1001);
    EXPECT_EQ(report(0, word), 1u);
    EXPECT_EQ(word, 37u << 8) << "3000 frames over 2 s of 4000";
}

TEST_F(BusReport, ChannelWithoutBitRateStaysOpenUntilOneIsSet) {
    openAnswering(0);
    platform().advanceMs(3000);
    const uint32_t counted = channelAt(0, 1).frameCounter.load();
    queueReceived(1, 2400);
    platform().advanceMs(20);

    uint16_t word = kUntouched;
    EXPECT_EQ(report(1, word), 0u);
    EXPECT_EQ(word, kUntouched);
    EXPECT_EQ(channelAt(0, 1).frameCounter.load(), counted + 2400);
    EXPECT_EQ(channelAt(0, 1).loadSampleTick, 0u);

    uint32_t timingWord = 0x001C0008;  // capacity 2000
    ASSERT_EQ(VCI_SetReference(4, 0, 1, REF_TIMING_WORD, &timingWord), 1u);
    // Guards the unsigned subtraction below: past 3990 it would wrap round to a huge number of
    // milliseconds.
    ASSERT_LT(platform().nowMs(), 3990u);
    platform().advanceMs(3990 - platform().nowMs());
    EXPECT_EQ(report(1, word), 1u);
    // 2400 frames over 3 s are 800 a second, 40 % of 2000. The frames counted during the open are
    // included, and up to 59 of them leave the result at 40, as 41 % needs 2460.
    EXPECT_EQ(word, 40u << 8) << "2400 frames over the 3 whole seconds since load";
}

// The sample's tick difference is unsigned: a sample that spans the 2^32
// wrap of the millisecond tick still counts its whole seconds.
TEST_F(BusReport, SampleAcrossTheTickWrapCountsItsSeconds) {
    // Leaves about 2.5 s before the wrap: the 1 s of beginSample must still fit in front of it,
    // while the 2 s sample must cross it. A start at 0xFFFFFA23 would end at 499, and the unsigned
    // difference is still 2000.
    platform().setClock(0xFFFFFFFFu - 2500);
    openWithRate(0, 0x00, 0x1C);
    beginSample(0);
    const uint32_t sampleStart = channelAt(0, 0).loadSampleTick;
    ASSERT_GT(sampleStart, 0xFFFFF000u);
    queueReceived(0, 4000);
    platform().advanceMs(2000);
    ASSERT_LT(platform().nowMs(), sampleStart) << "the clock has wrapped";
    uint16_t word = kUntouched;
    EXPECT_EQ(report(0, word), 1u);
    EXPECT_EQ(word, 0x3200) << "4000 frames over 2 s at 500 kbit/s: 50 %";
    EXPECT_EQ(channelAt(0, 0).loadSampleTick, platform().nowMs());
}

TEST_F(BusReport, ChannelIndexAboveOneIsRefusedAndTouchesNothing) {
    openWithRate(0, 0x00, 0x1C);
    const InitConfig config = rateConfig(0x00, 0x1C);
    ASSERT_EQ(VCI_InitCAN(4, 0, 1, &config), 1u);
    platform().advanceMs(2000);
    const uint32_t counted0 = channelAt(0, 0).frameCounter.load();
    // Both real channels have a rate and two elapsed seconds, so only the index can cause the
    // refusal. 0xFFFFFFFF is -1 when read as signed and would slip past a signed check for less
    // than 2.
    for (uint32_t channel : {2u, 3u, 0xFFFFFFFFu}) {
        uint16_t word = kUntouched;
        EXPECT_EQ(report(channel, word), 0u) << channel;
        EXPECT_EQ(word, kUntouched) << channel;
    }
    EXPECT_EQ(channelAt(0, 0).frameCounter.load(), counted0);
    EXPECT_EQ(channelAt(0, 0).loadSampleTick, 0u);
    EXPECT_EQ(channelAt(0, 1).loadSampleTick, 0u);
    EXPECT_EQ(statusWord(0, 0), 0u);
}

}  // namespace
}  // namespace velmora::testing

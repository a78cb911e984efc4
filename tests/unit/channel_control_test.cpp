// SPDX-License-Identifier: MIT
// Configuring, starting and resetting a channel: what is stored, the exact
// commands on the wire with their pauses, and the status bits of failures.
#include <cstdint>
#include <cstring>
#include <vector>

#include "export_gates.h"
#include "wire_bytes.h"

namespace velmora::testing {
namespace {

using Packets = std::vector<std::vector<uint8_t>>;

// The reserved field gets a nonzero pattern, so the memcmp over the whole struct in the first test
// also shows whether that field was stored.
InitConfig makeConfig(uint32_t code, uint32_t mask, uint8_t filterFlag, uint8_t timing0, uint8_t timing1,
                      uint8_t mode) {
    InitConfig config{};
    config.acceptance_code = code;
    config.acceptance_mask = mask;
    config.reserved = 0xA5A5A5A5;
    config.filter_flag = filterFlag;
    config.timing0 = timing0;
    config.timing1 = timing1;
    config.mode = mode;
    return config;
}

// Fixture for the channel tests. Its helpers work on adapter 0 alone, so a test opens that adapter
// first and passes only the channel number.
class ChannelControl : public LibraryTest {
protected:
    Packets writes() { return platform().writesFor(0); }
    // Lets the next n writes of adapter 0 succeed and every later one fail.
    void failWritesAfterNext(uint32_t n) { fake(0).failWritesAfter = fake(0).writesSeen + n; }
    // Delivers a record with no data bytes through the fake adapter, so the frame takes the
    // receive path with its filtering and is then counted by VCI_GetReceiveNum.
    void receiveStandardFrame(uint32_t channel, uint32_t identifier) {
        deliver(0, {uploadRecord(identifier, 0, {}, channel)});
    }
};

// Timing pair 0x00, 0x1C selects 500 kbit/s, which is table code 3, and 500000 / 125 gives the
// capacity of 4000 expected below.
TEST_F(ChannelControl, InitStoresTheConfigurationAndSendsInitChannelThenPauses50ms) {
    openAnswering(0);
    const InitConfig config = makeConfig(0x12345678, 0x0000FFFF, 1, 0x00, 0x1C, 2);
    const uint32_t before = platform().nowMs();

    EXPECT_EQ(VCI_InitCAN(4, 0, 1, &config), 1u);

    const auto calls = platform().callsFor(0);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].bytes, commandBytes(1, CMD_INIT_CHANNEL, 0, 0));
    // The write carries the time from before the call, so the 50 ms have to pass after the command
    // and not ahead of it.
    EXPECT_EQ(calls[0].atMs, before);
    EXPECT_EQ(platform().nowMs(), before + 50);

    const ChannelSlot& slot = channelAt(0, 1);
    EXPECT_EQ(std::memcmp(&slot.configuration, &config, sizeof config), 0);
    EXPECT_EQ(slot.acceptanceFilterFlag.load(), 1);
    EXPECT_EQ(slot.bitrateCode, 3u);
    EXPECT_EQ(slot.frameCapacity, 4000u);
    EXPECT_EQ(channelAt(0, 0).bitrateCode, 0u) << "the other channel is untouched";
    EXPECT_EQ(statusWord(0, 0), 0u);
}

TEST_F(ChannelControl, FilterWordsAreCodeAndNotCodeOutsideTheMask) {
    struct Case {
        uint32_t code;
        uint32_t mask;
        uint32_t mustBeOne;
        uint32_t mustBeZero;
    };
    // A mask bit of 1 means "don't care". In the first row the mask leaves only the upper half to
    // compare: 0x12345678 & 0xFFFF0000 is 0x12340000 for the ones, and the inverted code
    // 0xEDCBA987 & 0xFFFF0000 is 0xEDCB0000 for the zeros. With a full mask both words are 0 and
    // nothing is demanded.
    constexpr Case kCases[] = {
        {0x12345678, 0x0000FFFF, 0x12340000, 0xEDCB0000},
        {0x12345678, 0xFFFFFFFF, 0, 0},
        {0x00000000, 0x00000000, 0, 0xFFFFFFFF},
        {0xFFFFFFFF, 0x0F0F0F0F, 0xF0F0F0F0, 0},
    };
    openAnswering(0);
    for (const auto& c : kCases) {
        const InitConfig config = makeConfig(c.code, c.mask, 1, 0, 0x14, 0);
        ASSERT_EQ(VCI_InitCAN(4, 0, 0, &config), 1u);
        EXPECT_EQ(channelAt(0, 0).mustBeOneBits.load(), c.mustBeOne) << std::hex << c.code << "/" << c.mask;
        EXPECT_EQ(channelAt(0, 0).mustBeZeroBits.load(), c.mustBeZero) << std::hex << c.code << "/" << c.mask;
    }
}

// The filter demands identifier 0x123; only a flag of exactly 1 applies it.
TEST_F(ChannelControl, OnlyFilterFlagOneFiltersReceivedFrames) {
    struct Case {
        uint8_t filterFlag;
        uint32_t identifier;
        uint32_t received;
    };
    constexpr Case kCases[] = {{1, 0x123, 1}, {1, 0x456, 0}, {0, 0x456, 1}, {2, 0x456, 1}, {0xFF, 0x456, 1}};
    openAnswering(0);
    for (const auto& c : kCases) {
        // The 11 identifier bits sit at the top of the 32-bit code, so 0x123 << 21 is 0x24600000.
        // Mask 0 makes every bit count, the low 21 zero bits included.
        const InitConfig config = makeConfig(0x123u << 21, 0, c.filterFlag, 0, 0x1C, 0);
        ASSERT_EQ(VCI_InitCAN(4, 0, 0, &config), 1u);
        // Without this the frame accepted in the first row would still be counted in the second,
        // which expects 0.
        ASSERT_EQ(VCI_ClearBuffer(4, 0, 0), 1u);
        receiveStandardFrame(0, c.identifier);
        EXPECT_EQ(VCI_GetReceiveNum(4, 0, 0), c.received)
            << "flag " << +c.filterFlag << " identifier " << std::hex << c.identifier;
    }
}

// The answer is 1 although nothing is sent or stored, so the return value alone does not tell a
// caller that the channel was configured. The usual checks still apply to these types: the gate
// rows below expect 0 for type 21 on an unopened adapter and for type 20 with channel 2.
TEST_F(ChannelControl, InitForDeviceTypes20And21AnswersOneAndDoesNothing) {
    for (uint32_t deviceType : {20u, 21u}) {
        SCOPED_TRACE(deviceType);
        // Each device type starts from a fresh library, so the zeros checked below cannot depend
        // on the round before. The adapter has to be opened again after it.
        resetLibrary();
        const InitConfig config = makeConfig(0x12345678, 0, 1, 0x00, 0x1C, 2);
        openAnswering(0);
        const uint32_t before = platform().nowMs();
        EXPECT_EQ(VCI_InitCAN(deviceType, 0, 1, &config), 1u);
        EXPECT_TRUE(writes().empty());
        EXPECT_EQ(platform().nowMs(), before) << "no pause";
        const ChannelSlot& slot = channelAt(0, 1);
        EXPECT_EQ(slot.configuration.acceptance_code, 0u);
        EXPECT_EQ(slot.configuration.mode, 0u);
        EXPECT_EQ(slot.mustBeOneBits.load(), 0u);
        EXPECT_EQ(slot.mustBeZeroBits.load(), 0u);
        EXPECT_EQ(slot.acceptanceFilterFlag.load(), 0u);
        EXPECT_EQ(slot.bitrateCode, 0u);
        EXPECT_EQ(slot.frameCapacity, 0u);
    }
}

TEST_F(ChannelControl, StartAfterInitSendsModeThenBitrateThenPauses10ms) {
    openAnswering(0);
    const InitConfig config = makeConfig(0, 0xFFFFFFFF, 0, 0x00, 0x1C, 0);
    ASSERT_EQ(VCI_InitCAN(4, 0, 0, &config), 1u);
    platform().clearCalls();
    const uint32_t before = platform().nowMs();

    EXPECT_EQ(VCI_StartCAN(4, 0, 0), 1u);

    const auto calls = platform().callsFor(0);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].bytes, commandBytes(0, CMD_SET_MODE, 0, 0x21));
    EXPECT_EQ(calls[1].bytes, commandBytes(0, CMD_SET_BITRATE, 3, 0));
    // The second write still has the starting time, so there is no pause between mode and bitrate;
    // the 10 ms come after both.
    EXPECT_EQ(calls[1].atMs, before);
    EXPECT_EQ(platform().nowMs(), before + 10);
    EXPECT_EQ(channelAt(0, 0).currentSendType, 0u) << "a start leaves the send type alone";
}

// The untouched slot holds code 0, which is itself a table code, the one for 1 Mbit/s. Starting
// such a channel is therefore not refused: it answers 1 and sends that rate.
TEST_F(ChannelControl, StartOfANeverConfiguredChannelSendsModeZeroAndCodeZero) {
    openAnswering(0);
    EXPECT_EQ(VCI_StartCAN(4, 0, 1), 1u);
    EXPECT_EQ(writes(), (Packets{commandBytes(1, CMD_SET_MODE, 0, 0x21), commandBytes(1, CMD_SET_BITRATE, 0, 0)}));
}

TEST_F(ChannelControl, StartSendsTheModeWordsOfTheConfiguredMode) {
    struct Case {
        uint8_t mode;
        uint32_t param0;
        uint32_t param1;
    };
    // Only modes 1 and 2 have words of their own, and mode 2 is the only one that changes the
    // second word. Mode 3 is not a combination of the two: like every larger value tried here it
    // gives the words of mode 0.
    constexpr Case kCases[] = {{0, 0, 0x21}, {1, 2, 0x21}, {2, 4, 0x30},   {3, 0, 0x21},
                               {4, 0, 0x21}, {5, 0, 0x21}, {0xFF, 0, 0x21}};
    openAnswering(0);
    for (const auto& c : kCases) {
        const InitConfig config = makeConfig(0, 0, 0, 0x03, 0x1C, c.mode);
        ASSERT_EQ(VCI_InitCAN(4, 0, 1, &config), 1u);
        // Drops the init command from the record, so the list compared below holds just the two
        // commands of the start.
        platform().clearCalls();
        ASSERT_EQ(VCI_StartCAN(4, 0, 1), 1u);
        EXPECT_EQ(writes(),
                  (Packets{commandBytes(1, CMD_SET_MODE, c.param0, c.param1), commandBytes(1, CMD_SET_BITRATE, 7, 0)}))
            << "mode " << +c.mode;
    }
}

// An init stores its settings and makes its pause whether or not the command got out. The answer
// is 1 either way, so the status bit is what reveals the failure.
TEST_F(ChannelControl, FailedInitWriteStillStoresTheConfigurationAndAnswersOne) {
    openAnswering(0);
    // The limit is counted from the writes already seen, so it is set after the adapter has been
    // opened; with 0 the very next write fails.
    failWritesAfterNext(0);
    const InitConfig config = makeConfig(0x12345678, 0x0000FFFF, 1, 0x01, 0x1C, 1);
    const uint32_t before = platform().nowMs();

    EXPECT_EQ(VCI_InitCAN(4, 0, 1, &config), 1u);

    EXPECT_EQ(writes().size(), 1u);
    // The call was for channel 1, yet the link failure lands in channel 0's word, so a caller
    // looking only at its own channel would see 0.
    EXPECT_EQ(statusWord(0, 0), STATUS_LINK_FAILED) << "reported in channel 0's word";
    EXPECT_EQ(statusWord(0, 1), 0u);
    const ChannelSlot& slot = channelAt(0, 1);
    EXPECT_EQ(slot.configuration.mode, 1u);
    EXPECT_EQ(slot.mustBeOneBits.load(), 0x12340000u);
    EXPECT_EQ(slot.bitrateCode, 5u);
    EXPECT_EQ(slot.frameCapacity, 2000u);
    EXPECT_EQ(platform().nowMs(), before + 50);
}

TEST_F(ChannelControl, FailedStartWriteStopsTheStartThere) {
    struct Case {
        uint32_t goodWrites;
        size_t attempted;
    };
    // With no good write the mode command fails and the bitrate is not tried, one attempt in all;
    // with one good write the bitrate command is the second and fails.
    constexpr Case kCases[] = {{0, 1}, {1, 2}};
    openAnswering(0);
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.goodWrites);
        // Resetting channel 0 clears the link failure bit left by the previous round, so each
        // round has to set it anew.
        ASSERT_EQ(VCI_ResetCAN(4, 0, 0), 1u);
        platform().clearCalls();
        failWritesAfterNext(c.goodWrites);
        const uint32_t before = platform().nowMs();

        EXPECT_EQ(VCI_StartCAN(4, 0, 1), 0u);

        EXPECT_EQ(writes().size(), c.attempted);
        EXPECT_EQ(statusWord(0, 0), STATUS_LINK_FAILED);
        EXPECT_EQ(statusWord(0, 1), 0u);
        EXPECT_EQ(platform().nowMs(), before) << "no pause after a failure";
        // Lifts the limit again, because the reset that opens the next round needs its own write
        // to succeed.
        fake(0).failWritesAfter = UINT32_MAX;
    }
}

// The record is cleared only once the reset command has been written; a failed write leaves status
// and details readable.
TEST_F(ChannelControl, FailedResetWriteKeepsTheErrorRecord) {
    openAnswering(0);
    // One bus error record serves both channels: the first four bytes belong to channel 0 and the
    // last four to channel 1, although the record itself names channel 0.
    deliver(0, {uploadRecord(RSP_BUS_ERROR, 0, {0, 0, 0, 0, 0x80, 0x00, 0x11, 0x22}, 0)});
    ASSERT_EQ(statusWord(0, 1), 0x01u);
    platform().clearCalls();
    failWritesAfterNext(0);

    EXPECT_EQ(VCI_ResetCAN(4, 0, 1), 0u);

    EXPECT_EQ(writes(), (Packets{commandBytes(1, CMD_RESET_CHANNEL, 0, 0)}));
    const ErrorInfo info = errorInfo(0, 1);
    EXPECT_EQ(info.status_word, 0x01u);
    EXPECT_EQ(info.detail[1], 0x11);
    EXPECT_EQ(info.detail[2], 0x22);
    EXPECT_EQ(statusWord(0, 0), STATUS_LINK_FAILED);
}

TEST_F(ChannelControl, ResetClearsOnlyItsOwnChannelsRecordAndNothingElse) {
    openAnswering(0);
    // Code 7 and mode 2 are both nonzero, so the checks after the reset can tell kept settings
    // from cleared ones.
    const InitConfig config = makeConfig(0, 0xFFFFFFFF, 0, 0x03, 0x1C, 2);
    ASSERT_EQ(VCI_InitCAN(4, 0, 1, &config), 1u);
    deliver(0, {uploadRecord(RSP_BUS_ERROR, 0, {0x80, 0x10, 0x33, 0x44, 0xC0, 0x08, 0x11, 0x22}, 0),
                uploadRecord(RSP_ERROR_DETAIL, 0, {0x5A}, 1), uploadRecord(0x321, 2, {1, 2}, 1)});
    // Fails on purpose: the invalid channel number puts STATUS_BAD_CHANNEL into channel 0's word,
    // a library bit that the reset of channel 1 must leave alone.
    ASSERT_EQ(VCI_StartCAN(4, 0, 2), 0u);
    const uint32_t channel0Word = statusWord(0, 0);
    ASSERT_EQ(channel0Word, STATUS_BAD_CHANNEL | 0x01 | 0x80);
    ASSERT_EQ(statusWord(0, 1), 0x01u | 0x02 | 0x04);
    platform().clearCalls();
    const uint32_t before = platform().nowMs();

    EXPECT_EQ(VCI_ResetCAN(4, 0, 1), 1u);

    EXPECT_EQ(writes(), (Packets{commandBytes(1, CMD_RESET_CHANNEL, 0, 0)}));
    EXPECT_EQ(platform().nowMs(), before) << "no pause";
    const ErrorInfo cleared = errorInfo(0, 1);
    EXPECT_EQ(cleared.status_word, 0u);
    // The OR of the four bytes is 0 only if each of them is 0.
    EXPECT_EQ(cleared.detail[0] | cleared.detail[1] | cleared.detail[2] | cleared.detail[3], 0);
    EXPECT_EQ(statusWord(0, 0), channel0Word);
    EXPECT_EQ(errorInfo(0, 0).detail[1], 0x33) << "channel 0's details stay";
    EXPECT_EQ(VCI_GetReceiveNum(4, 0, 1), 1u) << "the ring stays";
    EXPECT_EQ(channelAt(0, 1).bitrateCode, 7u);
    EXPECT_EQ(channelAt(0, 1).configuration.mode, 2u);

    EXPECT_EQ(VCI_ResetCAN(4, 0, 0), 1u);
    EXPECT_EQ(statusWord(0, 0), 0u) << "a reset of channel 0 clears the library bits";
}

// Rows of the export gate table for the channel calls, beyond its own.
const GateRow kChannelGateRows[] = {
    {"InitCAN open, channel 0xFFFFFFFF", Adapter::Open, 0, 0,
     [](uint32_t d) { return VCI_InitCAN(4, d, 0xFFFFFFFF, &gConfig); }, 0, kBadChannel, 0, 0, noChannelSettingStored},
    {"InitCAN device type 21 not open", Adapter::NeverOpened, 0, 0,
     [](uint32_t d) { return VCI_InitCAN(21, d, 1, &gConfig); }, 0, kNotOpen, 0, 0},
    {"InitCAN device type 20, channel 2", Adapter::Open, 0, 0,
     [](uint32_t d) { return VCI_InitCAN(20, d, 2, &gConfig); }, 0, kBadChannel, 0, 0},
    {"StartCAN open, channel 0xFFFFFFFF", Adapter::Open, 0, 0,
     [](uint32_t d) { return VCI_StartCAN(4, d, 0xFFFFFFFF); }, 0, kBadChannel, 0, 0},
    {"ResetCAN not open, channel 1: bit in channel 0", Adapter::NeverOpened, 0, 0,
     [](uint32_t d) { return VCI_ResetCAN(4, d, 1); }, 0, kNotOpen, 0, 0},
    {"ResetCAN not open, channel 2: only not open", Adapter::NeverOpened, 0, 0,
     [](uint32_t d) { return VCI_ResetCAN(4, d, 2); }, 0, kNotOpen, 0, 0},
    {"ResetCAN open, channel 0xFFFFFFFF", Adapter::Open, 0, 0,
     [](uint32_t d) { return VCI_ResetCAN(4, d, 0xFFFFFFFF); }, 0, kBadChannel, 0, 0},
    {"SetReference not open, channel 1: bit in channel 0", Adapter::NeverOpened, 0, 0,
     [](uint32_t d) { return VCI_SetReference(4, d, 1, REF_RANGE_FILTER_ON, nullptr); }, 0, kNotOpen, 0, 0,
     noChannelSettingStored},
    {"SetReference not open, channel 2: only not open", Adapter::NeverOpened, 0, 0,
     [](uint32_t d) { return VCI_SetReference(4, d, 2, REF_RANGE_FILTER_ON, nullptr); }, 0, kNotOpen, 0, 0},
    {"SetReference open, channel 0xFFFFFFFF", Adapter::Open, 0, 0,
     [](uint32_t d) { return VCI_SetReference(4, d, 0xFFFFFFFF, REF_RANGE_FILTER_ON, nullptr); }, 0, kBadChannel, 0, 0,
     noChannelSettingStored},
    {"SetReference timing word after close", Adapter::ClosedAfterAnswer, 0, 0,
     [](uint32_t d) {
         // This word is a table key for 125 kbit/s: 36 MHz / (18 * 16). Were it stored despite the
         // closed adapter, the slot would show code 7 and capacity 1000.
         static uint32_t word = 0x001C0011;
         return VCI_SetReference(4, d, 1, REF_TIMING_WORD, &word);
     },
     0, kNotOpen, 0, 0, noChannelSettingStored},
};

// The rows also fix the order of the checks: on an unopened adapter channel 2 reports only
// kNotOpen, so the open check comes before the channel check.
TEST_F(ExportGates, ChannelCalls) { runRows(kChannelGateRows); }

TEST_F(ChannelControl, ConfigurationSurvivesCloseAndReopen) {
    openAnswering(0);
    const InitConfig config = makeConfig(0x123u << 21, 0, 1, 0x03, 0x1C, 2);
    ASSERT_EQ(VCI_InitCAN(4, 0, 1, &config), 1u);
    ASSERT_EQ(VCI_CloseDevice(4, 0), 1u);
    openAnswering(0);

    EXPECT_EQ(VCI_StartCAN(4, 0, 1), 1u);
    // Only the start's two commands are expected, so the init command sent before the close must
    // be gone from the record by now, though this test does not clear it itself.
    EXPECT_EQ(writes(), (Packets{commandBytes(1, CMD_SET_MODE, 4, 0x30), commandBytes(1, CMD_SET_BITRATE, 7, 0)}));
    EXPECT_EQ(channelAt(0, 1).frameCapacity, 1000u);
    receiveStandardFrame(1, 0x456);
    EXPECT_EQ(VCI_GetReceiveNum(4, 0, 1), 0u) << "the acceptance filter is still on";
    // The matching frame is needed as a counterpart: the 0 above would also appear if the reopened
    // channel received nothing at all.
    receiveStandardFrame(1, 0x123);
    EXPECT_EQ(VCI_GetReceiveNum(4, 0, 1), 1u);
}

}  // namespace
}  // namespace velmora::testing

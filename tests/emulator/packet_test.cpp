// SPDX-License-Identifier: MIT
// Download packets: what each command does to a channel, and what is
// counted and ignored.
#include "emulator_fixture.h"

namespace emutest {
namespace {

// Writes command and frame packets to an open link and compares the state, counters and log of the
// emulator afterwards. Commands set a channel's mode and bit rate, and a channel joins the bus
// only when it has both. Packets that are malformed or carry an unknown command are still accepted
// by the write call, but they only raise a counter and mark the log entry. SetUp leaves both
// channels unconfigured, so a test that needs traffic starts them itself.
class PacketTest : public EmulatorTest {
protected:
    void SetUp() override {
        EmulatorTest::SetUp();
        openLink();
    }
};

// param0 selects the kind of mode: 0 is normal, 2 listen-only and 4 self-reception. Bit 1 of
// param1 adds single shot, as in 0x21 against 0x23 and 0x30 against 0x32.
struct ModeCase {
    uint32_t param0, param1;
    bool listenOnly, selfReception, singleShot;
};

TEST_F(PacketTest, SetModeSelectsListenOnlySelfReceptionAndSingleShot) {
    const ModeCase cases[] = {
        {0, 0x21, false, false, false}, {0, 0x23, false, false, true}, {2, 0x21, true, false, false},
        {4, 0x30, false, true, false},  {4, 0x32, false, true, true},
    };
    for (const ModeCase& c : cases) {
        for (unsigned channel = 0; channel < 2; ++channel) {
            // There is no reset between the rows, so each command must replace the whole earlier
            // mode. Self-reception after listen-only, for example, has to clear the listen-only
            // flag.
            ASSERT_EQ(write(0, command(channel, CMD_SET_MODE, c.param0, c.param1)), 1);
            const VemuChannelState state = channelState(0, channel);
            EXPECT_EQ(state.has_mode, 1u);
            EXPECT_EQ(state.mode_param0, c.param0);
            EXPECT_EQ(state.mode_param1, c.param1);
            EXPECT_EQ(state.listen_only, c.listenOnly) << c.param0 << "/" << c.param1;
            EXPECT_EQ(state.self_reception, c.selfReception) << c.param0 << "/" << c.param1;
            EXPECT_EQ(state.single_shot, c.singleShot) << c.param0 << "/" << c.param1;
            EXPECT_EQ(state.on_bus, 0u) << "no bit rate yet";
        }
    }
    // None of the pairs above may have been taken for an unknown command.
    EXPECT_EQ(adapterState(0).unknown_commands, 0u);
}

struct BitrateCase {
    // Either a code from 0 to 14 or a raw value that holds both timing bytes between marker bytes.
    uint32_t param0;
    uint32_t bitrate;
    uint32_t bitTimeNs;
    // The low six bits of timing0 plus 1 give the quantum in steps of 125 ns. A bit has 1 quantum,
    // plus the low four bits of timing1 plus 1, plus its next three bits plus 1. For 0x12 and 0x34
    // that is 19 x 125 = 2375 ns times 1 + 5 + 4 = 10, so 23750 ns.
    uint32_t timing0, timing1;
};

TEST_F(PacketTest, SetBitrateDecodesTheFifteenCodesAndRawTiming) {
    const BitrateCase cases[] = {
        {0, 1000000, 1000, 0x00, 0x14},
        {1, 800000, 1250, 0x00, 0x16},
        {2, 666667, 1500, 0x80, 0xB6},
        {3, 500000, 2000, 0x00, 0x1C},
        {4, 400000, 2500, 0x80, 0xFA},
        {5, 250000, 4000, 0x01, 0x1C},
        {6, 200000, 5000, 0x81, 0xFA},
        {7, 125000, 8000, 0x03, 0x1C},
        {8, 100000, 10000, 0x04, 0x1C},
        {9, 80000, 12500, 0x83, 0xFF},
        {10, 50000, 20000, 0x09, 0x1C},
        {11, 40000, 25000, 0x87, 0xFF},
        {12, 20000, 50000, 0x18, 0x1C},
        {13, 10000, 100000, 0x31, 0x1C},
        {14, 5000, 200000, 0xBF, 0xFF},
        // Raw pairs: 0x40, timing0, 0xC0, timing1 from the top byte down.
        {0x4000C014, 1000000, 1000, 0x00, 0x14},  // the same as code 0
        {0x4012C034, 42105, 23750, 0x12, 0x34},   // 19 x 125 ns quanta, 10 per bit
        {0x4043C02F, 100000, 10000, 0x43, 0x2F},  // jump width ignored: 4 x 125 ns quanta, 20 per bit
    };
    for (const BitrateCase& c : cases) {
        ASSERT_EQ(write(0, command(1, CMD_SET_BITRATE, c.param0)), 1);
        const VemuChannelState state = channelState(0, 1);
        // Rates are rounded to the nearest whole number: 1500 ns gives 666667, and 23750 ns gives
        // 42105.
        EXPECT_EQ(state.bitrate, c.bitrate) << std::hex << c.param0;
        EXPECT_EQ(state.bit_time_ns, c.bitTimeNs) << std::hex << c.param0;
        EXPECT_EQ(state.timing0, c.timing0) << std::hex << c.param0;
        EXPECT_EQ(state.timing1, c.timing1) << std::hex << c.param0;
        // The parameter is kept as sent, so raw 0x4000C014 stays distinct from code 0 although
        // both give the same timing.
        EXPECT_EQ(state.bitrate_param, c.param0);
    }
    EXPECT_EQ(channelState(0, 0).bitrate, 0u) << "channel 0 untouched";
}

TEST_F(PacketTest, ChannelIsOnTheBusOnceItHasModeAndBitRateUntilResetOrShutdown) {
    struct Case {
        const char* name;
        Bytes packet;
        bool ch0OnBus, ch1OnBus, ch0Initialised;
    };
    // Reset and init act on the channel they name, while a shutdown sent to channel 0 takes both
    // off the bus.
    const Case cases[] = {
        {"reset of channel 1", command(1, CMD_RESET_CHANNEL), true, false, false},
        {"init of channel 0", command(0, CMD_INIT_CHANNEL), false, true, true},
        {"shutdown", command(0, CMD_SHUTDOWN), false, false, false},
    };
    for (const Case& c : cases) {
        // Each case takes at least one channel off the bus, so both are started again every time.
        // Channel 1 runs at code 3, 500 kbit/s, which shows that being on the bus doesn't depend
        // on equal rates.
        startChannel(0, 0);
        startChannel(0, 1, 3);
        ASSERT_EQ(channelState(0, 0).on_bus, 1u);
        ASSERT_EQ(channelState(0, 1).on_bus, 1u);
        ASSERT_EQ(write(0, c.packet), 1);
        EXPECT_EQ(channelState(0, 0).on_bus, c.ch0OnBus) << c.name;
        EXPECT_EQ(channelState(0, 1).on_bus, c.ch1OnBus) << c.name;
        EXPECT_EQ(channelState(0, 0).initialised, c.ch0Initialised) << c.name;
        // Leaving the bus by reset or shutdown also forgets mode and bit rate, so the channel
        // needs both again before it can return.
        if (!c.ch1OnBus) {
            EXPECT_EQ(channelState(0, 1).has_mode, 0u) << c.name;
            EXPECT_EQ(channelState(0, 1).bitrate, 0u) << c.name;
        }
    }
}

TEST_F(PacketTest, MalformedPacketsAndUnknownCommandsAreCountedAndIgnored) {
    // The bad packets are mostly valid ones with a single change, so each is rejected for that
    // change alone. Here the 14-byte command loses its last byte.
    Bytes shortCommand = command(0, CMD_SET_MODE, 4, 0x30);
    shortCommand.pop_back();
    Bytes badParamCount = command(0, CMD_SET_MODE, 4, 0x30);
    badParamCount[5] = 4;
    Bytes badSelector = command(0, CMD_SET_MODE, 4, 0x30);
    badSelector[0] = 0xA1;
    Bytes frameTooShort = dataPacket(0, {Frame{0x123, false, false, 1, {1}}});
    frameTooShort.pop_back();
    Bytes fiveFrames = dataPacket(0, std::vector<Frame>(5));
    Bytes reservedHeaderBit = dataPacket(0, {Frame{}});
    reservedHeaderBit[0] |= 0x40;
    Bytes zeroFrames{0x20};
    struct Case {
        const char* name;
        Bytes packet;
        // How much each counter must rise through this one packet, not its total.
        uint64_t malformed, unknown;
        uint32_t logged;
    };
    const Case cases[] = {
        {"13-byte command", shortCommand, 1, 0, VEMU_PACKET_MALFORMED},
        {"parameter count 4", badParamCount, 1, 0, VEMU_PACKET_MALFORMED},
        {"selector 0xA1", badSelector, 1, 0, VEMU_PACKET_MALFORMED},
        {"frame packet one byte short", frameTooShort, 1, 0, VEMU_PACKET_MALFORMED},
        {"five frames", fiveFrames, 1, 0, VEMU_PACKET_MALFORMED},
        {"header bit 6", reservedHeaderBit, 1, 0, VEMU_PACKET_MALFORMED},
        {"no frames", zeroFrames, 1, 0, VEMU_PACKET_MALFORMED},
        {"empty write", {}, 1, 0, VEMU_PACKET_MALFORMED},
        {"unknown code", command(0, 0x40000055), 0, 1, VEMU_PACKET_UNKNOWN_COMMAND},
        {"mode 3", command(0, CMD_SET_MODE, 3, 0x21), 0, 1, VEMU_PACKET_UNKNOWN_COMMAND},
        {"mode word 0x22", command(0, CMD_SET_MODE, 0, 0x22), 0, 1, VEMU_PACKET_UNKNOWN_COMMAND},
        {"bit rate 15", command(0, CMD_SET_BITRATE, 15), 0, 1, VEMU_PACKET_UNKNOWN_COMMAND},
        {"bit rate without markers", command(0, CMD_SET_BITRATE, 0x4012D034), 0, 1, VEMU_PACKET_UNKNOWN_COMMAND},
    };
    for (const Case& c : cases) {
        const VemuAdapterState before = adapterState(0);
        // The write returns 1 even for these packets: the transfer itself succeeds, and only the
        // content is ignored.
        EXPECT_EQ(write(0, c.packet), 1) << c.name;
        const VemuAdapterState after = adapterState(0);
        // The counters keep growing over the loop, so the difference from before the write is
        // compared.
        EXPECT_EQ(after.malformed_packets - before.malformed_packets, c.malformed) << c.name;
        EXPECT_EQ(after.unknown_commands - before.unknown_commands, c.unknown) << c.name;
        const std::vector<VemuLogEntry> log = logOf(0);
        // The last log entry belongs to the write just made, since reading the state adds none.
        EXPECT_EQ(log.back().packet, c.logged) << c.name;
    }
    // Several of the packets were close to a valid mode or bit rate command, so a value here would
    // mean that one of them took effect.
    const VemuChannelState state = channelState(0, 0);
    EXPECT_EQ(state.has_mode, 0u);
    EXPECT_EQ(state.bitrate, 0u);
    EXPECT_TRUE(drain().empty());
}

TEST_F(PacketTest, FramePacketCarriesItsFramesToTheOtherChannel) {
    startChannel(0, 0);
    startChannel(0, 1);
    Frame standard{0x123, false, false, 2, {0x11, 0x22, 0x33}};
    Frame extended{0x1ABCDEF, true, false, 8, {1, 2, 3, 4, 5, 6, 7, 8}};
    Frame remote{0x7FF, false, true, 4, {9, 9, 9, 9}};
    // Sent on channel 1 and expected on channel 0, in the order they have in the packet.
    ASSERT_EQ(write(0, dataPacket(1, {standard, extended, remote})), 1);
    vemu_advance_time_us(1000);
    const std::vector<DecodedRecord> frames = drainFrames();
    ASSERT_EQ(frames.size(), 3u);
    // The extended identifier 0x1ABCDEF gains bit 29 and becomes 0x21ABCDEF, while the other two
    // stay as they are.
    const uint32_t codeWords[] = {0x123, 0x21ABCDEF, 0x7FF};
    // The low bits hold the length and 0x10 marks a remote frame, so a remote frame of length 4
    // reads 0x14.
    const uint8_t infos[] = {0x02, 0x08, 0x14};
    // Unlisted bytes are zero, and all eight are compared. The 0x33 beyond the first frame's
    // length of 2 must therefore be gone, as must the four 9s of the remote frame, which carries
    // no data.
    const uint8_t firstData[][8] = {{0x11, 0x22}, {1, 2, 3, 4, 5, 6, 7, 8}, {}};
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].channel, 0u);
        EXPECT_EQ(frames[i].codeWord, codeWords[i]);
        EXPECT_EQ(frames[i].info, infos[i]);
        EXPECT_EQ(0, std::memcmp(frames[i].data, firstData[i], 8)) << "frame " << i << ": only its length is carried";
    }
    EXPECT_EQ(channelCounters(0, 1).frames_sent, 3u);
    EXPECT_EQ(channelCounters(0, 0).frames_received, 3u);
    // A channel without self-reception doesn't count its own frames as received.
    EXPECT_EQ(channelCounters(0, 1).frames_received, 0u);
}

}  // namespace
}  // namespace emutest

// SPDX-License-Identifier: MIT
// Sending frames: gates, the exact data packets of each batch, the mode
// change of a new send type, and what a failed write leaves behind.
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "export_gates.h"
#include "wire_bytes.h"

namespace velmora::testing {
namespace {

using Packets = std::vector<std::vector<uint8_t>>;

// Frame i of a run: identifier i, data length 8, data byte 0 = i.
std::vector<CanFrame> numberedFrames(uint32_t count, uint8_t sendType = 0) {
    // The vector value-initialises its frames, so fields not set below, such as the extended and
    // remote flags, are zero. The default send type 0 matches the type a freshly opened channel
    // stores, so such frames go out with no mode command ahead of them.
    std::vector<CanFrame> frames(count);
    for (uint32_t i = 0; i < count; ++i) {
        frames[i].identifier = i;
        frames[i].send_type = sendType;
        frames[i].data_length = 8;
        // The cast keeps the low byte, so data byte 0 repeats after 256 frames; the runs here stay
        // far below that.
        frames[i].data[0] = static_cast<uint8_t>(i);
    }
    return frames;
}

class Transmit : public LibraryTest {
protected:
    Packets writes() { return platform().writesFor(0); }
    // Reads the library's own channel state rather than an exported call, so taking the count
    // cannot add traffic to the recorded calls.
    uint32_t counter(uint32_t channel) { return channelAt(0, channel).frameCounter.load(); }
    // The fake's limit is an absolute count of writes, and opening the adapter has already used
    // some. Adding writesSeen makes n relative to now: n = 0 fails the very next write, n = 2 lets
    // two more through.
    void failWritesAfterNext(uint32_t n) { fake(0).failWritesAfter = fake(0).writesSeen + n; }
};

// Rows of the export gate table for VCI_Transmit, beyond its own.
const GateRow kTransmitGateRows[] = {
    {"Transmit open, channel 0xFFFFFFFF", Adapter::Open, 0, 0,
     [](uint32_t d) { return VCI_Transmit(4, d, 0xFFFFFFFF, gFrames, 1); }, 0, kBadChannel, 0, 0},
    {"Transmit channel 1 on a never-opened adapter: no bit", Adapter::NeverOpened, 0, 0,
     [](uint32_t d) { return VCI_Transmit(4, d, 1, gFrames, 1); }, 0, 0, 0, 0},
    {"Transmit not alive, channel 1: no bit", Adapter::OpenNotAnswering, 0, 0,
     [](uint32_t d) { return VCI_Transmit(4, d, 1, gFrames, 1); }, 0, 0, 0, 0},
    {"Transmit nothing present, channel 1: no bit", Adapter::OpenNothingPresent, 0, 0,
     [](uint32_t d) { return VCI_Transmit(4, d, 1, gFrames, 1); }, 0, 0, 0, 0},
    {"Transmit channel 1 present lets channel 0 send", Adapter::OpenChannel1Only, 0, 0,
     [](uint32_t d) { return VCI_Transmit(4, d, 0, gFrames, 1); }, 1, 0, 0, 1},
    {"Transmit channel 1 present lets channel 1 send", Adapter::OpenChannel1Only, 0, 0,
     [](uint32_t d) { return VCI_Transmit(4, d, 1, gFrames, 2); }, 2, 0, 0, 1},
    {"Transmit channel 0 present lets channel 0 send", Adapter::OpenChannel0Only, 0, 0,
     [](uint32_t d) { return VCI_Transmit(4, d, 0, gFrames, 1); }, 1, 0, 0, 1},
};

TEST_F(ExportGates, TransmitCalls) { runRows(kTransmitGateRows); }

TEST_F(Transmit, ZeroFramesSendNothingAndReadNoFrame) {
    openAnswering(0);
    // The null pointer makes the test strict: reading the first frame's send type before looking
    // at the count would crash here.
    EXPECT_EQ(VCI_Transmit(4, 0, 0, nullptr, 0), 0u);
    EXPECT_TRUE(writes().empty());
    // A return of 0 for zero frames is not a failure, so no status bit may appear, unlike the 0
    // returned after a failed write.
    EXPECT_EQ(statusWord(0, 0), 0u);
}

// The open flag is not consulted (an adapter that answered late sends, see
// the open tests), but a link released by a close is never written: the
// adapter stays alive and present, and the call fails as a failed write does.
TEST_F(Transmit, ReleasedLinkIsNotWritten) {
    openAnswering(0);
    ASSERT_EQ(VCI_CloseDevice(4, 0), 1u);
    // Confirms that the alive gate is still open, so the 0 returned below must come from the
    // released link and not from an earlier gate.
    ASSERT_EQ(adapterAt(0).aliveFlag.load(), 1u);
    // Drops the traffic of the open and the close, so that the empty list below speaks for the
    // transmit alone.
    platform().clearCalls();
    const auto frames = numberedFrames(2);
    EXPECT_EQ(VCI_Transmit(4, 0, 0, frames.data(), 2), 0u);
    EXPECT_TRUE(platform().calls().empty());
    EXPECT_EQ(fake(0).writesWhileClosed, 0u);
    EXPECT_EQ(statusWord(0, 0), STATUS_LINK_FAILED);
}

// The packet is a header byte, then the code word in little-endian order, an info byte and eight
// data bytes: 1 + 4 + 1 + 8 = 14. The identifier 0x01ABCDEF with the extended bit 29 set becomes
// 0x21ABCDEF, sent as EF CD AB 21. The data length of 2 goes into the info byte but does not
// shorten the slot, so all eight data bytes are sent.
TEST_F(Transmit, OneFrameIsOneFourteenBytePacketWithEveryField) {
    openAnswering(0);
    CanFrame frame{};
    frame.identifier = 0x1ABCDEF;
    frame.extended_flag = 1;
    frame.remote_flag = 0;
    frame.data_length = 2;
    frame.timestamp = 0xFFFFFFFF;  // not read
    frame.timestamp_flag = 0xFF;   // not read
    // Gives 0x11, 0x22 up to 0x88, eight different values, so a swapped or missing byte shows in
    // the comparison.
    for (uint8_t k = 0; k < 8; ++k) frame.data[k] = static_cast<uint8_t>(0x11 * (k + 1));
    const uint32_t before = counter(1);

    EXPECT_EQ(VCI_Transmit(4, 0, 1, &frame, 1), 1u);

    EXPECT_EQ(writes(),
              (Packets{{0x31, 0xEF, 0xCD, 0xAB, 0x21, 0x02, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}}));
    EXPECT_EQ(counter(1), before + 1);
}

// One transmit call and the header byte expected for each packet. The low four bits hold the
// number of frames in the packet, 0x10 marks channel 1, and 0x20 marks the last packet of a batch.
// So 0x33 is a last packet with three frames for channel 1.
struct BatchCase {
    const char* name;
    uint32_t channel;
    uint32_t frames;
    std::vector<uint8_t> headers;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name in failure
// messages instead of a dump of the struct's bytes.
void PrintTo(const BatchCase& c, std::ostream* os) { *os << c.name; }

// Sixteen frames show both limits: the first batch of 15 is split 4 + 4 + 4 + 3 and closed by
// 0x33, then the one frame left forms its own batch, 0x31. Thirty frames are two full batches,
// with no empty packet after them.
const BatchCase kBatchCases[] = {
    {"OneOnChannel1", 1, 1, {0x31}},
    {"FourOnChannel1", 1, 4, {0x34}},
    {"Five", 0, 5, {0x04, 0x21}},
    {"Fifteen", 0, 15, {0x04, 0x04, 0x04, 0x23}},
    {"Sixteen", 1, 16, {0x14, 0x14, 0x14, 0x33, 0x31}},
    {"Twenty", 0, 20, {0x04, 0x04, 0x04, 0x23, 0x04, 0x21}},
    {"Thirty", 0, 30, {0x04, 0x04, 0x04, 0x23, 0x04, 0x04, 0x04, 0x23}},
};

class TransmitBatches : public Transmit, public ::testing::WithParamInterface<BatchCase> {};

// Takes the packets apart again and rebuilds the list of identifiers, so a lost, repeated or
// reordered frame is found even when the headers are right.
TEST_P(TransmitBatches, FramesGoOutInOrderInBatchesOf15AndPacketsOfFour) {
    const BatchCase& c = GetParam();
    openAnswering(0);
    const auto frames = numberedFrames(c.frames);
    const uint32_t before[2] = {counter(0), counter(1)};

    EXPECT_EQ(VCI_Transmit(4, 0, c.channel, frames.data(), c.frames), c.frames);

    const Packets packets = writes();
    std::vector<uint8_t> headers;
    std::vector<uint32_t> identifiers;
    for (const auto& packet : packets) {
        ASSERT_FALSE(isCommand(packet));
        headers.push_back(packet[0]);
        const uint32_t inPacket = packet[0] & 0x0F;
        // Each frame takes 13 bytes after the single header byte, so a packet of four has 53. This
        // check has to come before the slot reads below, which would otherwise run past the end of
        // a short packet.
        ASSERT_EQ(packet.size(), 1 + 13 * inPacket);
        for (uint32_t k = 0; k < inPacket; ++k) {
            const size_t slot = 1 + 13 * k;
            identifiers.push_back(le32At(packet, slot));
            EXPECT_EQ(packet[slot + 4], 8);
            // numberedFrames put the identifier's low byte into data byte 0, so this catches a
            // payload that was paired with another frame's identifier.
            EXPECT_EQ(packet[slot + 5], static_cast<uint8_t>(identifiers.back()));
        }
    }
    EXPECT_EQ(headers, c.headers);
    std::vector<uint32_t> expectedIdentifiers(c.frames);
    for (uint32_t i = 0; i < c.frames; ++i) expectedIdentifiers[i] = i;
    EXPECT_EQ(identifiers, expectedIdentifiers);
    EXPECT_EQ(counter(c.channel), before[c.channel] + c.frames);
    // With two channels, 1 - c.channel is the other one, whose count must not move.
    EXPECT_EQ(counter(1 - c.channel), before[1 - c.channel]);
}

// GoogleTest accepts only letters, digits and underscores in these names, so the names in
// kBatchCases must stay free of spaces and must be unique.
INSTANTIATE_TEST_SUITE_P(Counts, TransmitBatches, ::testing::ValuesIn(kBatchCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Transmit, FrameCounterStopsAt0xFFFFFF) {
    openAnswering(0);
    // Two below the cap: 0xFFFFFD + 5 would be 0x1000002, so the count has to stick at 0xFFFFFF
    // instead of passing it or wrapping. Frames are still sent once the cap is reached, as the
    // second call shows.
    channelAt(0, 1).frameCounter.store(0xFFFFFD);
    const auto frames = numberedFrames(5);
    ASSERT_EQ(VCI_Transmit(4, 0, 1, frames.data(), 5), 5u);
    EXPECT_EQ(counter(1), 0xFFFFFFu);
    ASSERT_EQ(VCI_Transmit(4, 0, 1, frames.data(), 1), 1u);
    EXPECT_EQ(counter(1), 0xFFFFFFu);
}

TEST_F(Transmit, NewSendTypeSendsModeAndBitrateThenPausesOnce) {
    openAnswering(0);
    uint32_t word = 0x001C0011;  // code 7
    // Gives channel 1 a bit rate code other than zero, so that the 7 in the bit rate command below
    // can be told apart from a default.
    ASSERT_EQ(VCI_SetReference(4, 0, 1, REF_TIMING_WORD, &word), 1u);
    const auto frames = numberedFrames(1, 1);

    EXPECT_EQ(VCI_Transmit(4, 0, 1, frames.data(), 1), 1u);

    // Uses the recorded calls instead of writes(), because the pause can be seen only from the
    // time stamped on each call.
    const auto calls = platform().callsFor(0);
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].bytes, commandBytes(1, CMD_SET_MODE, 0, 0x23));
    EXPECT_EQ(calls[1].bytes, commandBytes(1, CMD_SET_BITRATE, 7, 0));
    EXPECT_FALSE(isCommand(calls[2].bytes));
    // The 10 ms lie between the bit rate command and the first data packet, so the frames wait
    // until after the mode change.
    EXPECT_EQ(calls[2].atMs, calls[1].atMs + 10);
    EXPECT_EQ(channelAt(0, 1).currentSendType, 1u);
    // The send type is kept for each channel separately: channel 1's change leaves channel 0 at 0,
    // and channel 0 would still need its own mode command.
    EXPECT_EQ(channelAt(0, 0).currentSendType, 0u);

    platform().clearCalls();
    // The type now matches the stored one, so the repeat call must send just the data packet and
    // leave the platform clock where it is.
    const uint32_t before = platform().nowMs();
    EXPECT_EQ(VCI_Transmit(4, 0, 1, frames.data(), 1), 1u);
    ASSERT_EQ(writes().size(), 1u);
    EXPECT_FALSE(isCommand(writes()[0]));
    EXPECT_EQ(platform().nowMs(), before);
}

TEST_F(Transmit, EachSendTypeSendsItsModeWords) {
    struct Case {
        uint8_t sendType;
        uint32_t param0;
        uint32_t param1;
    };
    // The order matters. A channel starts at type 0, so 0 comes last: placed first it would equal
    // the stored type and no mode command would be sent. Each row must differ from the one before
    // it for the same reason.
    constexpr Case kCases[] = {{1, 0, 0x23}, {2, 4, 0x30}, {3, 4, 0x32}, {0, 0, 0x21}};
    openAnswering(0);
    for (const auto& c : kCases) {
        platform().clearCalls();
        const auto frames = numberedFrames(1, c.sendType);
        ASSERT_EQ(VCI_Transmit(4, 0, 0, frames.data(), 1), 1u);
        const Packets packets = writes();
        // The unary plus turns the uint8_t into an int, so the message shows a number and not a
        // control character.
        ASSERT_EQ(packets.size(), 3u) << "send type " << +c.sendType;
        EXPECT_EQ(packets[0], commandBytes(0, CMD_SET_MODE, c.param0, c.param1)) << "send type " << +c.sendType;
        EXPECT_EQ(packets[1], commandBytes(0, CMD_SET_BITRATE, 0, 0));
    }
}

TEST_F(Transmit, SendTypeAboveThreeResendsTheStoredModeOnEveryCall) {
    openAnswering(0);
    const InitConfig config{0, 0xFFFFFFFF, 0, 0, 0x12, 0x34, 0};
    ASSERT_EQ(VCI_InitCAN(4, 0, 0, &config), 1u);
    // Stores type 2, whose mode words 4 and 0x30 are the ones expected again below. The temporary
    // vector lives until the end of the full expression, so its data pointer is valid during the
    // call.
    ASSERT_EQ(VCI_Transmit(4, 0, 0, numberedFrames(1, 2).data(), 1), 1u);
    // 4, the first type past the table's end, and types far beyond it.
    for (const uint8_t sendType : {4, 4, 5, 0xFF}) {
        SCOPED_TRACE(::testing::Message() << "send type " << +sendType);
        const auto frames = numberedFrames(2, sendType);
        platform().clearCalls();
        const uint32_t before = platform().nowMs();
        EXPECT_EQ(VCI_Transmit(4, 0, 0, frames.data(), 2), 2u);
        const Packets packets = writes();
        ASSERT_EQ(packets.size(), 3u);
        EXPECT_EQ(packets[0], commandBytes(0, CMD_SET_MODE, 4, 0x30));
        // The config's 0x12 and 0x34 reappear inside 0x4012C034, which shows that the resent bit
        // rate is the channel's configured one.
        EXPECT_EQ(packets[1], commandBytes(0, CMD_SET_BITRATE, 0x4012C034, 0));
        EXPECT_EQ(packets[2][0], 0x22);
        EXPECT_EQ(platform().nowMs(), before + 10);
        // The unknown type must not be stored. That is why 4 is listed twice: had the first call
        // stored it, the second would send one packet instead of three.
        EXPECT_EQ(channelAt(0, 0).currentSendType, 2u);
    }
    platform().clearCalls();
    EXPECT_EQ(VCI_Transmit(4, 0, 0, numberedFrames(1, 2).data(), 1), 1u);
    EXPECT_EQ(writes().size(), 1u) << "type 2 is still the stored one";
}

TEST_F(Transmit, OnlyTheFirstFramesSendTypeCounts) {
    openAnswering(0);
    std::vector<CanFrame> frames = numberedFrames(4);
    // The first frame's 3 differs from the stored 0 and from the other three. Taking the last
    // frame's 2 instead would give mode word 0x30, and checking each frame would send more than
    // one mode command.
    const uint8_t sendTypes[] = {3, 0, 1, 2};
    for (size_t i = 0; i < frames.size(); ++i) frames[i].send_type = sendTypes[i];

    EXPECT_EQ(VCI_Transmit(4, 0, 0, frames.data(), 4), 4u);

    const Packets packets = writes();
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_EQ(packets[0], commandBytes(0, CMD_SET_MODE, 4, 0x32));
    EXPECT_EQ(packets[2][0], 0x24);
    EXPECT_EQ(channelAt(0, 0).currentSendType, 3u);
}

// Bit 29 of the identifier and bit 4 of the length pass as the extended and
// remote bits; bits 30-31 of the code word and 5-7 of the info byte, which
// would turn a frame slot into a command or forge packet flags, never do.
TEST_F(Transmit, FrameFieldsCannotForgeFlagBits) {
    struct Case {
        uint32_t identifier;
        uint8_t extended;
        uint8_t dataLength;
        uint8_t remote;
        uint32_t codeWord;
        uint8_t infoByte;
    };
    // Any nonzero flag counts as set, so extended 7 and remote 9 give 0x3FFFFFFF and 0x18.
    // Identifier 0xE0000123 loses bits 30 and 31 but keeps bit 29, giving 0x20000123. Length 0xE5
    // loses its top three bits and becomes 0x05, and the remote flag adds 0x10, making 0x15.
    constexpr Case kCases[] = {
        {0x123, 0, 2, 0, 0x00000123, 0x02},      {0x123, 0, 2, 1, 0x00000123, 0x12},
        {0x1FFFFFFF, 7, 8, 9, 0x3FFFFFFF, 0x18}, {0xE0000123, 0, 8, 0, 0x20000123, 0x08},
        {0x40000005, 1, 0, 0, 0x20000005, 0x00}, {0x80000005, 0, 0, 0, 0x00000005, 0x00},
        {0x20000321, 0, 3, 0, 0x20000321, 0x03}, {0x7FF, 0, 0x1F, 0, 0x000007FF, 0x1F},
        {0x7FF, 0, 0xE5, 1, 0x000007FF, 0x15},   {0x7FF, 0, 0x2F, 0, 0x000007FF, 0x0F},
        {0x7FF, 0, 0xFF, 0, 0x000007FF, 0x1F},
    };
    openAnswering(0);
    for (const auto& c : kCases) {
        platform().clearCalls();
        CanFrame frame{};
        frame.identifier = c.identifier;
        frame.extended_flag = c.extended;
        frame.data_length = c.dataLength;
        frame.remote_flag = c.remote;
        ASSERT_EQ(VCI_Transmit(4, 0, 0, &frame, 1), 1u);
        const Packets packets = writes();
        ASSERT_EQ(packets.size(), 1u);
        EXPECT_EQ(le32At(packets[0], 1), c.codeWord) << std::hex << c.identifier;
        EXPECT_EQ(packets[0][5], c.infoByte) << std::hex << +c.dataLength;
    }
}

TEST_F(Transmit, FailedDataWriteMidBatchKeepsEarlierPacketsAndReportsLinkFailure) {
    openAnswering(0);
    // The batch would need packets of 4, 4, 4 and 3 frames, so letting two writes through makes
    // the failure fall in the middle of it.
    failWritesAfterNext(2);
    const auto frames = numberedFrames(20);

    // The result is 0 although eight frames had already gone out, so a caller cannot take 0 to
    // mean that nothing was sent.
    EXPECT_EQ(VCI_Transmit(4, 0, 1, frames.data(), 20), 0u);

    const Packets packets = writes();
    // The fake also records the write that failed, hence three packets with two successes.
    ASSERT_EQ(packets.size(), 3u) << "two went out, the third failed, nothing after it";
    EXPECT_EQ(packets[0][0], 0x14);
    EXPECT_EQ(packets[1][0], 0x14);
    EXPECT_EQ(le32At(packets[1], 1), 4u);
    EXPECT_EQ(statusWord(0, 0), STATUS_LINK_FAILED) << "in channel 0's word for a channel 1 send";
    EXPECT_EQ(statusWord(0, 1), 0u);
}

// The send type is stored only once its mode and bit rate went out: after a
// failed write the next call with that type sends both again, so its frames
// never go out in the adapter's old mode.
TEST_F(Transmit, FailedModeCommandIsSentAgainByTheNextCall) {
    struct Case {
        const char* failing;
        uint32_t goodWrites;
    };
    constexpr Case kCases[] = {{"mode", 0}, {"bitrate", 1}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.failing);
        // The first case ends with type 1 stored. Without a fresh start the second case would send
        // no mode command and have nothing to fail.
        resetLibrary();
        openAnswering(0);
        failWritesAfterNext(c.goodWrites);
        const auto frames = numberedFrames(3, 1);
        const uint32_t before = platform().nowMs();

        EXPECT_EQ(VCI_Transmit(4, 0, 0, frames.data(), 3), 0u);
        // The good writes plus the failed attempt: one write when the mode command fails, two when
        // the bit rate does, and no data packet in either case.
        EXPECT_EQ(writes().size(), c.goodWrites + 1);
        EXPECT_EQ(platform().nowMs(), before) << "no pause after a failure";
        EXPECT_EQ(statusWord(0, 0), STATUS_LINK_FAILED);
        EXPECT_EQ(channelAt(0, 0).currentSendType, 0u);

        // Lifts the limit for the rest of this case, so the retry meets a working link.
        fake(0).failWritesAfter = UINT32_MAX;
        platform().clearCalls();
        EXPECT_EQ(VCI_Transmit(4, 0, 0, frames.data(), 3), 3u);
        const Packets packets = writes();
        ASSERT_EQ(packets.size(), 3u) << "mode and bit rate again, then the frames";
        EXPECT_EQ(packets[0], commandBytes(0, CMD_SET_MODE, 0, 0x23));
        // In a command packet the command code stands at byte 1, little-endian, in the place where
        // a data packet holds its first code word.
        EXPECT_EQ(le32At(packets[1], 1), CMD_SET_BITRATE);
        EXPECT_FALSE(isCommand(packets[2]));
        EXPECT_EQ(channelAt(0, 0).currentSendType, 1u);

        platform().clearCalls();
        EXPECT_EQ(VCI_Transmit(4, 0, 0, frames.data(), 3), 3u);
        EXPECT_EQ(writes().size(), 1u) << "now stored: no mode command";
    }
}

}  // namespace
}  // namespace velmora::testing

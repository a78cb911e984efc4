// SPDX-License-Identifier: MIT
// The bytes of the two download packets, and SendCommand's write of them.
#include <cstring>
#include <vector>

#include "library_fixture.h"
#include "link/download_packets.h"
#include "link/usb_link.h"

namespace velmora::testing {
namespace {

using Bytes = std::vector<uint8_t>;

// The arguments of one buildCommandPacket call and the complete packet it must produce.
struct CommandCase {
    const char* name;
    uint32_t channel;
    uint32_t code;
    uint32_t param0;
    uint32_t param1;
    Bytes expected;
};

// Byte 0 is 0x81 for channel 0 and 0x91 for channel 1. The command code follows in bytes 1 to 4,
// then 0x08, then the two parameters from bytes 6 and 10, low byte first: 0x12345678 is sent as 78
// 56 34 12. The first entry must stay first, because the SendCommand test expects its bytes by
// index.
const CommandCase kCommandCases[] = {
    {"set mode channel 1 single-shot self-reception",
     1,
     link::CMD_SET_MODE,
     4,
     0x32,
     {0x91, 0x0C, 0x00, 0x00, 0x40, 0x08, 0x04, 0x00, 0x00, 0x00, 0x32, 0x00, 0x00, 0x00}},
    {"shutdown",
     0,
     link::CMD_SHUTDOWN,
     0,
     0,
     {0x81, 0xA0, 0x00, 0x00, 0x40, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    {"query info",
     0,
     link::CMD_QUERY_INFO,
     0,
     0,
     {0x81, 0x86, 0x00, 0x00, 0x40, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    {"set bitrate channel 0",
     0,
     link::CMD_SET_BITRATE,
     3,
     0,
     {0x81, 0x01, 0x00, 0x00, 0x40, 0x08, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    {"parameter words little-endian",
     1,
     link::CMD_INIT_CHANNEL,
     0x12345678,
     0x9ABCDEF0,
     {0x91, 0x10, 0x00, 0x00, 0x40, 0x08, 0x78, 0x56, 0x34, 0x12, 0xF0, 0xDE, 0xBC, 0x9A}},
};

TEST(CommandPacketBytes, MatchTheWireLayout) {
    for (const auto& c : kCommandCases) {
        SCOPED_TRACE(c.name);
        uint8_t packet[link::command_packet::kSize];
        // Filled with a value other than zero, so a byte the builder leaves unwritten cannot pass
        // for one of the many expected zeros.
        std::memset(packet, 0xEE, sizeof packet);
        link::buildCommandPacket(packet, c.channel, c.code, c.param0, c.param1);
        EXPECT_EQ(Bytes(packet, packet + sizeof packet), c.expected);
    }
}

using SendCommandTest = LibraryTest;

// SendCommand hands the 14 bytes to the adapter's link in one write, reports
// the write's outcome as its result and leaves the status words alone.
TEST_F(SendCommandTest, WritesOnePacketAndReportsTheWriteOutcome) {
    struct Case {
        const char* name;
        bool writeFails;
        uint32_t expectedResult;
    };
    const Case cases[] = {
        {"write accepted", false, link::LINK_OK},
        {"write refused", true, link::LINK_WRITE_FAILED},
    };
    constexpr uint32_t kDevice = 6;
    openAnswering(kDevice);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Discards the writes made while opening and those of the previous case, leaving only the
        // packet under test in the list.
        platform().clearCalls();
        fake(kDevice).failWritesRemaining = c.writeFails ? 1 : 0;
        EXPECT_EQ(link::SendCommand(kDevice, 1, link::CMD_SET_MODE, 4, 0x32), c.expectedResult);
        // A refused write is listed too, so exactly one entry in both cases also shows that
        // SendCommand does not retry. The arguments above are those of the first command case.
        EXPECT_EQ(platform().writesFor(kDevice), std::vector<Bytes>{kCommandCases[0].expected});
        EXPECT_EQ(statusWord(kDevice, 0), 0u);
        EXPECT_EQ(statusWord(kDevice, 1), 0u);
    }
}

struct FrameSpec {
    uint32_t codeWord;
    uint8_t infoByte;
    // Shorter initialisers leave the rest zero; those zeros are sent as well, since a slot always
    // carries eight data bytes.
    uint8_t data[8];
};

struct DataPacketCase {
    const char* name;
    std::vector<FrameSpec> frames;
    bool channel1;
    bool batchEnd;
    Bytes expected;
};

// The header appears once, followed by slots of 13 bytes: four frames make 1 + 4 * 13 = 53 bytes.
Bytes repeatedSlots(uint8_t header, const Bytes& slot, size_t count) {
    Bytes packet{header};
    for (size_t k = 0; k < count; ++k) packet.insert(packet.end(), slot.begin(), slot.end());
    return packet;
}

// The code word 0x12345678 | 0x20000000 is 0x32345678, stored low byte first, then the info byte
// 0x18 and the data.
const Bytes kExtendedRemoteSlot = {0x78, 0x56, 0x34, 0x32, 0x18, 1, 2, 3, 4, 5, 6, 7, 8};

// The header's low digit is the number of frames, 0x10 marks channel 1 and 0x20 the end of the
// batch. Two frames of channel 1 that end it therefore give 0x32.
const DataPacketCase kDataPacketCases[] = {
    {"one standard frame of channel 0 sent alone",
     {{0x123, 2, {0x11, 0x22}}},
     false,
     true,
     {0x21, 0x23, 0x01, 0x00, 0x00, 0x02, 0x11, 0x22, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    {"four frames of channel 1 not ending the batch",
     std::vector<FrameSpec>(4, {0x12345678 | 0x20000000, 0x18, {1, 2, 3, 4, 5, 6, 7, 8}}), true, false,
     repeatedSlots(0x14, kExtendedRemoteSlot, 4)},
    {"two frames of channel 1 ending the batch",
     std::vector<FrameSpec>(2, {0x12345678 | 0x20000000, 0x18, {1, 2, 3, 4, 5, 6, 7, 8}}), true, true,
     repeatedSlots(0x32, kExtendedRemoteSlot, 2)},
};

TEST(DataPacketBytes, MatchTheWireLayout) {
    for (const auto& c : kDataPacketCases) {
        SCOPED_TRACE(c.name);
        link::DataPacketBuilder packet;
        // The frames go in before the marks are set, so the marks must add to the header without
        // disturbing the frame count.
        for (const auto& frame : c.frames) packet.appendFrame(frame.codeWord, frame.infoByte, frame.data);
        if (c.channel1) packet.markChannel1();
        if (c.batchEnd) packet.markBatchEnd();
        EXPECT_EQ(packet.size(), c.expected.size());
        EXPECT_EQ(Bytes(packet.bytes(), packet.bytes() + packet.size()), c.expected);
    }
}

using DataPacketWriteTest = LibraryTest;

// Frames handed to VCI_Transmit reach the link as their packets, each written
// whole with the length of the frames it carries.
TEST_F(DataPacketWriteTest, TransmittedFramesAreWrittenAsTheirPackets) {
    const Bytes slot = {0x23, 0x01, 0x00, 0x00, 0x02, 0x11, 0x22, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    struct Case {
        const char* name;
        uint32_t channel;
        uint32_t frames;
        std::vector<Bytes> writes;
    };
    // A packet takes at most four frames, so five are split into four and one. Only the last
    // packet carries the end mark: 0x14 first, then 0x31.
    const Case cases[] = {
        {"one frame of channel 0", 0, 1, {kDataPacketCases[0].expected}},
        {"five frames of channel 1", 1, 5, {repeatedSlots(0x14, slot, 4), repeatedSlots(0x31, slot, 1)}},
    };
    constexpr uint32_t kDevice = 1;
    openAnswering(kDevice);
    // Zeroed as a whole, so the fields not set below and the six unused data bytes are zero in the
    // expected slots.
    CanFrame frames[5] = {};
    for (auto& frame : frames) {
        frame.identifier = 0x123;
        frame.data_length = 2;
        frame.data[0] = 0x11;
        frame.data[1] = 0x22;
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform().clearCalls();
        ASSERT_EQ(VCI_Transmit(4, kDevice, c.channel, frames, c.frames), c.frames);
        const auto calls = platform().callsFor(kDevice);
        // Counts every recorded call, not just writes, so any additional driver call fails here.
        // It also stops the test before the loop could index past the expected writes.
        ASSERT_EQ(calls.size(), c.writes.size());
        for (size_t k = 0; k < calls.size(); ++k) {
            EXPECT_EQ(calls[k].name, "write");
            EXPECT_EQ(calls[k].value, c.writes[k].size());
            EXPECT_EQ(calls[k].bytes, c.writes[k]);
        }
    }
}

}  // namespace
}  // namespace velmora::testing

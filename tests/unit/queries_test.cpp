// SPDX-License-Identifier: MIT
// The status and identity queries: the BoardInfo bytes written and those
// left alone, which error record a channel index reads and how the read
// renews the not-open bit, and a status query that touches nothing.
#include <array>
#include <cstring>
#include <vector>

#include "export_gates.h"

namespace velmora::testing {
namespace {

// Checks what the query exports hand back by planting known state in the library's adapter table
// and the fake adapter, then calling the exports as an application would. Output records start out
// filled with a marker byte and are compared whole, so a stray write fails as surely as a missing
// one. Status words are set and read directly through the table as well as through the error
// query, which tells a change made by an open or close from one made by the read itself. The
// opening order matters: words planted before an open would be cleared by it.
constexpr uint32_t kDevice = 6;
// No byte that expectedBoard writes equals 0xEE, so a byte left alone cannot pass for a written
// one.
constexpr uint8_t kCallerByte = 0xEE;

using BoardBytes = std::array<uint8_t, sizeof(BoardInfo)>;

// Returns the whole record as raw bytes, so that gaps between and after the written fields are
// compared too.
BoardBytes readBoard(uint32_t device) {
    BoardInfo info;
    std::memset(&info, kCallerByte, sizeof info);
    EXPECT_EQ(VCI_ReadBoardInfo(4, device, &info), 1u);
    BoardBytes bytes;
    std::memcpy(bytes.data(), &info, sizeof info);
    return bytes;
}

// The record as a caller filled with kCallerByte gets it back.
BoardBytes expectedBoard(uint8_t leadByte, const char (&serial)[12], const char (&hardwareType)[5]) {
    // Bytes 0 to 9 hold the versions, 10 the lead byte, 11 to 22 the serial and 31 to 35 the
    // hardware type. Bytes 23 to 30, and those from 36 on, must keep the caller's value.
    BoardBytes bytes;
    bytes.fill(kCallerByte);
    const uint8_t versions[10] = {0x02, 0x01, 0x03, 0x01, 0x00, 0x01, 0x01, 0x01, 0x00, 0x00};
    std::memcpy(bytes.data(), versions, sizeof versions);
    bytes[10] = leadByte;
    std::memcpy(bytes.data() + 11, serial, sizeof serial);
    std::memcpy(bytes.data() + 31, hardwareType, sizeof hardwareType);
    return bytes;
}

using QueriesTest = LibraryTest;

TEST_F(QueriesTest, BoardInfoLayout) {
    enum class History { NeverAnswered, Open, Closed };
    struct Case {
        const char* name;
        History history;
        BoardBytes expected;
    };
    // The ten elements after Q and X are zero, so an adapter that never answered still gets all 12
    // serial bytes written, not left at 0xEE.
    const char noSerial[12] = {'Q', 'X'};
    const char noHardware[5] = {};
    const char serial[12] = {'Q', 'X', '1', '2', '3', '4', '5', '6', '7', '8', '9', 0};
    // All five bytes are letters with no terminating zero; byte 36 of the record stays the
    // caller's.
    const char hardware[5] = {'A', 'B', 'C', 'D', 'E'};
    const Case cases[] = {
        {"never answered", History::NeverAnswered, expectedBoard(0, noSerial, noHardware)},
        {"open", History::Open, expectedBoard('1', serial, hardware)},
        {"after close", History::Closed, expectedBoard('1', serial, hardware)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        resetLibrary();
        if (c.history != History::NeverAnswered) {
            // The first five bytes come back as the hardware type. The nine digits from index 7
            // follow Q and X in the serial, and the first of them, '1', is also the lead byte. The
            // 'x' at index 5 must appear nowhere in the record.
            const uint8_t identity[16] = {'A', 'B', 'C', 'D', 'E', 'x', '5', '1',
                                          '2', '3', '4', '5', '6', '7', '8', '9'};
            std::memcpy(fake(kDevice).identity, identity, sizeof identity);
            openAnswering(kDevice);
        }
        // The expected bytes equal those of the open case: a close must not discard the identity.
        if (c.history == History::Closed) VCI_CloseDevice(4, kDevice);
        EXPECT_EQ(readBoard(kDevice), c.expected);
    }
}

TEST_F(QueriesTest, ErrorInfoChannelIndex) {
    openAnswering(kDevice);
    const ErrorInfo records[2] = {{STATUS_BAD_CHANNEL | 0x11, {1, 2, 3, 4}}, {STATUS_LINK_FAILED | 0x22, {5, 6, 7, 8}}};
    // Planted after the open, because an open clears the status words.
    for (uint32_t ch = 0; ch < kChannelCount; ++ch) {
        channelAt(kDevice, ch).statusWord = records[ch].status_word;
        for (size_t k = 0; k < 4; ++k) channelAt(kDevice, ch).detailBytes[k] = records[ch].detail[k];
    }
    struct Case {
        uint32_t channelIndex;
        int expectedChannel;  // -1: refused
    };
    // Only 0xFFFFFFFF is an alias for channel 0. Its neighbour 0xFFFFFFFE and 0x80000000 are
    // refused, so treating every negative index as channel 0 would fail here.
    const Case cases[] = {{0, 0}, {1, 1}, {0xFFFFFFFF, 0}, {2, -1}, {0xFFFFFFFE, -1}, {0x80000000, -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "channel index 0x" << std::hex << c.channelIndex);
        uint8_t out[sizeof(ErrorInfo)];
        std::memset(out, kCallerByte, sizeof out);
        const uint32_t result = VCI_ReadErrInfo(4, kDevice, c.channelIndex, reinterpret_cast<ErrorInfo*>(out));
        if (c.expectedChannel < 0) {
            EXPECT_EQ(result, 0u);
            EXPECT_EQ(std::vector<uint8_t>(out, out + sizeof out), std::vector<uint8_t>(sizeof out, kCallerByte));
        } else {
            EXPECT_EQ(result, 1u);
            EXPECT_EQ(std::memcmp(out, &records[c.expectedChannel], sizeof out), 0);
        }
        // Both stored words must survive each call, served or refused; a later case would
        // otherwise compare against a changed record.
        EXPECT_EQ(statusWord(kDevice, 0), records[0].status_word);
        EXPECT_EQ(statusWord(kDevice, 1), records[1].status_word);
    }
}

TEST_F(QueriesTest, ReadOfAClosedAdapterSetsNotOpenInTheChannelReadUntilReopen) {
    ErrorInfo info = errorInfo(kDevice, 1);
    EXPECT_EQ(info.status_word, STATUS_NOT_OPEN);
    EXPECT_EQ(std::vector<uint8_t>(info.detail, info.detail + 4), std::vector<uint8_t>(4, 0));
    EXPECT_EQ(statusWord(kDevice, 1), STATUS_NOT_OPEN);
    // Channel 0 was not read, so its word is still zero although the adapter is just as closed for
    // it.
    EXPECT_EQ(statusWord(kDevice, 0), 0u);
    EXPECT_EQ(errorInfo(kDevice, 1).status_word, STATUS_NOT_OPEN);

    openAnswering(kDevice);
    // Looks at the stored word before the next read, which shows that the open itself clears the
    // bit.
    EXPECT_EQ(statusWord(kDevice, 1), 0u);
    EXPECT_EQ(errorInfo(kDevice, 1).status_word, 0u);

    VCI_CloseDevice(4, kDevice);
    EXPECT_EQ(errorInfo(kDevice, 1).status_word, STATUS_NOT_OPEN);
}

TEST_F(QueriesTest, ReadRenewsOnlyTheNotOpenBitOfItsOwnChannel) {
    openAnswering(kDevice);
    constexpr uint32_t kOtherBits = STATUS_LINK_FAILED | STATUS_OPEN_FAILED | 0x81;
    // The bit is planted by hand while the adapter is open, so it is stale and a read has to clear
    // it, keeping the other bits.
    channelAt(kDevice, 0).statusWord = STATUS_NOT_OPEN | kOtherBits;
    channelAt(kDevice, 1).statusWord = STATUS_NOT_OPEN | kOtherBits;

    EXPECT_EQ(errorInfo(kDevice, 1).status_word, kOtherBits);
    // Reading channel 1 leaves the stale bit of channel 0 in place until channel 0 is read on the
    // next line.
    EXPECT_EQ(statusWord(kDevice, 0), STATUS_NOT_OPEN | kOtherBits);
    EXPECT_EQ(errorInfo(kDevice, 0).status_word, kOtherBits);

    VCI_CloseDevice(4, kDevice);
    EXPECT_EQ(errorInfo(kDevice, 0).status_word, STATUS_NOT_OPEN | kOtherBits);
    // Channel 1 has not been read since the close, and its word lacks the bit: the close does not
    // set it, a read does.
    EXPECT_EQ(statusWord(kDevice, 1), kOtherBits);
}

// Rows of the export gate table for the queries, beyond its own.
const GateRow kQueryGateRows[] = {
    {"GetReference channel 1 never answered: no bit", Adapter::NeverOpened, 0, 0,
     [](uint32_t d) { return VCI_GetReference(4, d, 1, REF_BUS_REPORT, &gReport); }, 0, 0, 0, 0, reportUntouched},
    {"ReadErrInfo after close marks the channel it reads", Adapter::ClosedAfterAnswer, 0, 0,
     [](uint32_t d) { return VCI_ReadErrInfo(4, d, 1, &gErrorInfo); }, 1, 0, kNotOpen, 0},
    {"ReadBoardInfo of an adapter reopened without an answer", Adapter::OpenNotAnswering, 0, 0,
     [](uint32_t d) { return VCI_ReadBoardInfo(4, d, &gBoardInfo); }, 1, 0, 0, 0},
};

// The reference row expects 0 and an untouched report, while the two reads expect 1 even when the
// adapter is closed or has not answered since its reopen.
TEST_F(ExportGates, QueryCalls) { runRows(kQueryGateRows); }

TEST_F(QueriesTest, ReadCanStatusAnswersOneAndTouchesNothing) {
    // Both words are nonzero, so clearing them would show in the table comparison as well as
    // setting more bits.
    channelAt(kDevice, 0).statusWord = STATUS_LINK_FAILED;
    channelAt(kDevice, 1).statusWord = 0x12;
    // Copies the bytes of the entire table, so a change to any adapter is caught, not just to the
    // one named in the call.
    const std::vector<unsigned char> tableBefore(reinterpret_cast<const unsigned char*>(&gAdapterTable),
                                                 reinterpret_cast<const unsigned char*>(&gAdapterTable + 1));
    struct Case {
        uint32_t deviceType, deviceIndex, channelIndex;
        bool withPointer;
    };
    // Out-of-range types, devices and channels and a null pointer all expect the same answer of 1,
    // so none of the arguments may be used as an index or written through.
    const Case cases[] = {
        {4, kDevice, 0, true},
        {4, kDevice, 1, true},
        {0, 0, 2, true},
        {4, 16, 0, true},
        {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, true},
        {4, kDevice, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.deviceType << "/" << c.deviceIndex << "/" << c.channelIndex);
        std::vector<uint8_t> memory(64, 0xC3);
        EXPECT_EQ(
            VCI_ReadCANStatus(c.deviceType, c.deviceIndex, c.channelIndex, c.withPointer ? memory.data() : nullptr),
            1u);
        EXPECT_EQ(memory, std::vector<uint8_t>(64, 0xC3));
        const std::vector<unsigned char> tableAfter(reinterpret_cast<const unsigned char*>(&gAdapterTable),
                                                    reinterpret_cast<const unsigned char*>(&gAdapterTable + 1));
        EXPECT_TRUE(tableAfter == tableBefore);
    }
}

}  // namespace
}  // namespace velmora::testing

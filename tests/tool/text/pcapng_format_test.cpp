// SPDX-License-Identifier: MIT
// pcapng blocks byte by byte: the section header, an interface of link
// type SocketCAN with its name, and packets whose SocketCAN record has the
// identifier word big-endian, as Wireshark reads it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "text/pcapng_format.h"
#include "text/text_syntax.h"

namespace velmora::tool::pcapng {
namespace {

uint32_t le32(const std::string& bytes, size_t at) {
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) value |= uint32_t(uint8_t(bytes[at + i])) << (8 * i);
    return value;
}

uint16_t le16(const std::string& bytes, size_t at) {
    return uint16_t(uint8_t(bytes[at]) | uint8_t(bytes[at + 1]) << 8);
}

// Every block: type, total length, a multiple of 4, repeated at its end.
void expectFramed(const std::string& block, uint32_t type) {
    ASSERT_GE(block.size(), 12u);
    EXPECT_EQ(le32(block, 0), type);
    EXPECT_EQ(le32(block, 4), block.size());
    EXPECT_EQ(block.size() % 4, 0u);
    EXPECT_EQ(le32(block, block.size() - 4), block.size());
}

TEST(Pcapng, SectionHeader) {
    const std::string block = sectionHeader("velmora 1.2.3");
    expectFramed(block, 0x0A0D0D0A);
    EXPECT_EQ(le32(block, 8), 0x1A2B3C4Du);
    EXPECT_EQ(le16(block, 12), 1);
    EXPECT_EQ(le16(block, 14), 0);
    EXPECT_EQ(le32(block, 16), 0xFFFFFFFFu);  // section length not known
    EXPECT_EQ(le32(block, 20), 0xFFFFFFFFu);
    EXPECT_EQ(le16(block, 24), 4);  // shb_userappl
    EXPECT_EQ(le16(block, 26), 13);
    EXPECT_EQ(block.substr(28, 13), "velmora 1.2.3");
}

TEST(Pcapng, InterfaceOfLinkTypeSocketCan) {
    const std::string block = interfaceDescription("velmora15.1");
    expectFramed(block, 1);
    EXPECT_EQ(le16(block, 8), 227);
    EXPECT_EQ(le16(block, 12 + 0), 0);  // snap length 0: no limit
    EXPECT_EQ(le16(block, 16), 2);      // if_name
    EXPECT_EQ(le16(block, 18), 11);
    EXPECT_EQ(block.substr(20, 11), "velmora15.1");
    EXPECT_EQ(le16(block, 32), 9);  // if_tsresol: microseconds
    EXPECT_EQ(le16(block, 34), 1);
    EXPECT_EQ(block[36], 6);
    EXPECT_EQ(le32(block, 40), 0u);  // end of options
}

TEST(Pcapng, PacketsCarryHostTimeAndTheRecord) {
    CanFrame frame{};
    frame.identifier = 0x123;
    frame.data_length = 2;
    frame.data[0] = 0xDE;
    frame.data[1] = 0xAD;
    const uint64_t stamp = 1'766'534'400'345'678;
    const std::string block = enhancedPacket(3, stamp, frame);
    expectFramed(block, 6);
    EXPECT_EQ(block.size(), 48u);
    EXPECT_EQ(le32(block, 8), 3u);
    EXPECT_EQ((uint64_t(le32(block, 12)) << 32) | le32(block, 16), stamp);
    EXPECT_EQ(le32(block, 20), 16u);
    EXPECT_EQ(le32(block, 24), 16u);
    const std::string record = block.substr(28, 16);
    EXPECT_EQ(record, std::string("\x00\x00\x01\x23\x02\x00\x00\x00\xDE\xAD\x00\x00\x00\x00\x00\x00", 16));
}

TEST(Pcapng, SocketCanRecordsOfEveryKind) {
    struct Case {
        uint32_t identifier;
        bool extended, remote;
        uint8_t length;
        uint32_t word;
    };
    const Case cases[] = {
        {0x7FF, false, false, 8, 0x000007FF},
        {0x1FFFFFFF, true, false, 0, 0x9FFFFFFF},
        {0x123, false, true, 4, 0x40000123},
        {0x12345678, true, true, 15, 0xD2345678},               // a stored length above 8 shows as 8
        {kErrorFrameFlag | 0x2C4, true, false, 8, 0x200002C4},  // error frames keep their classes
    };
    for (const Case& c : cases) {
        CanFrame frame{};
        frame.identifier = c.identifier;
        frame.extended_flag = c.extended;
        frame.remote_flag = c.remote;
        frame.data_length = c.length;
        std::memset(frame.data, 0x5A, sizeof frame.data);
        const SocketCanRecord record = socketCanRecord(frame);
        const uint32_t word =
            uint32_t(record[0]) << 24 | uint32_t(record[1]) << 16 | uint32_t(record[2]) << 8 | record[3];
        EXPECT_EQ(word, c.word) << std::hex << c.identifier;
        EXPECT_EQ(record[4], std::min<uint8_t>(c.length, 8));
        EXPECT_EQ(record[5] | record[6] | record[7], 0);
        // A remote frame has no data bytes.
        EXPECT_EQ(record[8], c.remote ? 0 : (c.length ? 0x5A : 0)) << std::hex << c.identifier;
    }
}

}  // namespace
}  // namespace velmora::tool::pcapng

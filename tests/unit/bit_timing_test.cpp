// SPDX-License-Identifier: MIT
// Bit-timing tables and the bitrate parameter, looked up directly and seen
// on the wire in the CMD_SET_BITRATE that a channel start sends.
#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "control/bit_timing.h"
#include "library_fixture.h"
#include "wire_bytes.h"

namespace velmora::testing {
namespace {

using control::BitTiming;

struct PairRow {
    uint8_t timing0;
    uint8_t timing1;
    uint32_t code;
    uint32_t capacity;
};

constexpr PairRow kPairRows[] = {
    {0x00, 0x14, 0, 8000}, {0x00, 0x16, 1, 6400}, {0x80, 0xB6, 2, 5400}, {0x00, 0x1C, 3, 4000},
    {0x80, 0xFA, 4, 3200}, {0x01, 0x1C, 5, 2000}, {0x03, 0x14, 5, 2000}, {0x81, 0xFA, 6, 1600},
    {0x03, 0x1C, 7, 1000}, {0x04, 0x1C, 8, 800},  {0x83, 0xFF, 9, 640},  {0x09, 0x1C, 10, 400},
    {0x87, 0xFF, 11, 320}, {0x18, 0x1C, 12, 160}, {0x31, 0x1C, 13, 80},  {0xBF, 0xFF, 14, 40},
};

struct WordRow {
    uint32_t word;
    uint32_t code;
    uint32_t capacity;
};

constexpr WordRow kWordRows[] = {
    {0x00060003, 0, 8000}, {0x00060004, 1, 6400}, {0x000080B6, 2, 5400}, {0x00060007, 3, 4000}, {0x000080FA, 4, 3200},
    {0x001C0008, 5, 2000}, {0x000081FA, 6, 1600}, {0x001C0011, 7, 1000}, {0x00160023, 8, 800},  {0x000083FF, 9, 640},
    {0x001C002C, 10, 400}, {0x000087FF, 11, 320}, {0x001600B3, 12, 160}, {0x001C00E0, 13, 80},  {0x001C01C1, 14, 40},
};

TEST(TimingPairTable, EveryKeyGivesItsCodeAndCapacity) {
    for (const auto& row : kPairRows) {
        SCOPED_TRACE(::testing::Message() << std::hex << "pair " << +row.timing0 << "/" << +row.timing1);
        EXPECT_EQ(control::lookupTimingPair(row.timing0, row.timing1), (BitTiming{row.code, row.capacity}));
    }
}

// Every other one of the 65536 keys is passed through: code = key, capacity 1.
TEST(TimingPairTable, EveryOtherKeyBecomesTheCodeWithCapacityOne) {
    uint32_t hits = 0;
    for (uint32_t key = 0; key <= 0xFFFF; ++key) {
        const BitTiming timing = control::lookupTimingPair(static_cast<uint8_t>(key >> 8), static_cast<uint8_t>(key));
        if (timing.frameCapacity != 1) {
            ++hits;
            continue;
        }
        ASSERT_EQ(timing.bitrateCode, key) << std::hex << "key " << key;
    }
    EXPECT_EQ(hits, std::size(kPairRows));
}

TEST(TimingPairTable, KeysThatLookLikeTableKeysAreMisses) {
    struct Miss {
        uint8_t timing0;
        uint8_t timing1;
    };
    // Byte-swapped keys, neighbours and the low bytes of timing words.
    constexpr Miss kMisses[] = {{0x1C, 0x00}, {0x14, 0x00}, {0x00, 0x15}, {0x00, 0x05}, {0x00, 0x03},
                                {0x00, 0x00}, {0xFF, 0xFF}, {0x12, 0x34}, {0x1C, 0x01}};
    for (const auto& miss : kMisses) {
        const uint32_t key = static_cast<uint32_t>(miss.timing0) << 8 | miss.timing1;
        EXPECT_EQ(control::lookupTimingPair(miss.timing0, miss.timing1), (BitTiming{key, 1})) << std::hex << key;
    }
}

TEST(TimingWordTable, EveryKeyGivesItsCodeAndCapacity) {
    for (const auto& row : kWordRows)
        EXPECT_EQ(control::lookupTimingWord(row.word), (BitTiming{row.code, row.capacity})) << std::hex << row.word;
}

TEST(TimingWordTable, OtherValuesBecomeTheCodeWithCapacityOne) {
    // The pair keys of codes 0, 1, 3, 5, 7, 8, 10, 12, 13 and 14 are not word
    // keys; neither are table words with extra high bits.
    constexpr uint32_t kMisses[] = {0x00000000, 0x00000014, 0x00000016, 0x0000001C, 0x0000011C, 0x00000314,
                                    0x0000031C, 0x0000041C, 0x0000091C, 0x0000181C, 0x0000311C, 0x0000BFFF,
                                    0x001C0009, 0x011C0011, 0x80060003, 0x000180B6, 0xFFFFFFFF};
    for (uint32_t value : kMisses)
        EXPECT_EQ(control::lookupTimingWord(value), (BitTiming{value, 1})) << std::hex << value;
}

TEST(TimingWordTable, PairKeysOfFiveCodesAgreeWithThePairTable) {
    std::vector<uint32_t> agreeingCodes;
    for (const auto& row : kPairRows) {
        const uint32_t key = static_cast<uint32_t>(row.timing0) << 8 | row.timing1;
        const BitTiming byWord = control::lookupTimingWord(key);
        if (byWord.frameCapacity == 1) continue;
        EXPECT_EQ(byWord, control::lookupTimingPair(row.timing0, row.timing1)) << std::hex << key;
        agreeingCodes.push_back(byWord.bitrateCode);
    }
    EXPECT_EQ(agreeingCodes, (std::vector<uint32_t>{2, 4, 6, 9, 11}));
}

TEST(BitrateParameter, TableCodesAsTheyAreRawValuesFoldedIntoTheWireForm) {
    struct Case {
        uint32_t code;
        uint32_t param0;
    };
    constexpr Case kCases[] = {
        {0, 0},
        {3, 3},
        {14, 0x0000000E},
        {15, 0x4000C00F},
        {20, 0x4000C014},
        {0x1234, 0x4012C034},
        {0xFFFF, 0x40FFC0FF},
        // Bits 16..31 never reach the adapter.
        {0x001C0009, 0x4000C009},
        {0x00010000, 0x4000C000},
        {0xFFFFFFFF, 0x40FFC0FF},
    };
    for (const auto& c : kCases)
        EXPECT_EQ(control::bitrateParameter(c.code), c.param0) << std::hex << "code " << c.code;
}

// The bit rate as it reaches the adapter: bytes 6..9 of CMD_SET_BITRATE sent
// by a start after the channel got its rate by timing pair or timing word.
enum class RateSource { Never, TimingPair, TimingWord };

struct WireCase {
    const char* name;
    RateSource source;
    uint8_t timing0;
    uint8_t timing1;
    uint32_t timingWord;
    uint32_t code;
    uint32_t capacity;
    std::array<uint8_t, 4> param0Bytes;
};

void PrintTo(const WireCase& c, std::ostream* os) { *os << c.name; }

const WireCase kWireCases[] = {
    {"NeverConfigured", RateSource::Never, 0, 0, 0, 0, 0, {0x00, 0x00, 0x00, 0x00}},
    {"PairFFFF", RateSource::TimingPair, 0xFF, 0xFF, 0, 0xFFFF, 1, {0xFF, 0xC0, 0xFF, 0x40}},
    {"Pair1234", RateSource::TimingPair, 0x12, 0x34, 0, 0x1234, 1, {0x34, 0xC0, 0x12, 0x40}},
    {"PairCode14", RateSource::TimingPair, 0xBF, 0xFF, 0, 14, 40, {0x0E, 0x00, 0x00, 0x00}},
    {"PairRawFifteen", RateSource::TimingPair, 0x00, 0x0F, 0, 15, 1, {0x0F, 0xC0, 0x00, 0x40}},
    // A raw 5 is sent exactly as table code 5, but keeps capacity 1.
    {"PairRawFive", RateSource::TimingPair, 0x00, 0x05, 0, 5, 1, {0x05, 0x00, 0x00, 0x00}},
    {"Word80B6", RateSource::TimingWord, 0, 0, 0x000080B6, 2, 5400, {0x02, 0x00, 0x00, 0x00}},
    {"WordRawTwenty", RateSource::TimingWord, 0, 0, 0x00000014, 20, 1, {0x14, 0xC0, 0x00, 0x40}},
    {"WordHighBitsDropped", RateSource::TimingWord, 0, 0, 0x001C0009, 0x001C0009, 1, {0x09, 0xC0, 0x00, 0x40}},
};

class BitrateOnTheWire : public LibraryTest, public ::testing::WithParamInterface<WireCase> {};

TEST_P(BitrateOnTheWire, StartSendsTheBitrateParameterOfTheStoredCode) {
    const WireCase& c = GetParam();
    constexpr uint32_t kChannel = 1;
    openAnswering(0);
    if (c.source == RateSource::TimingPair) {
        InitConfig config{};
        config.timing0 = c.timing0;
        config.timing1 = c.timing1;
        ASSERT_EQ(VCI_InitCAN(4, 0, kChannel, &config), 1u);
    } else if (c.source == RateSource::TimingWord) {
        uint32_t word = c.timingWord;
        ASSERT_EQ(VCI_SetReference(4, 0, kChannel, REF_TIMING_WORD, &word), 1u);
    }
    EXPECT_EQ(channelAt(0, kChannel).bitrateCode, c.code);
    EXPECT_EQ(channelAt(0, kChannel).frameCapacity, c.capacity);

    platform().clearCalls();
    ASSERT_EQ(VCI_StartCAN(4, 0, kChannel), 1u);
    const auto writes = platform().writesFor(0);
    ASSERT_EQ(writes.size(), 2u);
    const auto& bitrate = writes[1];
    ASSERT_EQ(bitrate.size(), 14u);
    EXPECT_EQ(le32At(bitrate, 1), CMD_SET_BITRATE);
    EXPECT_EQ((std::array<uint8_t, 4>{bitrate[6], bitrate[7], bitrate[8], bitrate[9]}), c.param0Bytes);
    EXPECT_EQ(le32At(bitrate, 10), 0u);
}

INSTANTIATE_TEST_SUITE_P(Sources, BitrateOnTheWire, ::testing::ValuesIn(kWireCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmora::testing

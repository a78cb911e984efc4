// SPDX-License-Identifier: MIT
// Bit-timing tables and the bitrate parameter, looked up directly and seen
// on the wire in the CMD_SET_BITRATE that a channel start sends. What each
// key must give is worked out from the bus timing it encodes, not copied.
#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "control/bit_timing.h"
#include "library_fixture.h"
#include "wire_bytes.h"

namespace velmora::testing {
namespace {

using control::BitTiming;

// The rates the fifteen table codes stand for, in code order.
constexpr uint32_t kRateOfCode[] = {1'000'000, 800'000, 666'667, 500'000, 400'000, 250'000, 200'000, 125'000,
                                    100'000,   80'000,  50'000,  40'000,  20'000,  10'000,  5'000};
static_assert(std::size(kRateOfCode) == control::kTableCodeCount);

// Full load is one frame per 125 bit times; code 2 counts as 675 kbit/s.
uint32_t capacityOfCode(uint32_t code) { return (code == 2 ? 675'000 : kRateOfCode[code]) / 125; }

// The table code of a bit rate; kTableCodeCount for a rate no code stands for.
uint32_t codeOfRate(uint32_t rate) {
    const auto* at = std::find(std::begin(kRateOfCode), std::end(kRateOfCode), rate);
    return static_cast<uint32_t>(at - std::begin(kRateOfCode));
}

uint32_t roundedQuotient(uint32_t dividend, uint32_t divisor) { return (dividend + divisor / 2) / divisor; }

// A bus-timing register pair of a 16 MHz controller: a time quantum of
// 2 (P + 1) clocks, a bit of 3 + S1 + S2 quanta.
uint32_t rateOfTimingPair(uint8_t timing0, uint8_t timing1) {
    const uint32_t prescaler = (timing0 & 0x3Fu) + 1;
    const uint32_t quanta = 3 + (timing1 & 0x0Fu) + (timing1 >> 4 & 0x07u);
    return roundedQuotient(16'000'000 / 2, prescaler * quanta);
}

// A 32-bit bit-timing register of a 36 MHz controller: a time quantum of
// P + 1 clocks, a bit of 3 + S1 + S2 quanta.
uint32_t rateOfTimingWord(uint32_t word) {
    const uint32_t prescaler = (word & 0x3FFu) + 1;
    const uint32_t quanta = 3 + (word >> 16 & 0x0Fu) + (word >> 20 & 0x07u);
    return roundedQuotient(36'000'000, prescaler * quanta);
}

// What a lookup must give for a key of the given rate.
BitTiming timingOfRate(uint32_t rate) {
    const uint32_t code = codeOfRate(rate);
    return code < control::kTableCodeCount ? BitTiming{code, capacityOfCode(code)} : BitTiming{~0u, ~0u};
}

// The keys the tables know. The pair table knows one pair per rate and a
// second one for 250 kbit/s; the word table knows ten 36 MHz words and, for
// five rates, the timing pair as a 16-bit value.
constexpr uint16_t kPairKeys[] = {0x0014, 0x0016, 0x80B6, 0x001C, 0x80FA, 0x011C, 0x0314, 0x81FA,
                                  0x031C, 0x041C, 0x83FF, 0x091C, 0x87FF, 0x181C, 0x311C, 0xBFFF};
constexpr uint32_t kWordKeys[] = {0x00060003, 0x00060004, 0x00060007, 0x001C0008, 0x001C0011,
                                  0x00160023, 0x001C002C, 0x001600B3, 0x001C00E0, 0x001C01C1};
constexpr uint16_t kPairKeysAmongWords[] = {0x80B6, 0x80FA, 0x81FA, 0x83FF, 0x87FF};

uint8_t timing0Of(uint32_t key) { return static_cast<uint8_t>(key >> 8); }
uint8_t timing1Of(uint32_t key) { return static_cast<uint8_t>(key); }

TEST(TimingPairTable, EveryKeyGivesTheCodeAndCapacityOfTheRateItSelects) {
    std::set<uint32_t> codes;
    for (const uint16_t key : kPairKeys) {
        const uint32_t rate = rateOfTimingPair(timing0Of(key), timing1Of(key));
        SCOPED_TRACE(::testing::Message() << std::hex << "pair " << key << std::dec << ", " << rate << " bit/s");
        EXPECT_EQ(control::lookupTimingPair(timing0Of(key), timing1Of(key)), timingOfRate(rate));
        codes.insert(codeOfRate(rate));
    }
    EXPECT_EQ(codes.size(), control::kTableCodeCount) << "every code has a pair";
}

// The two cases the derivation could get wrong by itself: a rate with two
// pairs, and the one capacity that is not the rate over 125.
TEST(TimingPairTable, TwoPairsFor250kAndTheCapacityOf666k) {
    EXPECT_EQ(control::lookupTimingPair(0x01, 0x1C), (BitTiming{5, 2000}));
    EXPECT_EQ(control::lookupTimingPair(0x03, 0x14), (BitTiming{5, 2000}));
    EXPECT_EQ(control::lookupTimingPair(0x80, 0xB6), (BitTiming{2, 5400}));
}

// Every other one of the 65536 keys is passed through: code = key, capacity 1.
TEST(TimingPairTable, EveryOtherKeyBecomesTheCodeWithCapacityOne) {
    uint32_t hits = 0;
    for (uint32_t key = 0; key <= 0xFFFF; ++key) {
        const BitTiming timing = control::lookupTimingPair(timing0Of(key), timing1Of(key));
        if (timing.frameCapacity != 1) {
            ++hits;
            continue;
        }
        ASSERT_EQ(timing.bitrateCode, key) << std::hex << "key " << key;
    }
    EXPECT_EQ(hits, std::size(kPairKeys));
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

TEST(TimingWordTable, EveryKeyGivesTheCodeAndCapacityOfTheRateItSelects) {
    std::set<uint32_t> codes;
    for (const uint32_t word : kWordKeys) {
        const uint32_t rate = rateOfTimingWord(word);
        SCOPED_TRACE(::testing::Message() << std::hex << "word " << word << std::dec << ", " << rate << " bit/s");
        EXPECT_EQ(control::lookupTimingWord(word), timingOfRate(rate));
        codes.insert(codeOfRate(rate));
    }
    for (const uint16_t key : kPairKeysAmongWords) {
        const uint32_t rate = rateOfTimingPair(timing0Of(key), timing1Of(key));
        SCOPED_TRACE(::testing::Message() << std::hex << "pair as a word " << key << std::dec << ", " << rate);
        EXPECT_EQ(control::lookupTimingWord(key), timingOfRate(rate));
        codes.insert(codeOfRate(rate));
    }
    EXPECT_EQ(codes.size(), control::kTableCodeCount) << "every code has a word";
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
    for (const uint16_t key : kPairKeys) {
        const BitTiming byWord = control::lookupTimingWord(key);
        if (byWord.frameCapacity == 1) continue;
        EXPECT_EQ(byWord, control::lookupTimingPair(timing0Of(key), timing1Of(key))) << std::hex << key;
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

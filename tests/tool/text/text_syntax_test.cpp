// SPDX-License-Identifier: MIT
// What the user types: channel addresses, cansend frames, bit rates,
// filters, numbers and send types, accepted and refused.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "text/text_syntax.h"
#include "text/tool_error.h"

namespace velmora::tool {
namespace {

// Runs parse and returns its usage error's message, or "" when it passed.
template <typename Parse>
std::string usageMessage(Parse parse) {
    // Only ToolError is caught, so an exception of another type leaves this function and fails the
    // calling test. A text that is wrongly accepted gives an empty message, in which
    // expectRefusals finds neither quote nor reason, so that fails as well.
    try {
        parse();
    } catch (const ToolError& error) {
        // Checked here once, so that every refusal table in these tests also proves the exit
        // status.
        EXPECT_EQ(error.exitStatus(), kExitUsage);
        return error.what();
    }
    return "";
}

// A text that must be refused and a fragment of the expected message. The fragment is searched for
// anywhere in it, so the wording around it may change without touching the tables.
struct Refusal {
    const char* text;
    const char* reason;
};

// Every refusal quotes the text and says what was wrong with it.
template <typename Parse>
void expectRefusals(std::span<const Refusal> cases, Parse parse) {
    for (const Refusal& c : cases) {
        const std::string message = usageMessage([&] { parse(c.text); });
        // The quotes are part of the search, so an empty text still checks something: the message
        // must contain two quotes side by side.
        EXPECT_NE(message.find(std::string("'") + c.text + "'"), std::string::npos) << c.text << ": " << message;
        EXPECT_NE(message.find(c.reason), std::string::npos) << c.text << ": " << message;
    }
}

TEST(ChannelAddress, AcceptsDeviceAndChannel) {
    const struct {
        const char* text;
        ChannelAddress expected;
    } cases[] = {{"0:0", {0, 0}}, {"0:1", {0, 1}},        {"15:1", {15, 1}},
                 {"7:0", {7, 0}}, {"velmora0.1", {0, 1}}, {"velmora15.0", {15, 0}}};
    // Both spellings lead to the same address: 0:1 and velmora0.1 are device 0, channel 1.
    for (const auto& c : cases) EXPECT_EQ(parseChannelAddress(c.text), c.expected) << c.text;
}

TEST(ChannelAddress, RefusesWithTheReason) {
    // Separator and prefix belong together: the colon goes with a bare number and the point with
    // the velmora name, so mixing them is refused. The text is split at the first colon, which is
    // why 0:1:1 is blamed on the channel, read as "1:1". An empty device or channel does not count
    // as 0.
    const Refusal cases[] = {
        {"", "expected DEV:CH"},
        {"0", "expected DEV:CH"},
        {"16:0", "device must be 0..15"},
        {":1", "device must be 0..15"},
        {"x:1", "device must be 0..15"},
        {"-1:0", "device must be 0..15"},
        {"0:2", "channel must be 0 or 1"},
        {"0:", "channel must be 0 or 1"},
        {"0:1x", "channel must be 0 or 1"},
        {"0:1:1", "channel must be 0 or 1"},
        {"velmora0:1", "expected DEV:CH (or velmoraDEV.CH)"},
        {"velmora16.0", "device must be 0..15"},
        {"velmora0.2", "channel must be 0 or 1"},
        {"0.1", "expected DEV:CH"},
    };
    expectRefusals(cases, [](const char* text) { parseChannelAddress(text); });
}

TEST(Frame, ParsesCansendSyntax) {
    // The number of identifier digits selects the format, not the value: 123# is standard while
    // 00000123# is extended with the same identifier. Dots may separate data bytes, and hex digits
    // and the R may be in either case.
    const struct {
        const char* text;
        uint32_t identifier;
        bool extended;
        bool remote;
        // Kept apart from data because a remote frame has a length but no bytes: 123#R8 asks for 8
        // and carries none.
        uint8_t length;
        std::vector<uint8_t> data;
    } cases[] = {
        {"123#DEADBEEF", 0x123, false, false, 4, {0xDE, 0xAD, 0xBE, 0xEF}},
        {"12345678#00", 0x12345678, true, false, 1, {0x00}},
        {"7FF#", 0x7FF, false, false, 0, {}},
        {"000#0102030405060708", 0x000, false, false, 8, {1, 2, 3, 4, 5, 6, 7, 8}},
        {"1FFFFFFF#FF", 0x1FFFFFFF, true, false, 1, {0xFF}},
        {"00000123#", 0x123, true, false, 0, {}},
        {"1ab#ef.01..23", 0x1AB, false, false, 3, {0xEF, 0x01, 0x23}},
        {"123#R", 0x123, false, true, 0, {}},
        {"123#r", 0x123, false, true, 0, {}},
        {"123#R8", 0x123, false, true, 8, {}},
        {"1ABCDEF0#R3", 0x1ABCDEF0, true, true, 3, {}},
    };
    for (const auto& c : cases) {
        const CanFrame frame = parseFrame(c.text);
        EXPECT_EQ(frame.identifier, c.identifier) << c.text;
        EXPECT_EQ(frame.extended_flag, c.extended) << c.text;
        EXPECT_EQ(frame.remote_flag, c.remote) << c.text;
        EXPECT_EQ(frame.data_length, c.length) << c.text;
        // All eight bytes are compared, so those past the given data must be zero. For a remote
        // frame that means the whole array.
        for (size_t i = 0; i < 8; ++i)
            EXPECT_EQ(frame.data[i], i < c.data.size() ? c.data[i] : 0) << c.text << " byte " << i;
    }
}

TEST(Frame, RefusesWithTheReason) {
    // The digit count is judged before the digits, so +12 has the right length and must fail as
    // not hex; a number parser that takes a sign would let it through. 800 has three digits but
    // lies one above 7FF. A dot is accepted only between two whole bytes, not inside one, at the
    // start or at the end.
    const Refusal cases[] = {
        {"123", "expected ID#DATA"},
        {"", "expected ID#DATA"},
        {"12#00", "3 (standard) or 8 (extended) hex digits"},
        {"1234#00", "3 (standard) or 8 (extended) hex digits"},
        {"123456789#00", "3 (standard) or 8 (extended) hex digits"},
        {"12G#00", "identifier is not hex"},
        {"+12#00", "identifier is not hex"},
        {"800#00", "standard identifier above 7FF"},
        {"20000000#00", "extended identifier above 1FFFFFFF"},
        {"123#1", "whole bytes"},
        {"123#GG", "hex bytes"},
        {"123#1.1", "hex bytes"},
        {"123#.11", "hex bytes"},
        {"123#11.", "hex bytes"},
        {"123#112233445566778899", "more than 8 data bytes"},
        {"123#R9", "R or R0..R8"},
        {"123#RR", "R or R0..R8"},
        {"123#R10", "R or R0..R8"},
    };
    expectRefusals(cases, [](const char* text) { parseFrame(text); });
}

// Each name's timing bytes, put through the 16 MHz formula, give its rate:
// a wrong byte in the table shows as a wrong rate.
TEST(Bitrate, NamesGiveTheirRate) {
    const struct {
        const char* name;
        uint32_t bitsPerSecond;
    } cases[] = {
        {"5k", 5000},     {"10k", 10000},   {"20k", 20000},   {"40k", 40000},   {"50k", 50000},
        {"80k", 80000},   {"100k", 100000}, {"125k", 125000}, {"200k", 200000}, {"250k", 250000},
        {"400k", 400000}, {"500k", 500000}, {"666k", 666667}, {"800k", 800000}, {"1M", 1000000},
    };
    // A name added to the tool's table without a row here stops the test, so no entry goes
    // unchecked.
    ASSERT_EQ(bitrateNames().size(), std::size(cases));
    for (const auto& c : cases) {
        const BusTiming timing = parseBitrate(c.name);
        // For 500k the bytes 0x00 and 0x1C give 16 MHz / (2 * 1 * 16) = 500000. For 666k the
        // result is 16 MHz / (2 * 1 * 12) = 666666.67, rounded to 666667, so the formula has to
        // round to the nearest whole number.
        EXPECT_EQ(bitsPerSecond(timing.timing0, timing.timing1), c.bitsPerSecond) << c.name;
        // The rate stored with the entry is checked apart from the computed one, since a wrong
        // value there would not show in the bytes.
        EXPECT_EQ(timing.bitsPerSecond, c.bitsPerSecond) << c.name;
    }
}

TEST(Bitrate, NamesMatchTheAdaptersTimingPairs) {
    // Different byte pairs can give the same rate: 0x01 and 0x14 make 16 MHz / (2 * 2 * 8), which
    // is 500000 just like 0x00 and 0x1C. The rate test cannot tell them apart, so the exact bytes
    // are pinned here. Two rows also show that the case of the unit does not matter.
    const struct {
        const char* name;
        uint8_t timing0;
        uint8_t timing1;
    } cases[] = {{"500k", 0x00, 0x1C}, {"1M", 0x00, 0x14},   {"5k", 0xBF, 0xFF},
                 {"666k", 0x80, 0xB6}, {"250K", 0x01, 0x1C}, {"1m", 0x00, 0x14}};
    for (const auto& c : cases) {
        const BusTiming timing = parseBitrate(c.name);
        EXPECT_EQ(timing.timing0, c.timing0) << c.name;
        EXPECT_EQ(timing.timing1, c.timing1) << c.name;
    }
}

TEST(Bitrate, RatesInBitsPerSecondWithOrWithoutAUnit) {
    // A number without a unit is in bit/s, and a decimal fraction is allowed before k or M. Both
    // 666666 and 666.667k must find the 666k entry, whose rate is no whole number, whereas 500001
    // in the refusal table finds nothing. A small m means mega too, as in 0.8m.
    const struct {
        const char* text;
        uint32_t bitsPerSecond;
    } cases[] = {{"500000", 500000},   {"500k", 500000},     {"500K", 500000}, {"0.5M", 500000},
                 {"1000000", 1000000}, {"1000k", 1000000},   {"1M", 1000000},  {"125000", 125000},
                 {"666666", 666667},   {"666.667k", 666667}, {"5000", 5000},   {"0.8m", 800000}};
    for (const auto& c : cases) EXPECT_EQ(parseBitrate(c.text).bitsPerSecond, c.bitsPerSecond) << c.text;
}

TEST(Bitrate, TakesRawTimingBytes) {
    // Raw bytes are hex with or without 0x, in one or two digits, and need not belong to a named
    // rate: 0x12 and 0x34 give 16 MHz / (2 * 19 * 10) = 42105.
    const struct {
        const char* text;
        uint8_t timing0;
        uint8_t timing1;
        uint32_t bitsPerSecond;
    } cases[] = {{"0x00:0x1C", 0x00, 0x1C, 500000},
                 {"03:1c", 0x03, 0x1C, 125000},
                 {"0x0:0x14", 0x00, 0x14, 1000000},
                 {"0x12:0x34", 0x12, 0x34, 42105}};
    for (const auto& c : cases) {
        const BusTiming timing = parseBitrate(c.text);
        EXPECT_EQ(timing.timing0, c.timing0) << c.text;
        EXPECT_EQ(timing.timing1, c.timing1) << c.text;
        EXPECT_EQ(timing.bitsPerSecond, c.bitsPerSecond) << c.text;
    }
}

TEST(Bitrate, RefusesListingTheNames) {
    // A well-formed rate without a table entry, such as 300k, is refused rather than rounded to a
    // neighbour. 500 means 500 bit/s, not 500k, hence the hint about the unit. A text with a
    // colon, or an empty one, gets the timing byte message instead; 0x100 does not fit in a byte.
    const Refusal cases[] = {
        {"300k", "5k, 10k"},         {"500", "also in bit/s"},        {"0x100:0x1C", "timing bytes"},
        {"0x00:", "timing bytes"},   {"0x00:0x1C:0", "timing bytes"}, {"", "timing bytes"},
        {"500001", "also in bit/s"}, {"k", "also in bit/s"},          {"1.5.0M", "also in bit/s"},
        {"-500k", "also in bit/s"}};
    expectRefusals(cases, [](const char* text) { parseBitrate(text); });
}

TEST(AcceptancePair, TakesCodeAndMaskInHex) {
    // The code is standard identifier 0x123 shifted left by 21, and the mask's 1 bits leave just
    // the 11 identifier bits to be compared.
    const AcceptanceFilter filter = parseAcceptancePair("0x24600000:0x001FFFFF");
    EXPECT_EQ(filter.code, 0x24600000u);
    EXPECT_EQ(filter.mask, 0x001FFFFFu);
    // The prefix is optional, and both ends of the 32-bit range must come through unchanged.
    const AcceptanceFilter bare = parseAcceptancePair("FFFFFFFF:0");
    EXPECT_EQ(bare.code, 0xFFFFFFFFu);
    EXPECT_EQ(bare.mask, 0u);
}

TEST(AcceptancePair, RefusesWithTheReason) {
    // Nine hex digits would overflow 32 bits, and a 0x with nothing after it is not a zero.
    const Refusal cases[] = {{"123", "expected CODE:MASK"},
                             {"1:", "expected CODE:MASK"},
                             {"123456789:0", "expected CODE:MASK"},
                             {"0x:0", "expected CODE:MASK"},
                             {"G:0", "expected CODE:MASK"}};
    expectRefusals(cases, [](const char* text) { parseAcceptancePair(text); });
}

CanFrame frameOf(const char* text) { return parseFrame(text); }

// Which frames each candump filter list passes.
TEST(FilterList, PassesAsCandumpDoes) {
    // A filter compares only the bits set in its mask. Bit 31 of the mask compares the frame
    // format and bit 30 the remote flag. So 123:7FF passes both formats, even 1FFFF123, whose low
    // 11 bits are 123, while 123:C00007FF passes standard data frames only.
    const struct {
        // A frame passes a comma-separated list when one filter matches, or all of them once j or
        // J is among the items. A tilde inverts a filter. An item starting with # sets the error
        // mask and matches no data frame, so a list of nothing else passes none, even when joined,
        // where "all match" would hold for an empty set.
        const char* filters;
        std::vector<const char*> passed;
        std::vector<const char*> refused;
    } cases[] = {
        {"123:7FF", {"123#", "123#R", "00000123#11", "1FFFF123#"}, {"124#", "00000124#", "023#"}},
        {"123:800007FF", {"123#", "123#R"}, {"00000123#", "124#"}},
        {"123:C00007FF", {"123#11"}, {"123#R", "00000123#"}},
        {"12345678:1FFFFFFF", {"12345678#", "12345678#R"}, {"12345679#", "678#"}},
        {"12345678:9FFFFFFF", {"12345678#"}, {"678#", "12345679#"}},
        {"100:700", {"100#", "1FF#", "00000155#"}, {"200#", "0FF#"}},
        {"123~7FF", {"124#", "00000124#"}, {"123#", "00000123#"}},
        {"123:7FF,200:7FF", {"123#", "200#"}, {"124#", "201#"}},
        {"#FFFFFFFF", {}, {"123#", "00000000#"}},
        {"123:7FF,#4", {"123#"}, {"124#"}},
        {"0:0", {"000#", "7FF#", "1FFFFFFF#R"}, {}},
        // Joined: every filter must match.
        {"100:700,123~7FF,j", {"100#", "1FF#", "00000155#"}, {"123#", "200#"}},
        {"J,100:700,100:80000000", {"100#", "1FF#"}, {"00000100#", "200#"}},
        {"123:7FF,j", {"123#", "00000123#"}, {"124#"}},
        {"j,#FFFFFFFF", {}, {"123#"}},
    };
    for (const auto& c : cases) {
        const FilterList list = parseFilterList(c.filters);
        for (const char* frame : c.passed) EXPECT_TRUE(list.passes(frameOf(frame))) << c.filters << " " << frame;
        for (const char* frame : c.refused) EXPECT_FALSE(list.passes(frameOf(frame))) << c.filters << " " << frame;
    }
    EXPECT_EQ(parseFilterList("123:7FF,#FFFFFFFF").errorMask, 0xFFFFFFFFu);
    // No # item leaves the error mask unset, which is not the same as a mask of 0.
    EXPECT_EQ(parseFilterList("123:7FF").errorMask, std::nullopt);
    // The error flag is no identifier bit: it is taken out of every mask.
    EXPECT_EQ(parseFilterList("123:FFFFFFFF").filters.front().mask, 0xDFFFFFFFu);
}

// An identifier of 8 hex digits is extended, whatever else it is: a 0x
// before it does not count, leading zeros do.
TEST(FilterList, EightDigitsMakeAnExtendedIdentifier) {
    // Only digits count, not characters: 0x123456 is eight characters long but has six digits, so
    // it is not extended. Nor does the value decide: 123456 is too large for a standard identifier
    // and still stays without the flag.
    const struct {
        const char* filter;
        uint32_t id;
        bool extended;
    } cases[] = {
        {"123:7FF", 0x123, false},
        {"0x123:0x7FF", 0x123, false},
        {"00000123:1FFFFFFF", 0x123, true},
        {"0x00000123:0x1FFFFFFF", 0x123, true},
        {"0X00000123:1FFFFFFF", 0x123, true},
        {"123456:7FF", 0x123456, false},
        {"0x123456:7FF", 0x123456, false},
        {"0x1234567:7FF", 0x1234567, false},
        {"12345678:1FFFFFFF", 0x12345678, true},
        {"00000123~1FFFFFFF", 0x123, true},
    };
    for (const auto& c : cases) {
        const FilterList list = parseFilterList(c.filter);
        // Stops before front() is called on an empty list.
        ASSERT_EQ(list.filters.size(), 1u) << c.filter;
        // The format is kept as a flag inside id, so it is masked out before the number is
        // compared.
        EXPECT_EQ(list.filters.front().id & ~kFilterExtended, c.id) << c.filter;
        EXPECT_EQ((list.filters.front().id & kFilterExtended) != 0, c.extended) << c.filter;
    }
}

TEST(FilterList, RefusesWithTheReason) {
    const Refusal cases[] = {{"123", "expected ID:MASK"},         {"123:", "expected ID:MASK"},
                             {"123:7FG", "expected ID:MASK"},     {"#", "expected ID:MASK"},
                             {"123456789:0", "expected ID:MASK"}, {"", "expected ID:MASK"}};
    expectRefusals(cases, [](const char* text) { parseFilterList(text); });
    // An empty item inside a list is refused too. The message quotes that item and not the whole
    // text, so expectRefusals, which looks for the full text, does not fit here.
    EXPECT_NE(usageMessage([] { parseFilterList("123:7FF,,200:7FF"); }).find("bad filter ''"), std::string::npos);
}

// The adapter compares a frame's compare word with its code wherever the
// mask has a 0 bit (standard: identifier << 21; extended: identifier << 3,
// remote bit 2, 0xFFFFFFFC tested); the same test as the library's.
bool adapterPasses(const AcceptanceFilter& pair, const CanFrame& frame) {
    // Standard 123 becomes 0x24600000. The widest extended identifier, 1FFFFFFF, becomes
    // 0xFFFFFFF8, so the shift loses no bits.
    const uint32_t compare = frame.extended_flag ? (frame.identifier << 3 | (frame.remote_flag ? 4u : 0u))
                                                 : (frame.identifier << 21 | (frame.remote_flag ? 1u << 20 : 0u));
    // For a standard frame only bits 21 to 31 count, so its remote bit at 20 is never compared;
    // for an extended frame the remote bit is.
    const uint32_t tested = frame.extended_flag ? 0xFFFFFFFCu : 0xFFE00000u;
    return ((compare ^ pair.code) & ~pair.mask & tested) == 0;
}

// A filter goes on the adapter only when the adapter then passes every
// frame the filter passes; the same frames of either format are tried.
TEST(FilterList, OnTheAdapterOnlyWhenNothingIsLost) {
    // 048C0000 and 048FFFFF are there because, shifted left by 3, they have the same top 11 bits
    // as standard 123. An adapter set for 123 passes them as well, which the test allows.
    const std::vector<const char*> frames = {"123#",      "123#R",     "124#",      "7FF#",      "000#",
                                             "00000123#", "048C0000#", "048FFFFF#", "12345678#", "12345678#R",
                                             "12345679#", "1FFFFFFF#", "00000000#", "0ABCDEF0#R"};
    // No pair is expected for a filter open to both formats, an inverted one, a list of two, or an
    // error mask alone. With 123:7FF the compared identifier bits would sit at 21 to 31 in a
    // standard frame but at 3 to 13 in an extended one.
    const struct {
        const char* filters;
        bool onAdapter;
    } cases[] = {
        {"123:800007FF", true},      {"123:C00007FF", true},      {"100:80000700", true},
        {"12345678:9FFFFFFF", true}, {"12345678:DFFFFFFF", true}, {"12345600:9FFFFF00", true},
        {"123:7FF", false},          {"123~800007FF", false},     {"123:800007FF,124:800007FF", false},
        {"#FFFFFFFF", false},
    };
    for (const auto& c : cases) {
        const FilterList list = parseFilterList(c.filters);
        const std::optional<AcceptanceFilter> pair = acceptancePairFor(list);
        EXPECT_EQ(pair.has_value(), c.onAdapter) << c.filters;
        if (!pair) continue;
        int refusedByAdapter = 0;
        for (const char* text : frames) {
            const CanFrame frame = frameOf(text);
            // Checked in one direction only: the adapter may let through frames that the list
            // refuses, but not the reverse.
            if (list.passes(frame)) {
                EXPECT_TRUE(adapterPasses(*pair, frame)) << c.filters << " loses " << text;
            }
            refusedByAdapter += !adapterPasses(*pair, frame);
        }
        // A pair that passes everything would satisfy the loop above, so at least one frame must
        // be held back.
        EXPECT_GT(refusedByAdapter, 0) << c.filters << ": the adapter would filter nothing";
    }
}

TEST(Number, TakesDecimalsFromTheMinimum) {
    // The last argument is the smallest accepted value, and the first is the name used in the
    // message.
    EXPECT_EQ(parseNumber("count", "1", 1), 1u);
    EXPECT_EQ(parseNumber("gap", "0", 0), 0u);
    EXPECT_EQ(parseNumber("count", "4294967295", 1), 4294967295u);
    // 4294967296 is one more than 32 bits hold and must be refused, not wrapped to 0. The first
    // row pins the message from its start, including the name passed in.
    const Refusal cases[] = {{"0", "bad count '0': expected a whole number from 1"},
                             {"-3", "from 1"},
                             {"1.5", "from 1"},
                             {"0x10", "from 1"},
                             {"4294967296", "from 1"},
                             {"", "from 1"}};
    expectRefusals(cases, [](const char* text) { parseNumber("count", text, 1); });
}

TEST(SendType, TakesDigitsAndNames) {
    const struct {
        const char* text;
        uint8_t sendType;
    } cases[] = {{"0", SEND_TYPE_NORMAL},         {"normal", SEND_TYPE_NORMAL},
                 {"1", SEND_TYPE_SINGLE},         {"single", SEND_TYPE_SINGLE},
                 {"2", SEND_TYPE_SELF_RECEPTION}, {"self", SEND_TYPE_SELF_RECEPTION},
                 {"3", SEND_TYPE_SINGLE_SELF},    {"single-self", SEND_TYPE_SINGLE_SELF}};
    for (const auto& c : cases) EXPECT_EQ(parseSendType(c.text), c.sendType) << c.text;
    // Unlike the units of bit rates, these names are case-sensitive. The reasons quote the first
    // and the last entry of the list in the message.
    const Refusal refusals[] = {{"4", "expected 0 normal"}, {"Normal", "expected 0 normal"}, {"", "3 single-self"}};
    expectRefusals(refusals, [](const char* text) { parseSendType(text); });
}

}  // namespace
}  // namespace velmora::tool

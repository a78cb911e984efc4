// SPDX-License-Identifier: MIT
// The parts of gen, replay and sniff that need no adapter: generated frame
// sequences, candump logs read back and mapped, and the sniff view's lines.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "frame_format.h"
#include "frame_generator.h"
#include "replay_log.h"
#include "sniff_table.h"
#include "tool_error.h"

namespace velmora::tool {
namespace {

// Checks the frame generator, the candump log parser with its channel mappings, and the sniff
// table purely through what they return. Generator tests turn three mode texts into settings, may
// then set flags on them, and compare the frames as text. The identifier is parsed against the
// 29-bit limit here because the extended flag is set only afterwards, so holding a standard
// identifier to 7FF is left to validate. Log and sniff tests go from text to frames and back to
// text in the same way.
GeneratorSettings settingsOf(const char* identifiers, const char* lengths, const char* data) {
    GeneratorSettings settings;
    settings.identifiers = parseGeneratorMode("identifier", identifiers, 0x1FFFFFFF);
    settings.lengths = parseGeneratorMode("length", lengths, 8);
    settings.data = parseGeneratorMode("data", data, ~uint64_t(0));
    return settings;
}

// Each call builds its own generator, so an incrementing sequence begins at 000 again whatever ran
// before.
std::vector<std::string> generated(const GeneratorSettings& settings, size_t count) {
    FrameGenerator generator(settings, 7);
    std::vector<std::string> texts;
    for (size_t i = 0; i < count; ++i) texts.push_back(frameText(generator.next()));
    return texts;
}

TEST(FrameGenerator, IncrementingAndFixedSequences) {
    // The length climbs from 0 to 8 and starts over, so the tenth frame, 009, is empty. The data
    // is a counter with its lowest byte first, cut to the length: the third frame has length 2 and
    // carries 02 00.
    EXPECT_EQ(generated(settingsOf("i", "i", "i"), 10),
              (std::vector<std::string>{"000#", "001#01", "002#0200", "003#030000", "004#04000000", "005#0500000000",
                                        "006#060000000000", "007#07000000000000", "008#0800000000000000", "009#"}));
    // Fixed data decides the length, four bytes here, even though the length mode is "r".
    EXPECT_EQ(generated(settingsOf("7FF", "r", "DEADBEEF"), 2),
              (std::vector<std::string>{"7FF#DEADBEEF", "7FF#DEADBEEF"}));
    GeneratorSettings extended = settingsOf("1ABCDEF0", "2", "i");
    extended.extended = true;
    EXPECT_EQ(generated(extended, 3), (std::vector<std::string>{"1ABCDEF0#0000", "1ABCDEF0#0100", "1ABCDEF0#0200"}));
    // A remote frame carries no data, so only its length shows, as R3, and the data mode has no
    // effect on the text.
    GeneratorSettings remote = settingsOf("i", "3", "r");
    remote.remote = true;
    EXPECT_EQ(generated(remote, 2), (std::vector<std::string>{"000#R3", "001#R3"}));
    // The standard identifiers wrap after 7FF.
    FrameGenerator wrapping(settingsOf("i", "0", "r"), 1);
    // These 2048 calls use up 000 to 7FF, so the next frame is the first one after the wrap.
    for (int i = 0; i < 0x800; ++i) wrapping.next();
    EXPECT_EQ(frameText(wrapping.next()), "000#");
}

TEST(FrameGenerator, RandomStaysInRangeAndVaries) {
    GeneratorSettings mix = settingsOf("r", "r", "r");
    mix.mix = true;
    FrameGenerator generator(mix, 99);
    std::set<uint32_t> identifiers;
    std::set<int> lengths;
    int extended = 0;
    int remote = 0;
    for (int i = 0; i < 2000; ++i) {
        const CanFrame frame = generator.next();
        // The limit depends on the kind of each frame, since the mix holds standard and extended
        // ones.
        EXPECT_LE(frame.identifier, frame.extended_flag ? 0x1FFFFFFFu : 0x7FFu);
        EXPECT_LE(frame.data_length, 8);
        identifiers.insert(frame.identifier);
        lengths.insert(frame.data_length);
        extended += frame.extended_flag;
        remote += frame.remote_flag;
    }
    // Repeats are expected among standard frames: about 1000 draws from 2048 identifiers give some
    // 790 different ones. The 1000 or so extended frames hardly ever repeat, which makes about
    // 1790 in all, well above the bound.
    EXPECT_GT(identifiers.size(), 1500u);
    EXPECT_EQ(lengths.size(), 9u);
    // The bounds lie around 1000 and 500 of the 2000 frames, that is half extended and a quarter
    // remote, with room for chance.
    EXPECT_GT(extended, 800);
    EXPECT_LT(extended, 1200);
    EXPECT_GT(remote, 300);
    EXPECT_LT(remote, 700);
}

TEST(FrameGenerator, Refusals) {
    EXPECT_THROW(parseGeneratorMode("length", "9", 8), ToolError);
    EXPECT_THROW(parseGeneratorMode("identifier", "x", 0x1FFFFFFF), ToolError);
    // Three digits do not make whole bytes, and the nine bytes of the next case are more than a
    // frame holds.
    EXPECT_THROW(parseGeneratorMode("data", "123", ~uint64_t(0)), ToolError);
    EXPECT_THROW(parseGeneratorMode("data", "112233445566778899", ~uint64_t(0)), ToolError);
    // Both of these parse and are refused only by validate, which looks at the settings together:
    // 800 is above 7FF without the extended flag, and length 3 contradicts the two bytes of 1122.
    EXPECT_THROW(validate(settingsOf("800", "r", "r")), ToolError);
    EXPECT_THROW(validate(settingsOf("100", "3", "1122")), ToolError);
    GeneratorSettings extended = settingsOf("800", "2", "1122");
    extended.extended = true;
    EXPECT_NO_THROW(validate(extended));
}

TEST(CandumpLog, ReadsFramesAndSkipsErrorFrames) {
    // The fractions have one, six and nine digits, one line carries a trailing R and the last ends
    // in a carriage return. The bit 0x20000000 in 20000284 marks an error frame.
    const CandumpLog log = parseCandumpLog(
        "(1766534400.000001) velmora0.1 123#1122\n"
        "\n"
        "(1766534400.250000) can0 12345678#R2 R\n"
        "(1766534400.5) velmora0.0 20000284#0010000000000080\n"
        "(1766534401.123456789) velmora0.1 7FF#\r\n",
        "bus.log");
    // Five lines leave three entries: the empty one is dropped silently and the error frame is
    // only counted.
    ASSERT_EQ(log.entries.size(), 3u);
    EXPECT_EQ(log.errorFrames, 1u);
    EXPECT_EQ(log.entries[0].timestampUs, 1'766'534'400'000'001);
    EXPECT_EQ(log.entries[0].interface, "velmora0.1");
    EXPECT_EQ(frameText(log.entries[0].frame), "123#1122");
    EXPECT_EQ(log.entries[1].interface, "can0");
    EXPECT_EQ(frameText(log.entries[1].frame), "12345678#R2");
    // Digits beyond microseconds are cut off, not rounded: .123456789 becomes 123456, where
    // rounding would give 123457.
    EXPECT_EQ(log.entries[2].timestampUs, 1'766'534'401'123'456);
}

TEST(CandumpLog, RefusesNamingTheLine) {
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"(1.000000) velmora0.1 123#11\nnonsense\n", "bus.log line 2: expected a candump log line"},
        {"1.000000 velmora0.1 123#11\n", "bus.log line 1: expected a candump log line"},
        {"(1.x) velmora0.1 123#11\n", "bus.log line 1: expected"},
        {"(1.000000) velmora0.1\n", "bus.log line 1: expected"},
        {"(1.000000) velmora0.1 123#11 X\n", "bus.log line 1: expected"},
        {"(1.000000) velmora0.1 123#GG\n", "bus.log line 1: bad frame '123#GG'"},
        {"(1.000000) velmora0.1 123##311\n", "bus.log line 1: a CAN FD frame"},
    };
    for (const auto& c : cases) {
        try {
            parseCandumpLog(c.text, "bus.log");
            ADD_FAILURE() << c.text << " accepted";
        } catch (const ToolError& error) {
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test and a case may give just the beginning of its message.
            EXPECT_EQ(std::string(error.what()).rfind(c.message, 0), 0u) << error.what();
        }
    }
}

TEST(CandumpLog, ChannelMappings) {
    const std::vector<ChannelMapping> none;
    // Without mappings a name such as velmora1.0 is its own destination, while can0 names no
    // channel and is refused.
    EXPECT_EQ(destinationOf("velmora1.0", none), (ChannelAddress{1, 0}));
    EXPECT_THROW(destinationOf("can0", none), ToolError);
    // The destination stands left of the equals sign and the logged name right of it, so frames
    // logged on velmora0.1 go to adapter 2, channel 0.
    const std::vector<ChannelMapping> mapped = {parseChannelMapping("0:1=can0"),
                                                parseChannelMapping("velmora2.0=velmora0.1")};
    EXPECT_EQ(destinationOf("can0", mapped), (ChannelAddress{0, 1}));
    EXPECT_EQ(destinationOf("velmora0.1", mapped), (ChannelAddress{2, 0}));
    // Once there are mappings, a name they do not list has no destination, even one that would do
    // without them.
    EXPECT_EQ(destinationOf("velmora0.0", mapped), std::nullopt);
    for (const char* bad : {"0:1", "0:1=", "=can0", "0:2=can0"})
        EXPECT_THROW(parseChannelMapping(bad), ToolError) << bad;
}

CanFrame frameOf(const char* text) { return parseFrame(text); }

TEST(SniffTable, OneLinePerIdentifierWithCountRateAndChanges) {
    SniffTable table;
    // The frames are added out of order on purpose of the comparison below, where lines are sorted
    // by channel and then by identifier.
    table.add({0, 1}, frameOf("123#112233"));
    table.add({0, 1}, frameOf("123#112299"));
    table.add({0, 0}, frameOf("00000123#R"));
    table.add({0, 1}, frameOf("100#AA"));
    // The rate is the number of frames since the last refresh divided by the seconds given: two
    // frames in 0.5 s make 4/s, one makes 2/s.
    table.refresh(0.5);
    EXPECT_EQ(table.lines(false),
              (std::vector<std::string>{
                  "velmora0.0  00000123  [0]                                  remote  count 1  rate 2/s",
                  "velmora0.1  100       [1]  AA                               count 1  rate 2/s",
                  "velmora0.1  123       [3]  11  22  99*                      count 2  rate 4/s"}));
    // Highlighted in reverse video on a terminal.
    EXPECT_NE(table.lines(true)[2].find(" 11 22 \x1b[7m99\x1b[0m"), std::string::npos) << table.lines(true)[2];
    // The next period starts without marks and counts its own rate.
    table.add({0, 1}, frameOf("123#112299"));
    // One frame in 1.0 s gives 1/s, while the count runs on to 3. Identifier 100 received nothing,
    // so its rate falls to 0 but its line stays.
    table.refresh(1.0);
    EXPECT_EQ(table.lines(false)[2], "velmora0.1  123       [3]  11  22  99                       count 3  rate 1/s");
    EXPECT_EQ(table.lines(false)[1], "velmora0.1  100       [1]  AA                               count 1  rate 0/s");
}

}  // namespace
}  // namespace velmora::tool

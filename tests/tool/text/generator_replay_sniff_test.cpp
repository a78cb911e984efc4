// SPDX-License-Identifier: MIT
// The parts of gen, replay and sniff that need no adapter: generated frame
// sequences, candump logs read back and mapped, and the sniff view's lines.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "text/frame_format.h"
#include "text/frame_generator.h"
#include "text/replay_log.h"
#include "text/sniff_table.h"
#include "text/tool_error.h"

namespace velmora::tool {
namespace {

GeneratorSettings settingsOf(const char* identifiers, const char* lengths, const char* data) {
    GeneratorSettings settings;
    settings.identifiers = parseGeneratorMode("identifier", identifiers, 0x1FFFFFFF);
    settings.lengths = parseGeneratorMode("length", lengths, 8);
    settings.data = parseGeneratorMode("data", data, ~uint64_t(0));
    return settings;
}

std::vector<std::string> generated(const GeneratorSettings& settings, size_t count) {
    FrameGenerator generator(settings, 7);
    std::vector<std::string> texts;
    for (size_t i = 0; i < count; ++i) texts.push_back(frameText(generator.next()));
    return texts;
}

TEST(FrameGenerator, IncrementingAndFixedSequences) {
    EXPECT_EQ(generated(settingsOf("i", "i", "i"), 10),
              (std::vector<std::string>{"000#", "001#01", "002#0200", "003#030000", "004#04000000", "005#0500000000",
                                        "006#060000000000", "007#07000000000000", "008#0800000000000000", "009#"}));
    EXPECT_EQ(generated(settingsOf("7FF", "r", "DEADBEEF"), 2),
              (std::vector<std::string>{"7FF#DEADBEEF", "7FF#DEADBEEF"}));
    GeneratorSettings extended = settingsOf("1ABCDEF0", "2", "i");
    extended.extended = true;
    EXPECT_EQ(generated(extended, 3), (std::vector<std::string>{"1ABCDEF0#0000", "1ABCDEF0#0100", "1ABCDEF0#0200"}));
    GeneratorSettings remote = settingsOf("i", "3", "r");
    remote.remote = true;
    EXPECT_EQ(generated(remote, 2), (std::vector<std::string>{"000#R3", "001#R3"}));
    // The standard identifiers wrap after 7FF.
    FrameGenerator wrapping(settingsOf("i", "0", "r"), 1);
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
        EXPECT_LE(frame.identifier, frame.extended_flag ? 0x1FFFFFFFu : 0x7FFu);
        EXPECT_LE(frame.data_length, 8);
        identifiers.insert(frame.identifier);
        lengths.insert(frame.data_length);
        extended += frame.extended_flag;
        remote += frame.remote_flag;
    }
    EXPECT_GT(identifiers.size(), 1500u);
    EXPECT_EQ(lengths.size(), 9u);
    EXPECT_GT(extended, 800);
    EXPECT_LT(extended, 1200);
    EXPECT_GT(remote, 300);
    EXPECT_LT(remote, 700);
}

TEST(FrameGenerator, Refusals) {
    EXPECT_THROW(parseGeneratorMode("length", "9", 8), ToolError);
    EXPECT_THROW(parseGeneratorMode("identifier", "x", 0x1FFFFFFF), ToolError);
    EXPECT_THROW(parseGeneratorMode("data", "123", ~uint64_t(0)), ToolError);
    EXPECT_THROW(parseGeneratorMode("data", "112233445566778899", ~uint64_t(0)), ToolError);
    EXPECT_THROW(validate(settingsOf("800", "r", "r")), ToolError);
    EXPECT_THROW(validate(settingsOf("100", "3", "1122")), ToolError);
    GeneratorSettings extended = settingsOf("800", "2", "1122");
    extended.extended = true;
    EXPECT_NO_THROW(validate(extended));
}

TEST(CandumpLog, ReadsFramesAndSkipsErrorFrames) {
    const CandumpLog log = parseCandumpLog(
        "(1766534400.000001) velmora0.1 123#1122\n"
        "\n"
        "(1766534400.250000) can0 12345678#R2 R\n"
        "(1766534400.5) velmora0.0 20000284#0010000000000080\n"
        "(1766534401.123456789) velmora0.1 7FF#\r\n",
        "bus.log");
    ASSERT_EQ(log.entries.size(), 3u);
    EXPECT_EQ(log.errorFrames, 1u);
    EXPECT_EQ(log.entries[0].timestampUs, 1'766'534'400'000'001);
    EXPECT_EQ(log.entries[0].interface, "velmora0.1");
    EXPECT_EQ(frameText(log.entries[0].frame), "123#1122");
    EXPECT_EQ(log.entries[1].interface, "can0");
    EXPECT_EQ(frameText(log.entries[1].frame), "12345678#R2");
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
            EXPECT_EQ(std::string(error.what()).rfind(c.message, 0), 0u) << error.what();
        }
    }
}

// The time of a log line as candump writes it and as people shorten it;
// times beyond what a signed 64-bit microsecond count holds are refused
// with the line, never wrapped or read as another time.
TEST(CandumpLog, TimeSpellings) {
    const struct {
        const char* time;
        int64_t microseconds;
    } accepted[] = {
        {"(1.5)", 1'500'000},
        {"(1.000005)", 1'000'005},
        {"(0.000001)", 1},
        {"(0000000012.345678)", 12'345'678},
        {"(1766534400.123456789)", 1'766'534'400'123'456},
        {"(9223372036853.999999)", 9'223'372'036'853'999'999},
    };
    for (const auto& c : accepted) {
        const LogLine line = parseLogLine(std::string(c.time) + " velmora0.1 123#11", "bus.log line 1: ");
        ASSERT_EQ(line.kind, LogLine::Kind::kFrame) << c.time;
        EXPECT_EQ(line.entry.timestampUs, c.microseconds) << c.time;
    }
    const struct {
        const char* time;
        const char* message;
    } refused[] = {
        {"(9223372036854.000000)", "bus.log line 4: time '(9223372036854.000000)' is beyond the latest"},
        {"(9300000000000.000000)", "bus.log line 4: time '(9300000000000.000000)' is beyond the latest"},
        {"(18446744073709551615.0)", "bus.log line 4: time '(18446744073709551615.0)' is beyond the latest"},
        {"(999999999999999999999999999.5)", "bus.log line 4: time"},
        {"(1.)", "bus.log line 4: expected a candump log line"},
        {"(.5)", "bus.log line 4: expected a candump log line"},
        {"(1.1234567890)", "bus.log line 4: expected a candump log line"},
        {"(-1.5)", "bus.log line 4: expected a candump log line"},
        {"(+1.5)", "bus.log line 4: expected a candump log line"},
        {"(1,5)", "bus.log line 4: expected a candump log line"},
        {"(1.5", "bus.log line 4: expected a candump log line"},
    };
    for (const auto& c : refused) {
        try {
            parseLogLine(std::string(c.time) + " velmora0.1 123#11", "bus.log line 4: ");
            ADD_FAILURE() << c.time << " accepted";
        } catch (const ToolError& error) {
            EXPECT_EQ(std::string(error.what()).rfind(c.message, 0), 0u) << error.what();
        }
    }
}

// canplayer's comments and empty lines carry nothing; a direction mark
// after the frame is allowed.
TEST(CandumpLog, CommentsAndEmptyLinesAreNothing) {
    for (const char* text : {"", "   ", "\t\r", "# a comment", "  # (1.0) velmora0.1 123#11", "#"})
        EXPECT_EQ(parseLogLine(text, "x: ").kind, LogLine::Kind::kNothing) << text;
    EXPECT_EQ(parseLogLine("(1.0) velmora0.1 123#11 T", "x: ").kind, LogLine::Kind::kFrame);
    EXPECT_EQ(parseLogLine("(1.0) velmora0.1 20000004#0000000000000000", "x: ").kind, LogLine::Kind::kErrorFrame);
    EXPECT_THROW(parseLogLine("(1.0) velmora0.1 123#11 # trailing", "x: "), ToolError);
}

// A bad line is quoted, but never more than 80 characters of it, and junk
// bytes show as '?': the message stays one short line.
TEST(CandumpLog, ARefusalQuotesAtMostEightyCharacters) {
    const std::string junk = std::string(300, 'x') + std::string(10, '\0') + "\x1b[2J";
    for (const std::string& line :
         {junk, "(1.0) velmora0.1 123#" + std::string(500, 'A'), "(1.0) velmora0.1 " + std::string(200, '\x7f'),
          "(1.0) " + std::string(200, 'n') + " 123#11 R"}) {
        try {
            destinationOf(parseLogLine(line, "bus.log line 9: ").entry.interface, {});
            ADD_FAILURE() << "accepted";
        } catch (const ToolError& error) {
            const std::string message = error.what();
            EXPECT_EQ(message.find('\0'), std::string::npos);
            EXPECT_EQ(message.find('\x1b'), std::string::npos);
            const size_t open = message.find('\'');
            ASSERT_NE(open, std::string::npos) << message;
            const size_t close = message.find('\'', open + 1);
            ASSERT_NE(close, std::string::npos) << message;
            EXPECT_LE(close - open - 1, kQuotedCharacters) << message;
            EXPECT_LT(message.size(), 250u) << message;
        }
    }
    EXPECT_EQ(quotedExcerpt(std::string(80, 'a')), "'" + std::string(80, 'a') + "'");
    EXPECT_EQ(quotedExcerpt(std::string(81, 'a')), "'" + std::string(80, 'a') + "'...");
    EXPECT_EQ(quotedExcerpt(std::string("a\tb\xc3\xa9")),
              "'a?b?"
              "?'");
}

// A file read in small, uneven pieces, as a pipe hands them out.
LogLineReader::ReadSome readerOf(std::FILE* file) {
    return [file, piece = size_t(0)](char* buffer, size_t size) mutable {
        piece = piece % 4093 + 777;
        return long(std::fread(buffer, 1, std::min(size, piece), file));
    };
}

// Lines as they come from a file in blocks: every line back whole, the
// last one without its line end too; an overlong line (a file without line
// ends) is refused with its number as soon as it is too long.
TEST(LogLineReader, ReadsLinesAcrossBlocksAndRefusesOverlongOnes) {
    std::string text;
    std::vector<std::string> expected;
    for (int i = 0; text.size() < 200'000; ++i) {
        expected.push_back("(1." + std::to_string(i) + ") velmora0.1 123#" + std::string(size_t(i % 7) * 2, 'A'));
        text += expected.back() + (i % 3 == 0 ? "\r\n" : "\n");
    }
    expected.push_back(std::string(LogLineReader::kLongestLine, 'z'));
    text += expected.back();  // the longest allowed, without a line end
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    std::fwrite(text.data(), 1, text.size(), file);
    std::rewind(file);
    LogLineReader reader(readerOf(file), "bus.log");
    std::string line;
    for (size_t i = 0; i < expected.size(); ++i) {
        ASSERT_EQ(reader.next(line), LogLineReader::Result::kLine) << i;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        ASSERT_EQ(line, expected[i]) << i;
        EXPECT_EQ(reader.lineNumber(), i + 1);
    }
    EXPECT_EQ(reader.next(line), LogLineReader::Result::kEnd);
    std::fclose(file);

    for (const char filler : {'\0', 'x'}) {
        std::FILE* overlong = std::tmpfile();
        ASSERT_NE(overlong, nullptr);
        const std::string first = "(1.0) velmora0.1 123#11\n";
        const std::string endless(1'000'000, filler);
        std::fwrite(first.data(), 1, first.size(), overlong);
        std::fwrite(endless.data(), 1, endless.size(), overlong);
        std::rewind(overlong);
        LogLineReader overlongReader(readerOf(overlong), "zero.log");
        ASSERT_EQ(overlongReader.next(line), LogLineReader::Result::kLine);
        try {
            overlongReader.next(line);
            ADD_FAILURE() << "an overlong line accepted";
        } catch (const ToolError& error) {
            const std::string message = error.what();
            EXPECT_EQ(message.rfind("zero.log line 2: a line of more than 4096 characters", 0), 0u) << message;
            EXPECT_NE(message.find("'" + std::string(80, filler == 'x' ? 'x' : '?') + "'..."), std::string::npos)
                << message;
        }
        std::fclose(overlong);
    }
}

TEST(CandumpLog, LoopCounts) {
    EXPECT_EQ(parseLoopCount("1"), 1u);
    EXPECT_EQ(parseLoopCount("25"), 25u);
    EXPECT_EQ(parseLoopCount("i"), std::nullopt);
    for (const char* bad : {"0", "-1", "x", "", "1.5", "99999999999", "I"})
        EXPECT_THROW(parseLoopCount(bad), ToolError) << bad;
}

TEST(CandumpLog, ChannelMappings) {
    const std::vector<ChannelMapping> none;
    EXPECT_EQ(destinationOf("velmora1.0", none), (ChannelAddress{1, 0}));
    EXPECT_THROW(destinationOf("can0", none), ToolError);
    const std::vector<ChannelMapping> mapped = {parseChannelMapping("0:1=can0"),
                                                parseChannelMapping("velmora2.0=velmora0.1")};
    EXPECT_EQ(destinationOf("can0", mapped), (ChannelAddress{0, 1}));
    EXPECT_EQ(destinationOf("velmora0.1", mapped), (ChannelAddress{2, 0}));
    EXPECT_EQ(destinationOf("velmora0.0", mapped), std::nullopt);
    for (const char* bad : {"0:1", "0:1=", "=can0", "0:2=can0"})
        EXPECT_THROW(parseChannelMapping(bad), ToolError) << bad;
}

CanFrame frameOf(const char* text) { return parseFrame(text); }

TEST(SniffTable, OneLinePerIdentifierWithCountRateAndChanges) {
    SniffTable table;
    table.add({0, 1}, frameOf("123#112233"));
    table.add({0, 1}, frameOf("123#112299"));
    table.add({0, 0}, frameOf("00000123#R"));
    table.add({0, 1}, frameOf("100#AA"));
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
    table.refresh(1.0);
    EXPECT_EQ(table.lines(false)[2], "velmora0.1  123       [3]  11  22  99                       count 3  rate 1/s");
    EXPECT_EQ(table.lines(false)[1], "velmora0.1  100       [1]  AA                               count 1  rate 0/s");
}

}  // namespace
}  // namespace velmora::tool

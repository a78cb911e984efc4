// SPDX-License-Identifier: MIT
// Frames written out: cansend text, candump log lines and screen lines, and
// the adapter's 32-bit timestamps carried over their wrap.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "text/frame_format.h"
#include "text/text_syntax.h"
#include "text/tool_error.h"

namespace velmora::tool {
namespace {

CanFrame frame(uint32_t identifier, bool extended, bool remote, uint8_t length, std::initializer_list<uint8_t> data) {
    CanFrame f{};
    f.identifier = identifier;
    f.extended_flag = extended;
    f.remote_flag = remote;
    f.data_length = length;
    std::copy(data.begin(), data.end(), f.data);
    return f;
}

struct FormatCase {
    CanFrame frame;
    uint64_t timestampUs;
    ChannelAddress address;
    const char* log;
    const char* screen;
};

const FormatCase kFormatCases[] = {
    {frame(0x123, false, false, 2, {0x11, 0x22}),
     12'345'678,
     {0, 1},
     "(0000000012.345678) velmora0.1 123#1122",
     "(0000000012.345678)  velmora0.1  123   [2]  11 22"},
    {frame(0x12345678, true, false, 1, {0x00}),
     0,
     {15, 0},
     "(0000000000.000000) velmora15.0 12345678#00",
     "(0000000000.000000)  velmora15.0  12345678   [1]  00"},
    {frame(0x5, false, false, 0, {}),
     1'000'000,
     {3, 1},
     "(0000000001.000000) velmora3.1 005#",
     "(0000000001.000000)  velmora3.1  005   [0]  "},
    {frame(0x7FF, false, true, 0, {}),
     999'999,
     {0, 0},
     "(0000000000.999999) velmora0.0 7FF#R",
     "(0000000000.999999)  velmora0.0  7FF   [0]  remote request"},
    {frame(0x00000001, true, true, 3, {0xAA}),
     4'294'967'296ull,
     {1, 1},
     "(0000004294.967296) velmora1.1 00000001#R3",
     "(0000004294.967296)  velmora1.1  00000001   [3]  remote request"},
    {frame(0x1FFFFFFF, true, false, 8, {1, 2, 3, 4, 5, 6, 7, 0xFF}),
     86'400'000'000ull,
     {0, 1},
     "(0000086400.000000) velmora0.1 1FFFFFFF#01020304050607FF",
     "(0000086400.000000)  velmora0.1  1FFFFFFF   [8]  01 02 03 04 05 06 07 FF"},
    // A received length above 8 (stored as the adapter sent it) shows the 8 bytes there are.
    {frame(0x100, false, false, 15, {1, 2, 3, 4, 5, 6, 7, 8}),
     5,
     {0, 0},
     "(0000000000.000005) velmora0.0 100#0102030405060708",
     "(0000000000.000005)  velmora0.0  100   [8]  01 02 03 04 05 06 07 08"},
};

TEST(FrameFormat, LogLines) {
    for (const FormatCase& c : kFormatCases) EXPECT_EQ(logLine(c.timestampUs, c.address, c.frame), c.log);
}

TEST(FrameFormat, ScreenLines) {
    for (const FormatCase& c : kFormatCases) EXPECT_EQ(screenLine(c.timestampUs, c.address, c.frame), c.screen);
}

// The frame part of a log line is cansend syntax: parsing it gives the frame back.
TEST(FrameFormat, FrameTextParsesBack) {
    for (const FormatCase& c : kFormatCases) {
        const std::string text = frameText(c.frame);
        const CanFrame parsed = parseFrame(text);
        EXPECT_EQ(parsed.identifier, c.frame.identifier) << text;
        EXPECT_EQ(parsed.extended_flag, c.frame.extended_flag) << text;
        EXPECT_EQ(parsed.remote_flag, c.frame.remote_flag) << text;
        EXPECT_EQ(parsed.data_length, std::min<uint8_t>(c.frame.data_length, 8)) << text;
        if (c.frame.remote_flag) continue;
        for (uint8_t i = 0; i < parsed.data_length; ++i) EXPECT_EQ(parsed.data[i], c.frame.data[i]) << text;
    }
}

// A fixed local time: the date part of style A comes from it alone.
std::tm fixedLocalTime(int64_t seconds) {
    std::tm local{};
    local.tm_year = 2026 - 1900;
    local.tm_mon = 11;
    local.tm_mday = 24;
    local.tm_hour = 1;
    local.tm_min = 2;
    local.tm_sec = static_cast<int>(seconds % 60);
    return local;
}

TEST(TimestampText, CandumpStyles) {
    const int64_t times[] = {1'766'534'400'000'001, 1'766'534'400'250'000, 1'766'534'412'000'000};
    const struct {
        const char* style;
        std::vector<const char*> texts;
    } cases[] = {
        {"a", {"(1766534400.000001)", "(1766534400.250000)", "(1766534412.000000)"}},
        {"A", {"(2026-12-24 01:02:00.000001)", "(2026-12-24 01:02:00.250000)", "(2026-12-24 01:02:12.000000)"}},
        {"d", {"(000.000000)", "(000.249999)", "(011.750000)"}},
        {"z", {"(000.000000)", "(000.249999)", "(011.999999)"}},
    };
    for (const auto& c : cases) {
        TimestampText stamps(parseTimestampStyle(c.style), fixedLocalTime);
        for (size_t i = 0; i < std::size(times); ++i) EXPECT_EQ(stamps.next(times[i]), c.texts[i]) << c.style;
    }
    for (const char* bad : {"", "b", "aa", "Z"}) EXPECT_THROW(parseTimestampStyle(bad), ToolError) << bad;
}

TEST(FrameFormat, ScreenLineWithoutTimestamp) {
    EXPECT_EQ(screenLine("", {0, 1}, parseFrame("123#11")), "velmora0.1  123   [1]  11");
}

TEST(FrameFormat, InterfaceNames) {
    EXPECT_EQ(interfaceName({0, 0}), "velmora0.0");
    EXPECT_EQ(interfaceName({15, 1}), "velmora15.1");
}

}  // namespace
}  // namespace velmora::tool

// SPDX-License-Identifier: MIT
// The slcan protocol as text: every command a client may send, valid and
// not, the lines the server writes in the forms python-can and the kernel's
// slcan driver read, and the splitting of a byte stream into lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "text/slcan_protocol.h"

namespace velmora::tool::slcan {
namespace {

CanFrame frameOf(uint32_t identifier, bool extended, bool remote, std::vector<uint8_t> data, uint8_t length) {
    CanFrame frame{};
    frame.identifier = identifier;
    frame.extended_flag = extended;
    frame.remote_flag = remote;
    frame.data_length = length;
    std::copy(data.begin(), data.end(), frame.data);
    return frame;
}

TEST(SlcanCommands, FramesOfEveryKind) {
    struct Case {
        const char* line;
        CanFrame frame;
    };
    const Case cases[] = {
        {"t1230", frameOf(0x123, false, false, {}, 0)},
        {"t7FF3112233", frameOf(0x7FF, false, false, {0x11, 0x22, 0x33}, 3)},
        {"t0008a1b2c3d4e5f60718", frameOf(0x000, false, false, {0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x07, 0x18}, 8)},
        {"T1FFFFFFF2AA55", frameOf(0x1FFFFFFF, true, false, {0xAA, 0x55}, 2)},
        {"T000000050", frameOf(0x5, true, false, {}, 0)},
        {"r1238", frameOf(0x123, false, true, {}, 8)},
        {"R123456781", frameOf(0x12345678, true, true, {}, 1)},
    };
    for (const Case& c : cases) {
        const Command command = parseCommand(c.line);
        ASSERT_EQ(command.kind, CommandKind::Frame) << c.line;
        EXPECT_EQ(command.frame.identifier, c.frame.identifier) << c.line;
        EXPECT_EQ(command.frame.extended_flag, c.frame.extended_flag) << c.line;
        EXPECT_EQ(command.frame.remote_flag, c.frame.remote_flag) << c.line;
        EXPECT_EQ(command.frame.data_length, c.frame.data_length) << c.line;
        EXPECT_EQ(std::memcmp(command.frame.data, c.frame.data, 8), 0) << c.line;
    }
}

TEST(SlcanCommands, SettingsAndQueries) {
    EXPECT_EQ(parseCommand("").kind, CommandKind::Empty);
    EXPECT_EQ(parseCommand("O").kind, CommandKind::Open);
    EXPECT_EQ(parseCommand("L").kind, CommandKind::OpenListenOnly);
    EXPECT_EQ(parseCommand("C").kind, CommandKind::Close);
    EXPECT_EQ(parseCommand("V").kind, CommandKind::Version);
    EXPECT_EQ(parseCommand("v").kind, CommandKind::SoftwareVersion);
    EXPECT_EQ(parseCommand("N").kind, CommandKind::SerialNumber);
    EXPECT_EQ(parseCommand("F").kind, CommandKind::StatusFlags);
    EXPECT_TRUE(parseCommand("Z1").timestampsOn);
    EXPECT_EQ(parseCommand("Z0").kind, CommandKind::Timestamps);
    EXPECT_FALSE(parseCommand("Z0").timestampsOn);
    const Command code = parseCommand("M24600000");
    EXPECT_EQ(code.kind, CommandKind::AcceptanceCode);
    EXPECT_EQ(code.value, 0x24600000u);
    const Command mask = parseCommand("m001fffff");
    EXPECT_EQ(mask.kind, CommandKind::AcceptanceMask);
    EXPECT_EQ(mask.value, 0x001FFFFFu);
}

// S0..S8 are the adapter's pairs for the rates the protocol names; sXXYY
// goes to the adapter as it is.
TEST(SlcanCommands, BitRates) {
    struct Case {
        const char* line;
        uint8_t timing0, timing1;
        uint32_t bitsPerSecond;
    };
    const Case cases[] = {
        {"S0", 0x31, 0x1C, 10'000},     {"S1", 0x18, 0x1C, 20'000},     {"S2", 0x09, 0x1C, 50'000},
        {"S3", 0x04, 0x1C, 100'000},    {"S4", 0x03, 0x1C, 125'000},    {"S5", 0x01, 0x1C, 250'000},
        {"S6", 0x00, 0x1C, 500'000},    {"S7", 0x00, 0x16, 800'000},    {"S8", 0x00, 0x14, 1'000'000},
        {"s031C", 0x03, 0x1C, 125'000}, {"s801C", 0x80, 0x1C, 500'000},
    };
    for (const Case& c : cases) {
        const Command command = parseCommand(c.line);
        ASSERT_EQ(command.kind, CommandKind::Bitrate) << c.line;
        EXPECT_EQ(command.timing.timing0, c.timing0) << c.line;
        EXPECT_EQ(command.timing.timing1, c.timing1) << c.line;
        EXPECT_EQ(command.timing.bitsPerSecond, c.bitsPerSecond) << c.line;
    }
}

// Garbage, bad hex, wrong lengths and values out of range are refused whole.
TEST(SlcanCommands, RefusedLines) {
    const char* const refused[] = {
        "S9",  // python-can's 83.3 kbit/s: not in the adapter's table
        "S",        "S10",        "s031",       "s031C0",   "s03XC",      "O1",        "CC",           "Vx",
        "F0",       "Z2",         "Z",          "M1234567", "m123456789", "MGGGGGGGG", "t123",
        "t8000",  // identifier above 0x7FF
        "t1239",    "t12311",     "t1231123",   "t123211",
        "t12311G",  // length digit and data disagree, bad hex
        "T1234567", "T200000000", "T1234567G0", "r1239",    "r12310",     "R12345678", "R123456781AA", "x",
        "\x01\x02", "hello",      " O",
    };
    for (const char* line : refused) EXPECT_EQ(parseCommand(line).kind, CommandKind::Invalid) << line;
}

TEST(SlcanLines, FramesAsClientsReadThem) {
    EXPECT_EQ(frameLine(frameOf(0x123, false, false, {0xAA, 0xBB}, 2), std::nullopt), "t1232AABB\r");
    EXPECT_EQ(frameLine(frameOf(0x12345678, true, false, {}, 0), std::nullopt), "T123456780\r");
    EXPECT_EQ(frameLine(frameOf(0x7FF, false, true, {}, 4), std::nullopt), "r7FF4\r");
    EXPECT_EQ(frameLine(frameOf(0x1, true, true, {}, 8), std::nullopt), "R000000018\r");
    // A stored length above 8 goes out as 8 bytes.
    EXPECT_EQ(frameLine(frameOf(0x10, false, false, {1, 2, 3, 4, 5, 6, 7, 8}, 15), std::nullopt),
              "t01080102030405060708\r");
    EXPECT_EQ(frameLine(frameOf(0x123, false, false, {0x01}, 1), 0xEA5F), "t123101EA5F\r");
    EXPECT_EQ(timestampOf(59'999'999), 59'999);
    EXPECT_EQ(timestampOf(60'000'000), 0);
    EXPECT_EQ(timestampOf(61'234'567), 1'234);
    EXPECT_EQ(frameSentAnswer(frameOf(1, false, false, {}, 0)), "z\r");
    EXPECT_EQ(frameSentAnswer(frameOf(1, true, false, {}, 0)), "Z\r");
    // What the server writes, the server reads back as the same frame.
    const CanFrame sent = frameOf(0x1ABCDEF0, true, false, {9, 8, 7}, 3);
    std::string line = frameLine(sent, std::nullopt);
    line.pop_back();
    const Command back = parseCommand(line);
    EXPECT_EQ(back.frame.identifier, sent.identifier);
    EXPECT_EQ(back.frame.data[2], 7);
}

// The forms the kernel's slcan driver turns into state changes and error
// frames.
TEST(SlcanLines, StatesAndErrorsForTheKernel) {
    EXPECT_EQ(stateLine(BusState::Active, 0, 0), "sa000000\r");
    EXPECT_EQ(stateLine(BusState::Warning, 96, 5), "sw096005\r");
    EXPECT_EQ(stateLine(BusState::Passive, 128, 0), "sp128000\r");
    EXPECT_EQ(stateLine(BusState::BusOff, 0, 255), "sb000255\r");

    ErrorRecordChange change;
    change.state = BusState::Active;
    change.receiveErrors = 9;
    change.transmitErrors = 136;
    EXPECT_EQ(errorLine(change), "");
    change.busError = true;
    EXPECT_EQ(errorLine(change), "e1s009136\r");
    change.transmitError = true;
    EXPECT_EQ(errorLine(change), "e1a009136\r");
    change.overflow = true;
    EXPECT_EQ(errorLine(change), "e2ao009136\r");
    change.busError = false;
    EXPECT_EQ(errorLine(change), "e1o009136\r");
}

TEST(SlcanLines, StatusFlagsAndIdentity) {
    ErrorRecordChange change;
    change.state = BusState::Passive;
    change.busError = true;
    change.lostArbitrationBit = 3;
    EXPECT_EQ(eventFlagsOf(change), kFlagBusError | kFlagArbitrationLost);
    change.overflow = true;
    change.busError = false;
    change.lostArbitrationBit.reset();
    EXPECT_EQ(eventFlagsOf(change), kFlagDataOverrun);
    EXPECT_EQ(stateFlagsOf(BusState::Active), 0);
    EXPECT_EQ(stateFlagsOf(BusState::Warning), kFlagErrorWarning);
    EXPECT_EQ(stateFlagsOf(BusState::Passive), kFlagErrorWarning | kFlagErrorPassive);
    EXPECT_EQ(stateFlagsOf(BusState::BusOff), kFlagErrorWarning | kFlagErrorPassive);
    EXPECT_EQ(statusFlagsLine(0xA4), "FA4\r");
    // python-can takes V and N only as six characters with the CR.
    EXPECT_EQ(versionLine(0x0102, 0x0103), "V1213\r");
    EXPECT_EQ(softwareVersionLine(0, 2), "v0002\r");
    EXPECT_EQ(serialNumberLine("QX100000007"), "N0007\r");
    EXPECT_EQ(serialNumberLine("AB"), "N00AB\r");
}

TEST(SlcanLines, SplitterCutsAtCarriageReturns) {
    LineSplitter splitter;
    std::vector<std::optional<std::string>> lines;
    const auto take = [&](std::optional<std::string_view> line) {
        lines.push_back(line ? std::optional<std::string>(std::string(*line)) : std::nullopt);
    };
    // Lines may come in pieces and several at once; CR LF is taken as CR.
    splitter.feed("C\rS", take);
    splitter.feed("6\r\nO\r\r", take);
    const std::string tooLong(kMaxLineLength + 1, 't');
    splitter.feed(tooLong + "\r", take);
    splitter.feed(std::string(kMaxLineLength, '1') + "\rV\r", take);
    splitter.feed("t12", take);  // unfinished: nothing yet
    const std::vector<std::optional<std::string>> expected = {
        "C", "S6", "O", "", std::nullopt, std::string(kMaxLineLength, '1'), "V"};
    EXPECT_EQ(lines, expected);
    // A stream that never ends its line is cut once, at its carriage return.
    lines.clear();
    splitter.feed(std::string(100'000, 'x'), take);
    EXPECT_TRUE(lines.empty());
    splitter.feed("\rO\r", take);
    EXPECT_EQ(lines, (std::vector<std::optional<std::string>>{std::nullopt, "O"}));
}

}  // namespace
}  // namespace velmora::tool::slcan

// SPDX-License-Identifier: MIT
// Decoded status words, error records, bus reports and board identity.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "text/status_text.h"

namespace velmora::tool {
namespace {

// Pins the text the tool prints for status words, error records, bus load reports and board
// identity. Three tests walk a table and one fills a BoardInfo by hand. Whole strings are
// compared, except for error records, where the expected text need only be the start. No test
// hands state to another, so their order does not matter.
TEST(StatusText, NamesEveryBit) {
    const struct {
        uint32_t word;
        const char* text;
    } cases[] = {
        {0x0000, "0x0000 (no error)"},
        {0x0600, "0x0600 (open failed, not open)"},
        {0x0400, "0x0400 (not open)"},
        {0x0800, "0x0800 (receive overflow)"},
        {0x5000, "0x5000 (bad channel, link failed)"},
        {0x0081, "0x0081 (adapter overrun, report flag B4)"},
        {0x0416, "0x0416 (error warning, error passive, bus error, not open)"},
        {0x0068, "0x0068 (report flag B1, report flag A0, report flag A1)"},
        {0x2100, "0x2100 (other 0x2100)"},
        {0x10400, "0x10400 (not open, other 0x10000)"},
    };
    // Names come in ascending bit order: 0x0416 is 0x0002, 0x0004, 0x0010 and 0x0400. Bits without
    // a name are joined into one number at the end, so 0x2100 stays whole and 0x10400 leaves
    // 0x10000.
    for (const auto& c : cases) EXPECT_EQ(describeStatusWord(c.word), c.text);
}

TEST(StatusText, ErrorRecordWithStateAndLabelledCounters) {
    const struct {
        ErrorInfo info;
        bool busOff;
        const char* text;
    } cases[] = {
        {{0x0011, {0x5A, 0x11, 0x22, 0x7E}},
         false,
         "status 0x0011 (adapter overrun, bus error)  state error-active  rx errors 17  tx errors 34  "
         "error detail 0x5A  lost arbitration at bit 126"},
        {{0x0012, {0, 100, 0, 0}},
         false,
         "status 0x0012 (error warning, bus error)  state error-warning  rx errors 100"},
        {{0x0016, {0, 0, 136, 0}},
         false,
         "status 0x0016 (error warning, error passive, bus error)  state error-passive"},
        {{0x0016, {0, 0, 255, 0}}, true, "status 0x0016 (error warning, error passive, bus error)  state bus-off"},
    };
    // rfind from position 0 is a prefix test, so whatever follows the expected text goes
    // unchecked. The last two rows share status 0x0016: bus-off comes from the flag, not from the
    // word.
    for (const auto& c : cases) EXPECT_EQ(describeErrorInfo(c.info, c.busOff).rfind(c.text, 0), 0u) << c.text;
}

TEST(StatusText, BusReportWithBar) {
    const struct {
        uint16_t report;
        const char* text;
    } cases[] = {
        {0x0000, "  0% |                    |  bus state 0x00 (none)"},
        {0x07A8, "  7% |#                   |  bus state 0xA8 (bus-off, adapter overrun, report flag B4)"},
        {0x1B00, " 27% |#####               |  bus state 0x00 (none)"},
        {0x6440, "100% |####################|  bus state 0x40 (error warning)"},
    };
    // The high byte is the load and the low byte the bus state: 0x1B00 is 27 percent, five of the
    // bar's 20 marks.
    for (const auto& c : cases) EXPECT_EQ(describeBusReport(c.report), c.text);
}

TEST(StatusText, BoardIdentity) {
    BoardInfo board{};
    // The high byte goes before the point and the low byte after it in two digits: 0x0102 reads
    // 1.02.
    const uint16_t versions[4] = {0x0102, 0x0103, 0x0100, 0x0101};
    std::memcpy(board.version, versions, sizeof versions);
    std::memcpy(board.serial_number, "QX123456789\0", 12);
    std::memset(board.serial_number + 12, 'x', 8);  // bytes the library leaves as they were
    // The literal is split because D and E are hex digits and would otherwise join the \x01
    // escape. That unprintable byte comes out as a question mark.
    std::memcpy(board.hardware_type,
                "AB\x01"
                "DE",
                5);
    board.caller_bytes[0] = 'Z';  // not part of the hardware type, which has no terminating zero
    EXPECT_EQ(serialNumberText(board), "QX123456789");
    EXPECT_EQ(hardwareTypeText(board), "AB?DE");
    EXPECT_EQ(versionText(board), "1.02 1.03 1.00 1.01");
}

}  // namespace
}  // namespace velmora::tool

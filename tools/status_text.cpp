// SPDX-License-Identifier: MIT
#include "status_text.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

namespace velmora::tool {

namespace {

// Puts the library's status words, error details, bus reports and board data into text for people.
// Both kinds of bit field go through bitNames(), which walks a NamedBit table, so the names come
// in table order. It returns an empty string for zero, which is why its callers word that case
// themselves. Text fields of the board pass through printable(), which keeps control bytes out of
// the output.
struct NamedBit {
    uint32_t bit;
    std::string_view name;
};

// The adapter's own bits carry its controller state; their meaning is the
// adapter's, so they are shown by value.
constexpr NamedBit kStatusBits[] = {
    {0x0001, "adapter 0x01"},
    {0x0002, "adapter 0x02"},
    {0x0004, "adapter 0x04"},
    {0x0008, "adapter 0x08"},
    {0x0010, "adapter 0x10"},
    {0x0020, "adapter 0x20"},
    {0x0040, "adapter 0x40"},
    {0x0080, "adapter 0x80"},
    {STATUS_OPEN_FAILED, "open failed"},
    {STATUS_NOT_OPEN, "not open"},
    {STATUS_RX_OVERFLOW, "receive overflow"},
    {STATUS_BAD_CHANNEL, "bad channel"},
    {STATUS_LINK_FAILED, "link failed"},
};

constexpr NamedBit kBusReportBits[] = {
    {BUS_REPORT_BUS_STATE, "bus-state flag"},
    {BUS_REPORT_STATUS_02, "adapter 0x02"},
    {BUS_REPORT_STATUS_01, "adapter 0x01"},
    {BUS_REPORT_STATUS_80, "adapter 0x80"},
};

constexpr unsigned kBarWidth = 20;
// 100 / 20 = 5 percent per cell. The width must divide 100: with 30, a full load would fill 100 /
// 3 = 33 cells, more than the bar has.
constexpr unsigned kPercentPerBarCell = 100 / kBarWidth;

template <size_t N>
std::string bitNames(uint32_t bits, const NamedBit (&table)[N]) {
    std::string names;
    uint32_t known = 0;
    for (const NamedBit& entry : table) {
        known |= entry.bit;
        if (!(bits & entry.bit)) continue;
        if (!names.empty()) names += ", ";
        names += entry.name;
    }
    // Bits the table lacks are shown together as one hex number, so that none is dropped; with the
    // separator and eight digits that is 18 characters, within other[24].
    if (bits & ~known) {
        char other[24];
        std::snprintf(other, sizeof other, "%sother 0x%X", names.empty() ? "" : ", ", bits & ~known);
        names += other;
    }
    return names;
}

// The field may fill its whole size without a NUL, so both limits are needed. Bytes from 0x80 up
// become '?' whether char is signed (below ' ') or unsigned (above '~').
std::string printable(const char* bytes, size_t size) {
    std::string text;
    for (size_t i = 0; i < size && bytes[i] != '\0'; ++i) text += (bytes[i] >= ' ' && bytes[i] <= '~') ? bytes[i] : '?';
    return text;
}

}  // namespace

std::string describeStatusWord(uint32_t statusWord) {
    char value[16];
    std::snprintf(value, sizeof value, "0x%04X", statusWord);
    return std::string(value) + " (" + (statusWord == 0 ? std::string("no error") : bitNames(statusWord, kStatusBits)) +
           ")";
}

std::string describeErrorInfo(const ErrorInfo& info) {
    char details[96];
    std::snprintf(details, sizeof details, "  error detail 0x%02X  bus error 0x%02X 0x%02X  lost detail 0x%02X",
                  info.detail[0], info.detail[1], info.detail[2], info.detail[3]);
    return "status " + describeStatusWord(info.status_word) + details;
}

std::string describeBusReport(uint16_t report) {
    const unsigned load = BUS_REPORT_LOAD(report);
    // Load 47 fills 47 / 5 = 9 cells and leaves 11 blank. Without the cap, a load of 105 would
    // make the unsigned kBarWidth - filled wrap to a huge length.
    const unsigned filled = std::min(load, 100u) / kPercentPerBarCell;
    const uint32_t stateBits = report & 0xFFu;
    char text[48];
    std::snprintf(text, sizeof text, "%3u%% |%s%s|  bus state 0x%02X", load, std::string(filled, '#').c_str(),
                  std::string(kBarWidth - filled, ' ').c_str(), stateBits);
    return std::string(text) + " (" + (stateBits == 0 ? std::string("none") : bitNames(stateBits, kBusReportBits)) +
           ")";
}

std::string serialNumberText(const BoardInfo& board) {
    return printable(board.serial_number, sizeof board.serial_number);
}

std::string hardwareTypeText(const BoardInfo& board) {
    return printable(board.hardware_type, sizeof board.hardware_type);
}

std::string versionText(const BoardInfo& board) {
    std::string text;
    for (uint16_t version : board.version) {
        char word[16];
        // Both bytes are in hex and only the low one is padded: 0x0102 gives "1.02", 0x0A1B gives
        // "A.1B".
        std::snprintf(word, sizeof word, "%s%X.%02X", text.empty() ? "" : " ", version >> 8, version & 0xFFu);
        text += word;
    }
    return text;
}

}  // namespace velmora::tool

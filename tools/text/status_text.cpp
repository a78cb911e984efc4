// SPDX-License-Identifier: MIT
// Names for status bits, error states and counters in the tool's output.
#include "text/status_text.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

namespace velmora::tool {

namespace {

// Turns status words, error records, bus reports and board identity into text, keeping no state
// between calls. Bit fields share one scheme: a table pairs masks with names, and bitNames() joins
// the names of the set bits in table order, then adds the unnamed rest in hex. Its callers handle
// zero themselves, because it returns an empty string when no bit is set.
struct NamedBit {
    uint32_t bit;
    std::string_view name;
};

// The adapter's bits follow its bus error report. Four carry no meaning the
// adapter documents; they are named after the report bit they follow.
constexpr NamedBit kStatusBits[] = {
    {STATUS_ADAPTER_OVERRUN, "adapter overrun"},
    {STATUS_ADAPTER_WARNING, "error warning"},
    {STATUS_ADAPTER_PASSIVE, "error passive"},
    {0x0008, "report flag B1"},
    {STATUS_ADAPTER_ERROR_SEEN, "bus error"},
    {0x0020, "report flag A0"},
    {0x0040, "report flag A1"},
    {0x0080, "report flag B4"},
    {STATUS_OPEN_FAILED, "open failed"},
    {STATUS_NOT_OPEN, "not open"},
    {STATUS_RX_OVERFLOW, "receive overflow"},
    {STATUS_BAD_CHANNEL, "bad channel"},
    {STATUS_LINK_FAILED, "link failed"},
};

constexpr NamedBit kBusReportBits[] = {
    {BUS_REPORT_BUS_STATE, "bus-off"},
    {BUS_REPORT_STATUS_02, "error warning"},
    {BUS_REPORT_STATUS_01, "adapter overrun"},
    {BUS_REPORT_STATUS_80, "report flag B4"},
};

constexpr unsigned kBarWidth = 20;
// 100 / 20 makes a cell worth 5 percent. The width must divide 100: with 30 the division gives 3,
// a full load would fill 33 cells, and the unsigned padding count would wrap.
constexpr unsigned kPercentPerBarCell = 100 / kBarWidth;

// N is deduced from the array, so a new table row needs no other change here.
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
    // known holds the bits of the whole table, set or not, so what remains has no name. It is
    // printed as one combined hex value.
    if (bits & ~known) {
        char other[24];
        std::snprintf(other, sizeof other, "%sother 0x%X", names.empty() ? "" : ", ", bits & ~known);
        names += other;
    }
    return names;
}

std::string printable(const char* bytes, size_t size) {
    std::string text;
    // Stops at the first zero byte or at size, so a field filled to its last byte is not read
    // beyond its end.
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

// The tests run from worst to mildest, so the most severe state wins: 0x06 has both the warning
// and the passive bit and gives Passive. The busOff flag outranks the status word.
BusState busStateOf(uint32_t statusWord, bool busOff) {
    if (busOff) return BusState::BusOff;
    if (statusWord & STATUS_ADAPTER_PASSIVE) return BusState::Passive;
    if (statusWord & STATUS_ADAPTER_WARNING) return BusState::Warning;
    return BusState::Active;
}

const char* busStateName(BusState state) {
    switch (state) {
    case BusState::Active:
        return "error-active";
    case BusState::Warning:
        return "error-warning";
    case BusState::Passive:
        return "error-passive";
    case BusState::BusOff:
        return "bus-off";
    }
    // Reached only by a value that is none of the enumerators.
    return "?";
}

std::string describeErrorInfo(const ErrorInfo& info, bool busOff) {
    // Detail bytes 1 and 2 are the receive and transmit error counters of
    // the last bus error report; 3 is the bit at which arbitration was lost.
    char details[128];
    std::snprintf(details, sizeof details,
                  "  state %s  rx errors %u  tx errors %u  error detail 0x%02X  lost arbitration at bit %u",
                  busStateName(busStateOf(info.status_word, busOff)), info.detail[1], info.detail[2], info.detail[0],
                  info.detail[3]);
    return "status " + describeStatusWord(info.status_word) + details;
}

std::string describeBusReport(uint16_t report) {
    const unsigned load = BUS_REPORT_LOAD(report);
    // Only the bar is capped at 100; the number shows the load as reported. A load of 27 fills 27
    // / 5 = 5 cells. The cap also keeps kBarWidth - filled from wrapping below zero.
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
        // The high byte is printed in hex without padding and the low byte with two digits: 0x0102
        // becomes 1.02 and 0x1A05 becomes 1A.05.
        std::snprintf(word, sizeof word, "%s%X.%02X", text.empty() ? "" : " ", version >> 8, version & 0xFFu);
        text += word;
    }
    return text;
}

}  // namespace velmora::tool

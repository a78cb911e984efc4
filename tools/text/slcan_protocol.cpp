// SPDX-License-Identifier: MIT
// Parsing slcan commands and writing the server's lines.
#include "text/slcan_protocol.h"

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdio>

namespace velmora::tool::slcan {

namespace {

// Turns one received line into a Command and formats the lines that go back, keeping no state
// between calls. parseCommand chooses by the first character and checks the rest strictly, leaving
// hex digits to hexValue and frames to parseFrame; whatever fails a check comes out as Invalid,
// which the hub answers with a refusal. The writers build their text in small fixed buffers, so
// the clamps, masks and remainders applied to their inputs are what keep each field at its width.
constexpr size_t kStandardIdDigits = 3;
constexpr size_t kExtendedIdDigits = 8;
constexpr uint32_t kMaxStandardId = 0x7FF;
constexpr uint32_t kMaxExtendedId = 0x1FFFFFFF;
constexpr uint8_t kMaxDataBytes = 8;
constexpr size_t kWordDigits = 8;
constexpr uint32_t kTimestampPeriodMs = 60'000;

// S0..S8 and the adapter's timing pairs for them (16 MHz controller clock).
struct StandardRate {
    uint8_t timing0;
    uint8_t timing1;
    uint32_t bitsPerSecond;
};
// The position in the table is the digit after S, so the order of the entries is part of the
// protocol: S6 picks the seventh, 0x00 and 0x1C for 500,000 bit/s.
constexpr StandardRate kStandardRates[] = {
    {0x31, 0x1C, 10'000},  {0x18, 0x1C, 20'000},  {0x09, 0x1C, 50'000},  {0x04, 0x1C, 100'000},   {0x03, 0x1C, 125'000},
    {0x01, 0x1C, 250'000}, {0x00, 0x1C, 500'000}, {0x00, 0x16, 800'000}, {0x00, 0x14, 1'000'000},
};

struct StateLetter {
    BusState state;
    char letter;
};
constexpr StateLetter kStateLetters[] = {
    {BusState::Active, 'a'}, {BusState::Warning, 'w'}, {BusState::Passive, 'p'}, {BusState::BusOff, 'b'}};

// Takes upper and lower case but no sign or prefix, and nothing for empty input. Length is not
// checked: beyond eight digits the first ones would be shifted out, so callers pass pieces of at
// most eight.
std::optional<uint32_t> hexValue(std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    uint32_t value = 0;
    for (const char c : digits) {
        // The cast matters because the character functions are undefined for a negative char,
        // which a byte above 0x7F can be.
        if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
        const uint32_t digit = std::isdigit(static_cast<unsigned char>(c))
                                   ? uint32_t(c - '0')
                                   : uint32_t(std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
        value = value << 4 | digit;
    }
    return value;
}

// t, T, r, R: identifier digits, a length digit and, for a data frame,
// exactly that many hex bytes.
std::optional<CanFrame> parseFrame(std::string_view line) {
    const char kind = line[0];
    const bool extended = kind == 'T' || kind == 'R';
    const bool remote = kind == 'r' || kind == 'R';
    const size_t idDigits = extended ? kExtendedIdDigits : kStandardIdDigits;
    // Guarantees the identifier and length digits, so that the indexing and substr calls below
    // stay inside the line.
    if (line.size() < 1 + idDigits + 1) return std::nullopt;
    const auto identifier = hexValue(line.substr(1, idDigits));
    // The digits can hold more than an identifier may: tFFF0 reads as 0xFFF, above 0x7FF, and is
    // refused.
    if (!identifier || *identifier > (extended ? kMaxExtendedId : kMaxStandardId)) return std::nullopt;
    const char lengthDigit = line[1 + idDigits];
    if (lengthDigit < '0' || lengthDigit > '0' + kMaxDataBytes) return std::nullopt;
    CanFrame frame{};
    frame.identifier = *identifier;
    frame.extended_flag = extended;
    frame.remote_flag = remote;
    frame.data_length = uint8_t(lengthDigit - '0');
    const std::string_view data = line.substr(2 + idDigits);
    // The match must be exact, so surplus characters are refused as well as missing ones. A remote
    // frame keeps its length digit but may carry no data: r1232 is accepted, r1232AABB is not.
    if (data.size() != (remote ? 0 : 2u * frame.data_length)) return std::nullopt;
    for (size_t i = 0; i < data.size() / 2; ++i) {
        const auto byte = hexValue(data.substr(2 * i, 2));
        if (!byte) return std::nullopt;
        frame.data[i] = uint8_t(*byte);
    }
    return frame;
}

Command commandOf(CommandKind kind) {
    Command command;
    command.kind = kind;
    return command;
}

}  // namespace

// With nine entries the upper bound is the character 9, so 8 is the last digit taken.
std::optional<BusTiming> standardRate(char digit) {
    if (digit < '0' || digit >= '0' + char(std::size(kStandardRates))) return std::nullopt;
    const StandardRate& rate = kStandardRates[digit - '0'];
    return BusTiming{rate.timing0, rate.timing1, rate.bitsPerSecond};
}

// The command starts out as Invalid and its kind is set only once the argument has been read, so
// returning it after a failed conversion, as for S9, already means a refusal. Cases that break end
// in the same result.
Command parseCommand(std::string_view line) {
    if (line.empty()) return commandOf(CommandKind::Empty);
    const std::string_view rest = line.substr(1);
    Command command;
    switch (line[0]) {
    case 'O':
        return commandOf(rest.empty() ? CommandKind::Open : CommandKind::Invalid);
    case 'L':
        return commandOf(rest.empty() ? CommandKind::OpenListenOnly : CommandKind::Invalid);
    case 'C':
        return commandOf(rest.empty() ? CommandKind::Close : CommandKind::Invalid);
    case 'V':
        return commandOf(rest.empty() ? CommandKind::Version : CommandKind::Invalid);
    case 'v':
        return commandOf(rest.empty() ? CommandKind::SoftwareVersion : CommandKind::Invalid);
    case 'N':
        return commandOf(rest.empty() ? CommandKind::SerialNumber : CommandKind::Invalid);
    case 'F':
        return commandOf(rest.empty() ? CommandKind::StatusFlags : CommandKind::Invalid);
    case 'S':
        if (rest.size() != 1) break;
        if (const auto timing = standardRate(rest[0])) {
            command.kind = CommandKind::Bitrate;
            command.timing = *timing;
        }
        return command;
    case 's':
        if (rest.size() != 4) break;
        if (const auto pair = hexValue(rest)) {
            command.kind = CommandKind::Bitrate;
            // The first two digits are timing0 and the last two timing1: s031C gives 0x03 and
            // 0x1C, the same pair as S4.
            command.timing = {uint8_t(*pair >> 8), uint8_t(*pair), bitsPerSecond(uint8_t(*pair >> 8), uint8_t(*pair))};
        }
        return command;
    case 'Z':
        if (rest != "0" && rest != "1") break;
        command.kind = CommandKind::Timestamps;
        command.timestampsOn = rest == "1";
        return command;
    case 'M':
    case 'm':
        if (rest.size() != kWordDigits) break;
        if (const auto word = hexValue(rest)) {
            command.kind = line[0] == 'M' ? CommandKind::AcceptanceCode : CommandKind::AcceptanceMask;
            command.value = *word;
        }
        return command;
    case 't':
    case 'T':
    case 'r':
    case 'R':
        if (const auto frame = parseFrame(line)) {
            command.kind = CommandKind::Frame;
            command.frame = *frame;
        }
        return command;
    default:
        break;
    }
    return commandOf(CommandKind::Invalid);
}

// Identifier 0x123 with data AA BB and timestamp 1234 becomes t1232AABB04D2 and a carriage return.
std::string frameLine(const CanFrame& frame, std::optional<uint16_t> timestampMs) {
    // The clamp keeps the loop below within eight data bytes and the text within its buffer: at
    // most 1 + 8 + 1 + 16 + 4 = 30 characters.
    const uint8_t length = std::min(frame.data_length, kMaxDataBytes);
    const bool extended = frame.extended_flag != 0;
    const char kind = frame.remote_flag ? (extended ? 'R' : 'r') : (extended ? 'T' : 't');
    char text[48];
    int used = std::snprintf(text, sizeof text, extended ? "%c%08" PRIX32 "%u" : "%c%03" PRIX32 "%u", kind,
                             frame.identifier & (extended ? kMaxExtendedId : kMaxStandardId), unsigned(length));
    if (!frame.remote_flag)
        for (uint8_t i = 0; i < length; ++i)
            used += std::snprintf(text + used, sizeof text - size_t(used), "%02X", frame.data[i]);
    if (timestampMs) used += std::snprintf(text + used, sizeof text - size_t(used), "%04X", unsigned(*timestampMs));
    std::string line(text, size_t(used));
    line += kEndOfLine;
    return line;
}

// 61,234,567 microseconds are 61,234 ms, which gives 1234 within the minute. The remainder stays
// below 60,000 and so fits 16 bits.
uint16_t timestampOf(uint32_t adapterMicroseconds) { return uint16_t(adapterMicroseconds / 1000 % kTimestampPeriodMs); }

std::string frameSentAnswer(const CanFrame& frame) { return frame.extended_flag ? "Z\r" : "z\r"; }

// The counters are bytes, at most 255, so three digits always suffice and the line has a fixed
// length of nine characters.
std::string stateLine(BusState state, uint8_t receiveErrors, uint8_t transmitErrors) {
    char letter = 'a';
    for (const StateLetter& entry : kStateLetters)
        if (entry.state == state) letter = entry.letter;
    char text[16];
    std::snprintf(text, sizeof text, "s%c%03u%03u\r", letter, unsigned(receiveErrors), unsigned(transmitErrors));
    return text;
}

// A receive error together with an overflow, at counters 5 and 0, gives e2so005000. At most two
// codes can occur, so their number is a single digit.
std::string errorLine(const ErrorRecordChange& change) {
    std::string codes;
    if (change.busError) codes += change.transmitError ? 'a' : 's';
    if (change.overflow) codes += 'o';
    if (codes.empty()) return {};
    // The counters after the codes make the line longer than the four
    // characters below which some kernels' slcan drivers ignore a line;
    // the drivers read only the codes.
    char counters[8];
    std::snprintf(counters, sizeof counters, "%03u%03u", unsigned(change.receiveErrors),
                  unsigned(change.transmitErrors));
    return "e" + std::to_string(codes.size()) + codes + counters + kEndOfLine;
}

// Lost arbitration shows up only here, as errorLine has no code for it; such a change alone sets a
// flag but sends no error line.
uint8_t eventFlagsOf(const ErrorRecordChange& change) {
    return uint8_t((change.busError ? kFlagBusError : 0) | (change.overflow ? kFlagDataOverrun : 0) |
                   (change.lostArbitrationBit ? kFlagArbitrationLost : 0));
}

// Passive and bus-off give the same flags, 0x04 and 0x20 together, so the answer to F cannot tell
// them apart; the letter in the state line does.
uint8_t stateFlagsOf(BusState state) {
    switch (state) {
    case BusState::Active:
        return 0;
    case BusState::Warning:
        return kFlagErrorWarning;
    case BusState::Passive:
    case BusState::BusOff:
        break;
    }
    return kFlagErrorWarning | kFlagErrorPassive;
}

std::string statusFlagsLine(uint8_t flags) {
    char text[8];
    std::snprintf(text, sizeof text, "F%02X\r", unsigned(flags));
    return text;
}

std::string versionLine(uint16_t hardwareVersion, uint16_t softwareVersion) {
    // Each version word is major.minor in its two bytes: one digit of each.
    const auto digits = [](uint16_t version) { return (version >> 8) % 10 * 10 + (version & 0xFF) % 10; };
    char text[16];
    std::snprintf(text, sizeof text, "V%02u%02u\r", unsigned(digits(hardwareVersion)),
                  unsigned(digits(softwareVersion)));
    return text;
}

std::string softwareVersionLine(unsigned major, unsigned minor) {
    char text[16];
    // The remainders hold each part to two digits, so the line keeps its length for any number.
    std::snprintf(text, sizeof text, "v%02u%02u\r", major % 100, minor % 100);
    return text;
}

std::string serialNumberLine(std::string_view serialNumber) {
    constexpr size_t kSerialCharacters = 4;
    // Takes the last four characters, or the whole of a shorter number, which is then filled up
    // with zeros on the left: 12 becomes N0012, and an empty one N0000.
    std::string shown(serialNumber.substr(serialNumber.size() - std::min(serialNumber.size(), kSerialCharacters)));
    shown.insert(0, kSerialCharacters - shown.size(), '0');
    return "N" + shown + kEndOfLine;
}

}  // namespace velmora::tool::slcan

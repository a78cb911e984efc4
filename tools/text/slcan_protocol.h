// SPDX-License-Identifier: MIT
// The slcan serial-line protocol as text, without any I/O: the commands a
// client sends, the lines and answers the server sends back, and the
// splitting of a byte stream into carriage-return terminated lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "text/error_frames.h"
#include "text/text_syntax.h"
#include "velmora.h"

namespace velmora::tool::slcan {

// Every line ends in a carriage return; a refused command is answered by a
// BEL alone instead.
inline constexpr char kEndOfLine = '\r';
inline constexpr char kRefused = '\a';
// The longest command is an extended frame with 8 data bytes (26
// characters); a line longer than this is refused whole.
inline constexpr size_t kMaxLineLength = 32;

enum class CommandKind {
    Empty,            // a lone carriage return: answered with nothing
    Open,             // O
    OpenListenOnly,   // L
    Close,            // C
    Bitrate,          // S0..S8, or sXXYY: timing
    Frame,            // t, T, r, R: frame
    Version,          // V
    SoftwareVersion,  // v
    SerialNumber,     // N
    StatusFlags,      // F
    Timestamps,       // Z0, Z1: timestampsOn
    AcceptanceCode,   // Mxxxxxxxx: value
    AcceptanceMask,   // mxxxxxxxx: value
    Invalid,          // anything else, a rate the adapter lacks, bad hex
};

struct Command {
    CommandKind kind = CommandKind::Invalid;
    BusTiming timing{};
    CanFrame frame{};
    bool timestampsOn = false;
    uint32_t value = 0;
};

// One line as received, without its carriage return.
Command parseCommand(std::string_view line);

// The S0..S8 rates: 10k 20k 50k 100k 125k 250k 500k 800k 1M.
std::optional<BusTiming> standardRate(char digit);

// A received frame: t1232AABB, T12345678 0, r1230, R123456781, with the
// frame's length clamped to 8; with a timestamp its four hex digits of
// milliseconds (0..59999) follow.
std::string frameLine(const CanFrame& frame, std::optional<uint16_t> timestampMs);
// The adapter's microsecond clock as the timestamp of a frame line.
uint16_t timestampOf(uint32_t adapterMicroseconds);

// The answer to a frame sent: z for a standard, Z for an extended one.
std::string frameSentAnswer(const CanFrame& frame);

// A state change as the kernel's slcan driver reads it: s, the state
// (a active, w warning, p passive, b bus-off), the receive and the transmit
// error counter in three decimal digits: "sp128000\r".
std::string stateLine(BusState state, uint8_t receiveErrors, uint8_t transmitErrors);

// Bus errors and losses as the kernel's slcan driver reads them: e, the
// number of codes, the codes. The adapter tells on which side an error
// happened, not its kind: a transmit error is an acknowledgement error (a),
// a receive error a stuff error (s); lost frames add an overrun (o). The
// receive and transmit error counters follow in three digits each, as in a
// state line: "e1a000128\r". Empty when the change has none of them.
std::string errorLine(const ErrorRecordChange& change);

// The status flags of F, bit by bit: 2 error warning, 3 data overrun,
// 5 error passive, 6 arbitration lost, 7 bus error.
inline constexpr uint8_t kFlagErrorWarning = 0x04;
inline constexpr uint8_t kFlagDataOverrun = 0x08;
inline constexpr uint8_t kFlagErrorPassive = 0x20;
inline constexpr uint8_t kFlagArbitrationLost = 0x40;
inline constexpr uint8_t kFlagBusError = 0x80;
// The flags that a change raises until they are read.
uint8_t eventFlagsOf(const ErrorRecordChange& change);
// The flags that follow the state itself.
uint8_t stateFlagsOf(BusState state);
// "F24\r"
std::string statusFlagsLine(uint8_t flags);

// "V1213\r": two decimal digits each for the hardware and the software
// version; "v0200\r": the server's own major and minor version; "NA1B2\r":
// four characters of the serial number.
std::string versionLine(uint16_t hardwareVersion, uint16_t softwareVersion);
std::string softwareVersionLine(unsigned major, unsigned minor);
std::string serialNumberLine(std::string_view serialNumber);

// Splits a byte stream into lines at each carriage return. A line feed at
// the start of a line is skipped (for clients that end lines in CR LF); a
// line longer than kMaxLineLength is given as nothing once its carriage
// return arrives.
class LineSplitter {
public:
    // Calls take(std::optional<std::string_view>) for each whole line.
    template <typename Take>
    void feed(std::string_view bytes, Take&& take) {
        for (const char c : bytes) {
            if (c == kEndOfLine) {
                if (overlong_) {
                    take(std::optional<std::string_view>());
                } else {
                    take(std::optional<std::string_view>(line_));
                }
                line_.clear();
                overlong_ = false;
            } else if (c == '\n' && line_.empty() && !overlong_) {
                continue;
            } else if (line_.size() < kMaxLineLength && !overlong_) {
                line_ += c;
            } else {
                overlong_ = true;
                line_.clear();
            }
        }
    }

private:
    std::string line_;
    bool overlong_ = false;
};

}  // namespace velmora::tool::slcan

// SPDX-License-Identifier: MIT
// How frames are written out, in can-utils' conventions: the candump log
// line "(seconds.micros) velmoraD.C 123#1122" that can-utils' log tools and
// python-can read, and candump's screen line with an absolute timestamp.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "text/text_syntax.h"
#include "velmora.h"

namespace velmora::tool {

// (0000000012.345678): candump's absolute timestamp.
std::string timestampTextOf(uint64_t timestampUs);

// The interface name of a channel in logs and on screen: velmoraD.C.
std::string interfaceName(ChannelAddress address);

// The frame in cansend syntax: 3 hex digits for a standard and 8 for an
// extended identifier, '#', the data bytes or R (with the length if nonzero).
std::string frameText(const CanFrame& frame);

// (0000000012.345678) velmora0.1 123#1122
std::string logLine(uint64_t timestampUs, ChannelAddress address, const CanFrame& frame);

// What candump's -x and -a add to a screen line: the frame's direction
// (RX, TX) before the identifier, and the data as text after it, each byte
// outside printable ASCII as '.'.
struct ScreenColumns {
    std::string_view direction;  // empty: none
    bool ascii = false;
};

// (0000000012.345678)  velmora0.1  123   [2]  11 22
std::string screenLine(uint64_t timestampUs, ChannelAddress address, const CanFrame& frame);
// The same with the timestamp given as text (empty: none), and with columns:
// (0000000012.345678)  velmora0.1  RX  123   [2]  31 32                     '12'
std::string screenLine(std::string_view stamp, ChannelAddress address, const CanFrame& frame,
                       const ScreenColumns& columns = {});

// candump's -t: a absolute (0000000012.345678), A absolute with the local
// date (2026-12-23 23:59:01.345678), d delta to the previous line
// (000.001234), z since the first line (012.345678).
enum class TimestampStyle { Absolute, AbsoluteDate, Delta, Zero };
// a, A, d or z; throws a usage ToolError for anything else.
TimestampStyle parseTimestampStyle(std::string_view text);

class TimestampText {
public:
    // localTime turns seconds since the epoch into the local date and time.
    TimestampText(TimestampStyle style, std::tm (*localTime)(int64_t seconds));
    std::string next(int64_t timestampUs);

private:
    TimestampStyle style_;
    std::tm (*localTime_)(int64_t);
    bool started_ = false;
    int64_t firstUs_ = 0;
    int64_t previousUs_ = 0;
};

}  // namespace velmora::tool

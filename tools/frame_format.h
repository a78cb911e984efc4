// SPDX-License-Identifier: MIT
// How frames are written out, in can-utils' conventions: the candump log
// line "(seconds.micros) velmoraD.C 123#1122" that can-utils' log tools and
// python-can read, and candump's screen line with an absolute timestamp.
#pragma once

#include <cstdint>
#include <string>

#include "text_syntax.h"
#include "velmora.h"

namespace velmora::tool {

// The interface name of a channel in logs and on screen: velmoraD.C.
std::string interfaceName(ChannelAddress address);

// The frame in cansend syntax: 3 hex digits for a standard and 8 for an
// extended identifier, '#', the data bytes or R (with the length if nonzero).
std::string frameText(const CanFrame& frame);

// (0000000012.345678) velmora0.1 123#1122
std::string logLine(uint64_t timestampUs, ChannelAddress address, const CanFrame& frame);

// (0000000012.345678)  velmora0.1  123   [2]  11 22
std::string screenLine(uint64_t timestampUs, ChannelAddress address, const CanFrame& frame);

// The adapter hands out the low 32 bits of its microsecond clock, which wrap
// after about 71 minutes; this carries the wraps over for a long dump. Frames
// of one adapter may come slightly out of order (two channels), so each step
// is taken as a signed difference.
class TimestampExtender {
public:
    uint64_t extend(uint32_t timestamp);

private:
    bool started_ = false;
    uint32_t last_ = 0;
    int64_t extended_ = 0;
};

}  // namespace velmora::tool

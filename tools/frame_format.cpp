// SPDX-License-Identifier: MIT
#include "frame_format.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

namespace velmora::tool {

namespace {

// Builds candump-style text from a frame, its channel and a time in microseconds. logLine and
// screenLine join the same timestamp, interface and identifier pieces, and differ in spacing and
// in how they show the data. These functions keep no state; TimestampExtender does, so the frames
// of one adapter clock should go through one instance.
constexpr uint64_t kMicrosPerSecond = 1'000'000;
constexpr uint8_t kMaxDataBytes = 8;

// Received frames carry the stored length (up to 15); only 8 bytes exist.
uint8_t shownLength(const CanFrame& frame) { return std::min(frame.data_length, kMaxDataBytes); }

std::string identifierText(const CanFrame& frame) {
    char text[16];
    std::snprintf(text, sizeof text, frame.extended_flag ? "%08" PRIX32 : "%03" PRIX32, frame.identifier);
    return text;
}

std::string timestampText(uint64_t timestampUs) {
    char text[40];
    std::snprintf(text, sizeof text, "(%010" PRIu64 ".%06" PRIu64 ")", timestampUs / kMicrosPerSecond,
                  timestampUs % kMicrosPerSecond);
    return text;
}

}  // namespace

std::string interfaceName(ChannelAddress address) {
    return "velmora" + std::to_string(address.device) + "." + std::to_string(address.channel);
}

std::string frameText(const CanFrame& frame) {
    std::string text = identifierText(frame) + "#";
    if (frame.remote_flag) {
        text += 'R';
        // A remote frame has no data bytes to print, so its length follows the R: 123#R8, or just
        // 123#R for length 0.
        if (frame.data_length != 0) text += std::to_string(shownLength(frame));
        return text;
    }
    char byte[4];
    for (uint8_t i = 0; i < shownLength(frame); ++i) {
        std::snprintf(byte, sizeof byte, "%02X", frame.data[i]);
        text += byte;
    }
    return text;
}

std::string logLine(uint64_t timestampUs, ChannelAddress address, const CanFrame& frame) {
    return timestampText(timestampUs) + " " + interfaceName(address) + " " + frameText(frame);
}

std::string screenLine(uint64_t timestampUs, ChannelAddress address, const CanFrame& frame) {
    std::string line = timestampText(timestampUs) + "  " + interfaceName(address) + "  " + identifierText(frame) +
                       "   [" + std::to_string(shownLength(frame)) + "]  ";
    if (frame.remote_flag) return line + "remote request";
    char byte[4];
    for (uint8_t i = 0; i < shownLength(frame); ++i) {
        // The space stands before each byte but the first, so the line has none at its end. Three
        // characters and the terminator just fill the buffer.
        std::snprintf(byte, sizeof byte, i == 0 ? "%02X" : " %02X", frame.data[i]);
        line += byte;
    }
    return line;
}

uint64_t TimestampExtender::extend(uint32_t timestamp) {
    if (!started_) {
        started_ = true;
        extended_ = timestamp;
    } else {
        // The subtraction wraps modulo 2^32 and the cast gives it a sign: from 0xFFFFFFF0 to 0x10
        // is +32, from 1000 to 990 is -10. This holds while neighbouring frames are less than 2^31
        // microseconds, about 35 minutes, apart.
        extended_ += static_cast<int32_t>(timestamp - last_);
    }
    last_ = timestamp;
    // A late frame right after the start can take the sum below zero. Only the returned value is
    // clamped; extended_ keeps the true sum, so later steps stay right.
    return static_cast<uint64_t>(std::max<int64_t>(extended_, 0));
}

}  // namespace velmora::tool

// SPDX-License-Identifier: MIT
// The candump screen and log formats, and the timestamp styles of -t.
#include "text/frame_format.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "text/tool_error.h"

namespace velmora::tool {

namespace {

constexpr uint64_t kMicrosPerSecond = 1'000'000;
// Has the type of data_length, since std::min in shownLength takes two arguments of one type.
constexpr uint8_t kMaxDataBytes = 8;

// Received frames carry the stored length (up to 15); only 8 bytes exist.
uint8_t shownLength(const CanFrame& frame) { return std::min(frame.data_length, kMaxDataBytes); }

// The digit count tells the two kinds of identifier apart: 0x123 becomes "123" in a standard frame
// and "00000123" in an extended one. The widths are minimums, so a larger value is printed whole,
// not cut.
std::string identifierText(const CanFrame& frame) {
    char text[16];
    std::snprintf(text, sizeof text, frame.extended_flag ? "%08" PRIX32 : "%03" PRIX32, frame.identifier);
    return text;
}

// 1'500'000 gives "(0000000001.500000)". The zero padding of the fraction is essential: without
// it, 5 us would read as half a second.
std::string timestampText(uint64_t timestampUs) {
    char text[40];
    std::snprintf(text, sizeof text, "(%010" PRIu64 ".%06" PRIu64 ")", timestampUs / kMicrosPerSecond,
                  timestampUs % kMicrosPerSecond);
    return text;
}

}  // namespace

std::string timestampTextOf(uint64_t timestampUs) { return timestampText(timestampUs); }

// Device 0, channel 1 gives "velmora0.1".
std::string interfaceName(ChannelAddress address) {
    return "velmora" + std::to_string(address.device) + "." + std::to_string(address.channel);
}

// Data bytes 0xDE 0xAD under identifier 0x123 give "123#DEAD", and no data gives "123#". A remote
// frame carries its length instead of data: "123#R8" for a stored length of 8 or more, plain
// "123#R" for 0.
std::string frameText(const CanFrame& frame) {
    std::string text = identifierText(frame) + "#";
    if (frame.remote_flag) {
        text += 'R';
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
    return screenLine(timestampText(timestampUs), address, frame);
}

std::string screenLine(std::string_view stamp, ChannelAddress address, const CanFrame& frame,
                       const ScreenColumns& columns) {
    // An empty stamp also drops its separator, so the line then starts with the interface name.
    std::string line = std::string(stamp) + (stamp.empty() ? "" : "  ") + interfaceName(address) + "  ";
    if (!columns.direction.empty()) line += std::string(columns.direction) + "  ";
    line += identifierText(frame) + "   [" + std::to_string(shownLength(frame)) + "]  ";
    // Returns before the text column, which a remote request therefore never gets, even when
    // columns.ascii is set.
    if (frame.remote_flag) return line + "remote request";
    // Padding is measured from here, so it does not depend on the width of the stamp or
    // identifier.
    const size_t dataStart = line.size();
    char byte[4];
    std::string text;
    for (uint8_t i = 0; i < shownLength(frame); ++i) {
        std::snprintf(byte, sizeof byte, i == 0 ? "%02X" : " %02X", frame.data[i]);
        line += byte;
        // Explicit ASCII bounds keep the result independent of the locale; each byte gives exactly
        // one character.
        text += frame.data[i] >= ' ' && frame.data[i] <= '~' ? char(frame.data[i]) : '.';
    }
    if (!columns.ascii) return line;
    // The text in a column of its own, after room for eight bytes.
    constexpr size_t kDataWidth = 3 * kMaxDataBytes - 1;
    // Eight bytes take 23 characters, so two bytes ("DE AD", 5) get 18 spaces. The length cap
    // means this only pads and never cuts data.
    line.resize(dataStart + kDataWidth, ' ');
    return line + "   '" + text + "'";
}

TimestampStyle parseTimestampStyle(std::string_view text) {
    if (text == "a") return TimestampStyle::Absolute;
    if (text == "A") return TimestampStyle::AbsoluteDate;
    if (text == "d") return TimestampStyle::Delta;
    if (text == "z") return TimestampStyle::Zero;
    throw usageError("bad timestamp style '" + std::string(text) +
                     "': expected a (absolute), A (with date), d (delta) or z (from zero)");
}

// localTime is called for the AbsoluteDate style only.
TimestampText::TimestampText(TimestampStyle style, std::tm (*localTime)(int64_t seconds))
    : style_(style), localTime_(localTime) {}

std::string TimestampText::next(int64_t timestampUs) {
    // The first timestamp becomes both references, so Delta and Zero start at "(000.000000)".
    if (!started_) {
        started_ = true;
        firstUs_ = previousUs_ = timestampUs;
    }
    char text[64];
    const auto relative = [&](int64_t us) {
        // A timestamp earlier than its reference shows as zero, not as a negative time.
        us = std::max<int64_t>(us, 0);
        std::snprintf(text, sizeof text, "(%03" PRId64 ".%06" PRId64 ")", us / 1'000'000, us % 1'000'000);
    };
    switch (style_) {
    case TimestampStyle::Absolute:
        // Clamped before the cast, which would turn a negative time into a huge one. Returning
        // early skips the update of previousUs_, which this style does not read.
        return timestampText(uint64_t(std::max<int64_t>(timestampUs, 0)));
    case TimestampStyle::AbsoluteDate: {
        const std::tm local = localTime_(timestampUs / 1'000'000);
        char date[32];
        std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local);
        std::snprintf(text, sizeof text, "(%s.%06" PRId64 ")", date, timestampUs % 1'000'000);
        break;
    }
    case TimestampStyle::Delta:
        relative(timestampUs - previousUs_);
        break;
    case TimestampStyle::Zero:
        relative(timestampUs - firstUs_);
        break;
    }
    // The reference never moves back. In Delta style, 1000, 1500, 1200 and 1700 us show as 0, 500,
    // 0 and 200 us, the last counted from 1500.
    previousUs_ = std::max(previousUs_, timestampUs);
    return text;
}

}  // namespace velmora::tool

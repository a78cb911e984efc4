// SPDX-License-Identifier: MIT
// What the receiving subcommands ask of a started channel: the frames
// waiting on it and its bus report.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "runtime/driver_library.h"
#include "text/text_syntax.h"

namespace velmora::tool {

// Takes the frames waiting on a channel, waiting up to waitMs for the first.
uint32_t receiveFrames(const VelmoraExports& vci, ChannelAddress address, std::span<CanFrame> frames, uint32_t waitMs);

// The channel's bus report, or nothing when less than a second has passed
// since the last one (the library then has no load to give). Throws when
// the adapter reports no second channel: the library then writes no report.
std::optional<uint16_t> readBusReport(const VelmoraExports& vci, ChannelAddress address);

}  // namespace velmora::tool

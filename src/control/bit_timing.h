// SPDX-License-Identifier: MIT
// Bit-timing tables: the two ways an application gives a bit rate (a pair of
// bus-timing bytes, or a 32-bit timing word) become a bitrate code for the
// adapter and a frame capacity for the bus-load figure. A value no table
// knows is passed through as the code itself, with capacity 1.
#pragma once

#include <cstdint>

namespace velmora::control {

struct BitTiming {
    uint32_t bitrateCode;
    uint32_t frameCapacity;
    bool operator==(const BitTiming&) const = default;
};

// Codes 0..14 name table rates; anything else is a raw timing value.
constexpr uint32_t kTableCodeCount = 15;

BitTiming lookupTimingPair(uint8_t timing0, uint8_t timing1);
BitTiming lookupTimingWord(uint32_t timingWord);

// param0 of CMD_SET_BITRATE for a code: table codes as they are, raw values
// as timing1 (bits 0..7), 0xC0, timing0 (bits 8..15), 0x40 in wire order.
uint32_t bitrateParameter(uint32_t bitrateCode);

}  // namespace velmora::control

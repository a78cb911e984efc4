// SPDX-License-Identifier: MIT
// What a CMD_SET_BITRATE parameter means to the adapter's CAN controller,
// which runs from a 16 MHz clock.
#pragma once

#include <cstdint>
#include <optional>

#include "world_layout.h"

namespace vemu {

struct BitTiming {
    uint8_t timing0 = 0;  // prescaler in bits 0-5, jump width in bits 6-7
    uint8_t timing1 = 0;  // segment 1 in bits 0-3, segment 2 in bits 4-6, sampling in bit 7
    uint32_t bitTimeNs = 0;

    uint32_t bitsPerSecond() const { return bitTimeNs ? (1000000000u + bitTimeNs / 2) / bitTimeNs : 0; }
};

VEMU_LAYOUT(BitTiming, VEMU_FIELD(BitTiming, timing0), VEMU_FIELD(BitTiming, timing1),
            VEMU_FIELD(BitTiming, bitTimeNs));

// One bit lasts 3 + S1 + S2 quanta of 2 * (P + 1) / 16 MHz = (P + 1) * 125 ns.
BitTiming timingFromPair(uint8_t timing0, uint8_t timing1);

// A parameter below 15 is one of the fifteen bit-rate codes; otherwise it
// carries a raw timing pair as 0x40, timing0, 0xC0, timing1 from the top
// byte down. Anything else is not a bit rate.
std::optional<BitTiming> decodeBitrateParameter(uint32_t param0);

// The bit time of a node configured in bit/s, to the nearest nanosecond.
uint32_t bitTimeForRate(uint32_t bitsPerSecond);

}  // namespace vemu

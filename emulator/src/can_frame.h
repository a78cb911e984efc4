// SPDX-License-Identifier: MIT
// A CAN frame as it travels on a simulated bus, and the number of bits it
// occupies there.
#pragma once

#include <cstdint>

#include "world_layout.h"

namespace vemu {

struct CanFrame {
    uint32_t identifier = 0;  // 11 or 29 bits
    bool extended = false;
    bool remote = false;
    uint8_t lengthCode = 0;  // the 4-bit data length code, 0..15
    uint8_t data[8] = {};

    // Data bytes on the wire: none for a remote frame, at most eight.
    unsigned dataBytes() const { return remote ? 0 : (lengthCode > 8 ? 8 : lengthCode); }
};

VEMU_LAYOUT(CanFrame, VEMU_FIELD(CanFrame, identifier), VEMU_FIELD(CanFrame, extended), VEMU_FIELD(CanFrame, remote),
            VEMU_FIELD(CanFrame, lengthCode), VEMU_FIELD(CanFrame, data));

// Bits from start of frame to the end of the end-of-frame field, with the
// stuff bits the frame actually needs (counted over start of frame through
// the CRC, whose value is computed).
uint32_t frameBits(const CanFrame& frame);

// Bits of the interframe space that separate one frame from the next.
constexpr uint32_t kInterframeBits = 3;

// Arbitration priority: the 32 arbitration-field bits as sent, most
// significant first; the lower value wins the bus.
uint32_t arbitrationKey(const CanFrame& frame);

}  // namespace vemu

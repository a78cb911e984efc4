// SPDX-License-Identifier: MIT
// Sending frames: a change of send type first re-sends the channel's mode
// and bit rate, then the frames go out in batches of up to 15, as data
// packets of up to four frames each.
#pragma once

#include <cstdint>

#include "velmora.h"

namespace velmora::transmit {

constexpr uint32_t TRANSMIT_BATCH = 15;
constexpr uint32_t kSendTypeCount = 4;

struct OutgoingFrame {
    uint32_t codeWord;
    uint8_t infoByte;
    uint8_t channelTag;
    uint8_t data[8];
};

// Writes 1..15 frames as data packets, counting each in its channel's frame
// counter. Returns LINK_OK, or LINK_WRITE_FAILED at the first failed write.
uint32_t SendDataPackets(uint32_t deviceIndex, const OutgoingFrame* frames, uint32_t count);

// Sends count (at least 1) frames on channel 0 or 1 of an alive adapter.
uint32_t transmitFrames(uint32_t deviceIndex, uint32_t channel, const CanFrame* frames, uint32_t count);

}  // namespace velmora::transmit

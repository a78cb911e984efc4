// SPDX-License-Identifier: MIT
// Sending frames: a change of send type first re-sends the channel's mode
// and bit rate, then the frames go out in batches of up to 15, as data
// packets of up to four frames each.
#pragma once

#include <cstdint>

#include "link/usb_link.h"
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

// Writes 1..15 frames as data packets under the ticket's open, counting each
// in its channel's frame counter, and adds the frames of every packet the
// driver accepted to framesWritten. Returns LINK_OK, or the result of the
// first write that failed (LINK_WRITE_FAILED) or was refused (LINK_CLOSED).
uint32_t SendDataPackets(const link::WriteTicket& ticket, const OutgoingFrame* frames, uint32_t count,
                         uint32_t& framesWritten);

// Sends count (at least 1) frames on channel 0 or 1 of an alive adapter, all
// under the open in force when the call began: the export's result.
uint32_t transmitFrames(uint32_t deviceIndex, uint32_t channel, const CanFrame* frames, uint32_t count);

}  // namespace velmora::transmit

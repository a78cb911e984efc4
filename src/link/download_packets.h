// SPDX-License-Identifier: MIT
// Download packets: everything the host sends to an adapter is one
// CommandPacket (a command code with two parameter words) or one DataPacket
// (one to four frames of one channel), written whole in a single call.
#pragma once

#include <cstdint>

#include "link/usb_link.h"
#include "link/wire_format.h"

namespace velmora::link {

// Fills a CommandPacket for channel 0 or 1.
void buildCommandPacket(uint8_t (&packet)[command_packet::kSize], uint32_t channel, uint32_t code, uint32_t param0,
                        uint32_t param1);

// Builds and writes a command under the ticket's open, or under the open in
// force now. Returns LINK_OK, LINK_WRITE_FAILED or LINK_CLOSED; sets no
// status bit, the caller decides what a failure means.
uint32_t SendCommand(const WriteTicket& ticket, uint32_t channel, uint32_t code, uint32_t param0, uint32_t param1);
uint32_t SendCommand(uint32_t deviceIndex, uint32_t channel, uint32_t code, uint32_t param0, uint32_t param1);

// Collects up to four frames into one DataPacket.
class DataPacketBuilder {
public:
    void appendFrame(uint32_t codeWord, uint8_t infoByte, const uint8_t (&data)[8]);
    void markChannel1() { bytes_[data_packet::kHeader] |= DP_CHANNEL1; }
    void markBatchEnd() { bytes_[data_packet::kHeader] |= DP_BATCH_END; }
    uint32_t frameCount() const { return bytes_[data_packet::kHeader] & data_packet::kCountMask; }
    const uint8_t* bytes() const { return bytes_; }
    uint32_t size() const {
        return static_cast<uint32_t>(data_packet::kFirstSlot + data_packet::kSlotSize * frameCount());
    }

private:
    uint8_t bytes_[data_packet::kMaxSize] = {};
};

}  // namespace velmora::link

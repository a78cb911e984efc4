// SPDX-License-Identifier: MIT
// Building command and data packets and sending a command over the link.
#include "link/download_packets.h"

#include <cstring>

namespace velmora::link {

void buildCommandPacket(uint8_t (&packet)[command_packet::kSize], uint32_t channel, uint32_t code, uint32_t param0,
                        uint32_t param1) {
    // The mask keeps the table index at 0 or 1, so a channel of 2 would pick the entry of channel
    // 0 rather than read further along the table.
    packet[command_packet::kSelector] = command_packet::kSelectorByChannel[channel & 1];
    storeLe32(packet + command_packet::kCode, code);
    packet[command_packet::kParamCount] = command_packet::kParamCountValue;
    storeLe32(packet + command_packet::kParam0, param0);
    storeLe32(packet + command_packet::kParam1, param1);
}

uint32_t SendCommand(const WriteTicket& ticket, uint32_t channel, uint32_t code, uint32_t param0, uint32_t param1) {
    uint8_t packet[command_packet::kSize];
    buildCommandPacket(packet, channel, code, param0, param1);
    return writePacket(ticket, packet, command_packet::kSize);
}

// Takes its ticket at the moment of the call, so a sequence of commands that must all belong to
// one open takes a ticket once and uses the other overload, as openDevice does.
uint32_t SendCommand(uint32_t deviceIndex, uint32_t channel, uint32_t code, uint32_t param0, uint32_t param1) {
    return SendCommand(writeTicket(deviceIndex), channel, code, param0, param1);
}

void DataPacketBuilder::appendFrame(uint32_t codeWord, uint8_t infoByte, const uint8_t (&data)[8]) {
    // A frame beyond kMaxFrames is dropped without a sign to the caller, who can tell only from
    // frameCount().
    if (frameCount() >= data_packet::kMaxFrames) return;
    uint8_t* slot = bytes_ + data_packet::kFirstSlot + data_packet::kSlotSize * frameCount();
    storeLe32(slot + data_packet::kSlotCode, codeWord);
    slot[data_packet::kSlotInfo] = infoByte;
    std::memcpy(slot + data_packet::kSlotData, data, sizeof data);
    // Counted last, because the slot's address comes from the old count: with two frames held, the
    // third goes to kFirstSlot + 2 * kSlotSize, and the count then becomes 3.
    ++bytes_[data_packet::kHeader];
}

}  // namespace velmora::link

// SPDX-License-Identifier: MIT
// Send-type changes and batching frames into data packets.
#include "transmit/transmit.h"

#include <cstring>

#include "control/channel_control.h"
#include "link/download_packets.h"
#include "link/usb_link.h"
#include "link/wire_format.h"
#include "platform/platform.h"
#include "registry/adapter_table.h"

namespace velmora::transmit {

namespace {

// Mode words by send type: normal, single shot, self-reception, single-shot
// self-reception.
constexpr control::ModeWords kSendTypeModeWords[kSendTypeCount] = {{0, 0x21}, {0, 0x23}, {4, 0x30}, {4, 0x32}};

// Bits a frame's fields may set. The identifier's bit 29 and a length's bit
// 4 pass as they always have (extended, remote); bits 30-31 of the code word
// and 5-7 of the info byte belong to commands and packet flags, which a frame
// must not be able to forge.
constexpr uint32_t kFrameCodeBits = link::kCodeIdentifierMask | link::kCodeExtendedBit;
constexpr uint8_t kFrameInfoBits = link::kInfoLengthMask | link::kInfoRemoteBit;

OutgoingFrame outgoingFrame(const CanFrame& frame, uint8_t channelTag) {
    OutgoingFrame out;
    out.codeWord = (frame.identifier & kFrameCodeBits) | (frame.extended_flag ? link::kCodeExtendedBit : 0);
    out.infoByte =
        static_cast<uint8_t>((frame.data_length & kFrameInfoBits) | (frame.remote_flag ? link::kInfoRemoteBit : 0));
    out.channelTag = channelTag;
    std::memcpy(out.data, frame.data, sizeof out.data);
    return out;
}

// Puts the channel into the mode of a new send type, and only once both
// commands went out stores the type: after a failure the next call sends
// them again. A type of 4 or more is never stored (nor used as an index), so
// the stored type's mode is sent again.
uint32_t changeSendType(const link::WriteTicket& ticket, uint32_t channel, uint8_t sendType) {
    ChannelSlot& slot = channelAt(ticket.deviceIndex, channel);
    const bool known = sendType < kSendTypeCount;
    const uint8_t modeType = known ? sendType : slot.currentSendType.load(std::memory_order_relaxed);
    const uint32_t result = control::applyMode(ticket, channel, kSendTypeModeWords[modeType % kSendTypeCount]);
    if (result == link::LINK_OK && known) slot.currentSendType.store(sendType, std::memory_order_relaxed);
    return result;
}

}  // namespace

uint32_t SendDataPackets(const link::WriteTicket& ticket, const OutgoingFrame* frames, uint32_t count,
                         uint32_t& framesWritten) {
    if (count == 0 || count > TRANSMIT_BATCH) return link::LINK_OK;
    AdapterSlot& adapter = adapterAt(ticket.deviceIndex);
    uint32_t next = 0;
    while (next < count) {
        link::DataPacketBuilder packet;
        while (next < count && packet.frameCount() < link::data_packet::kMaxFrames) {
            const OutgoingFrame& frame = frames[next++];
            packet.appendFrame(frame.codeWord, frame.infoByte, frame.data);
            if (frame.channelTag == link::kChannelTag0) {
                countFrames(adapter.channels[0], 1);
            } else if (frame.channelTag == link::kChannelTag1) {
                packet.markChannel1();
                countFrames(adapter.channels[1], 1);
            }
        }
        if (next == count) packet.markBatchEnd();
        platform::pausePoint(platform::PausePoint::kTransmitBeforePacket);
        const uint32_t result = link::writePacket(ticket, packet.bytes(), packet.size());
        if (result != link::LINK_OK) return result;
        framesWritten += packet.frameCount();
    }
    return link::LINK_OK;
}

uint32_t transmitFrames(uint32_t deviceIndex, uint32_t channel, const CanFrame* frames, uint32_t count) {
    // Every write of the call belongs to the open in force now: once that
    // open's link is closed, a reopen does not take the rest of the frames.
    const link::WriteTicket ticket = link::writeTicket(deviceIndex);
    const uint8_t sendType = frames[0].send_type;
    if (sendType != channelAt(deviceIndex, channel).currentSendType.load(std::memory_order_relaxed) &&
        changeSendType(ticket, channel, sendType) != link::LINK_OK)
        return 0;
    const uint8_t channelTag = channel == 0 ? link::kChannelTag0 : link::kChannelTag1;
    OutgoingFrame batch[TRANSMIT_BATCH];
    uint32_t batched = 0;
    uint32_t framesWritten = 0;
    for (uint32_t i = 0; i < count; ++i) {
        batch[batched++] = outgoingFrame(frames[i], channelTag);
        if (batched == TRANSMIT_BATCH || i + 1 == count) {
            const uint32_t result = SendDataPackets(ticket, batch, batched, framesWritten);
            if (result != link::LINK_OK) {
                reportFailure(deviceIndex, STATUS_LINK_FAILED);
                // The link closed under the call: the frames that went out
                // before say how far it got. A failed write says nothing.
                return result == link::LINK_CLOSED ? framesWritten : 0;
            }
            batched = 0;
        }
    }
    return count;
}

}  // namespace velmora::transmit

// SPDX-License-Identifier: MIT
// Download packets: everything the host sends to an adapter is one
// CommandPacket (a command code with two parameter words) or one DataPacket
// (one to four frames of one channel), written whole in a single call.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velmora::link {

// Command codes sent by the host; every one has bit 30 set.
constexpr uint32_t CMD_SET_BITRATE = 0x40000001;
constexpr uint32_t CMD_RESET_CHANNEL = 0x40000006;
constexpr uint32_t CMD_SET_MODE = 0x4000000C;
constexpr uint32_t CMD_INIT_CHANNEL = 0x40000010;
constexpr uint32_t CMD_QUERY_INFO = 0x40000086;
constexpr uint32_t CMD_SHUTDOWN = 0x400000A0;

// CommandPacket, 14 bytes, little-endian.
namespace command_packet {
constexpr size_t kSelector = 0;    // u8: 0x81 channel 0, 0x91 channel 1
constexpr size_t kCode = 1;        // u32 command code
constexpr size_t kParamCount = 5;  // u8, always 8
constexpr size_t kParam0 = 6;      // u32
constexpr size_t kParam1 = 10;     // u32
constexpr size_t kSize = 14;
constexpr uint8_t kParamCountValue = 8;
constexpr uint8_t kSelectorByChannel[2] = {0x81, 0x91};
}  // namespace command_packet
static_assert(command_packet::kParam1 + 4 == command_packet::kSize, "command packet layout");

// DataPacket: a header byte, then 13 bytes per frame.
namespace data_packet {
constexpr size_t kHeader = 0;
constexpr size_t kFirstSlot = 1;
constexpr size_t kSlotSize = 13;
constexpr size_t kSlotCode = 0;  // u32 code word
constexpr size_t kSlotInfo = 4;  // u8 info byte
constexpr size_t kSlotData = 5;  // 8 data bytes
constexpr uint32_t kMaxFrames = 4;
constexpr size_t kMaxSize = kFirstSlot + kSlotSize * kMaxFrames;
constexpr uint8_t kCountMask = 0x0F;
}  // namespace data_packet
static_assert(data_packet::kSlotData + 8 == data_packet::kSlotSize, "data packet slot layout");
static_assert(data_packet::kMaxSize == 53, "data packet size");

constexpr uint8_t DP_CHANNEL1 = 0x10;
constexpr uint8_t DP_BATCH_END = 0x20;

inline void storeLe32(uint8_t* at, uint32_t value) {
    at[0] = static_cast<uint8_t>(value);
    at[1] = static_cast<uint8_t>(value >> 8);
    at[2] = static_cast<uint8_t>(value >> 16);
    at[3] = static_cast<uint8_t>(value >> 24);
}
inline uint32_t loadLe32(const uint8_t* at) {
    return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 | static_cast<uint32_t>(at[2]) << 16 |
           static_cast<uint32_t>(at[3]) << 24;
}

// Fills a CommandPacket for channel 0 or 1.
void buildCommandPacket(uint8_t (&packet)[command_packet::kSize], uint32_t channel, uint32_t code, uint32_t param0,
                        uint32_t param1);

// Builds and writes a command. Returns kLinkOk or LINK_WRITE_FAILED; sets no
// status bit, the caller decides what a failure means.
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

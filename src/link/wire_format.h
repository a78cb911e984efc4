// SPDX-License-Identifier: MIT
// The wire vocabulary between host and adapter: the bits of code words and
// info bytes, the command and response codes, and the byte layouts of the
// CommandPacket, the DataPacket and the UploadRecord. Everything is
// little-endian; every layout states its offsets and checks its size.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velmora::link {

// Bits of a code word and an info byte, shared by every frame slot, record
// and ring entry.
constexpr uint32_t kCodeIdentifierMask = 0x1FFFFFFF;
constexpr uint32_t kCodeExtendedBit = 0x20000000;
constexpr uint32_t kCodeResponseBit = 0x40000000;  // set: the whole word is a command or response code
constexpr uint8_t kInfoLengthMask = 0x0F;
constexpr uint8_t kInfoRemoteBit = 0x10;

// Command codes sent by the host; every one has bit 30 set.
constexpr uint32_t CMD_SET_BITRATE = 0x40000001;
constexpr uint32_t CMD_RESET_CHANNEL = 0x40000006;
constexpr uint32_t CMD_SET_MODE = 0x4000000C;
constexpr uint32_t CMD_INIT_CHANNEL = 0x40000010;
constexpr uint32_t CMD_QUERY_INFO = 0x40000086;
constexpr uint32_t CMD_SHUTDOWN = 0x400000A0;

// Response codes that come back from the adapter.
constexpr uint32_t RSP_INFO_LOW = 0x40000086;
constexpr uint32_t RSP_INFO_HIGH = 0x40000087;
constexpr uint32_t RSP_PRESENCE = 0x4000008B;
constexpr uint32_t RSP_BUS_ERROR = 0x40000101;
constexpr uint32_t RSP_ERROR_DETAIL = 0x40001009;
constexpr uint32_t RSP_LOST_DETAIL = 0x4000100A;
constexpr uint32_t RSP_TIME_SYNC = 0x40002000;

// Channel tags of decoded records and outgoing frames.
constexpr uint8_t kChannelTag0 = 1;
constexpr uint8_t kChannelTag1 = 2;

// CommandPacket, 14 bytes.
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

// DataPacket header bits beside the frame count.
constexpr uint8_t DP_CHANNEL1 = 0x10;
constexpr uint8_t DP_BATCH_END = 0x20;

// UploadRecord, 16 bytes.
namespace upload_record {
constexpr size_t kCode = 0;     // u32 code word
constexpr size_t kInfo = 4;     // u8 info byte; bit 7 marks the record invalid
constexpr size_t kData = 5;     // 8 data bytes
constexpr size_t kDelta0 = 13;  // bit 7: channel 1 marker; bits 0..6: delta bits 0..6
constexpr size_t kDelta1 = 14;  // bit 7: channel 0 marker; bits 0..6: delta bits 7..13
constexpr size_t kDelta2 = 15;  // bit 7: valid marker;     bits 0..6: delta bits 14..20
constexpr size_t kSize = 16;
constexpr uint8_t kInfoInvalidBit = 0x80;
// Time sync payload: hour count and microseconds within the hour.
constexpr size_t kSyncHours = kData;
constexpr size_t kSyncMicros = kData + 4;
}  // namespace upload_record
static_assert(upload_record::kDelta2 + 1 == upload_record::kSize, "upload record layout");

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

}  // namespace velmora::link

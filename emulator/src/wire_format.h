// SPDX-License-Identifier: MIT
// The USB link as the adapter sees it: the packets the host writes (commands
// and frame packets) and the 16-byte upload records the adapter hands back.
// Declared here apart from the library's own on purpose: the emulator plays
// the device, and an error shared with the library would hide itself. The
// names are the library's, so the two can be read side by side.
#pragma once

#include <cstddef>
#include <cstdint>

#include "world_layout.h"

namespace vemu {

inline uint32_t loadLe32(const uint8_t* at) {
    return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}

inline void storeLe32(uint8_t* at, uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = uint8_t(value >> (8 * i));
}

// Bits of the code word and info byte shared by frame slots and records.
constexpr uint32_t kCodeIdentifierMask = 0x1FFFFFFF;
constexpr uint32_t kCodeExtendedBit = 0x20000000;
constexpr uint32_t kCodeResponseBit = 0x40000000;  // set: the whole word is a command or response code
constexpr uint8_t kInfoLengthMask = 0x0F;
constexpr uint8_t kInfoRemoteBit = 0x10;

// Command codes the host sends.
constexpr uint32_t CMD_SET_BITRATE = 0x40000001;
constexpr uint32_t CMD_RESET_CHANNEL = 0x40000006;
constexpr uint32_t CMD_SET_MODE = 0x4000000C;
constexpr uint32_t CMD_INIT_CHANNEL = 0x40000010;
constexpr uint32_t CMD_QUERY_INFO = 0x40000086;
constexpr uint32_t CMD_SHUTDOWN = 0x400000A0;

// Response codes the adapter uploads.
constexpr uint32_t RSP_INFO_LOW = 0x40000086;
constexpr uint32_t RSP_INFO_HIGH = 0x40000087;
constexpr uint32_t RSP_PRESENCE = 0x4000008B;
constexpr uint32_t RSP_BUS_ERROR = 0x40000101;
constexpr uint32_t RSP_LOST_DETAIL = 0x4000100A;
constexpr uint32_t RSP_TIME_SYNC = 0x40002000;

// Bit 7 of a written packet's first byte: a command, else a frame packet.
constexpr uint8_t kPacketCommandBit = 0x80;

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

// DataPacket: a header byte, then 1..4 frame slots of 13 bytes.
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
constexpr uint8_t kReservedBits = 0xC0;  // never set by a sound host
}  // namespace data_packet
static_assert(data_packet::kSlotData + 8 == data_packet::kSlotSize, "data packet slot layout");
static_assert(data_packet::kMaxSize == 53, "data packet size");

// DataPacket header bits beside the frame count; the adapter has no use for
// the end of a batch.
constexpr uint8_t DP_CHANNEL1 = 0x10;
constexpr uint8_t DP_BATCH_END = 0x20;

// UploadRecord, 16 bytes. Bytes 13..15 carry the 21-bit time delta in their
// low seven bits each and the markers in bit 7.
namespace upload_record {
constexpr size_t kCode = 0;     // u32 code word
constexpr size_t kInfo = 4;     // u8 info byte; bit 7 marks the record invalid
constexpr size_t kData = 5;     // 8 data bytes
constexpr size_t kDelta0 = 13;  // bit 7: channel 1 marker; bits 0..6: delta bits 0..6
constexpr size_t kDelta1 = 14;  // bit 7: channel 0 marker; bits 0..6: delta bits 7..13
constexpr size_t kDelta2 = 15;  // bit 7: valid marker;     bits 0..6: delta bits 14..20
constexpr size_t kSize = 16;
constexpr uint8_t kInfoInvalidBit = 0x80;
constexpr uint8_t kMarkerBit = 0x80;
constexpr uint32_t kDeltaLimit = 1u << 21;
// Time sync payload: hour count and microseconds within the hour.
constexpr size_t kSyncHours = kData;
constexpr size_t kSyncMicros = kData + 4;
}  // namespace upload_record
static_assert(upload_record::kData + 8 == upload_record::kDelta0, "upload record layout");
static_assert(upload_record::kSyncMicros + 4 == upload_record::kDelta0, "time sync layout");
static_assert(upload_record::kDelta2 + 1 == upload_record::kSize, "upload record size");

constexpr uint64_t kMicrosecondsPerHour = 3600000000ull;

struct UploadRecord {
    uint8_t bytes[upload_record::kSize];
};
static_assert(sizeof(UploadRecord) == 16);
VEMU_LAYOUT(UploadRecord, VEMU_FIELD(UploadRecord, bytes));

// The record's channel by its marker bits (0 or 1), or -1 for an invalid one.
inline int recordChannel(const UploadRecord& record) {
    using namespace upload_record;
    const bool channel1 = record.bytes[kDelta0] & kMarkerBit;
    const bool channel0 = record.bytes[kDelta1] & kMarkerBit;
    const bool valid = record.bytes[kDelta2] & kMarkerBit;
    if (!valid || channel0 == channel1 || (record.bytes[kInfo] & kInfoInvalidBit)) return -1;
    return channel1 ? 1 : 0;
}

inline uint32_t recordDelta(const UploadRecord& record) {
    using namespace upload_record;
    return uint32_t(record.bytes[kDelta2] & 0x7F) << 14 | uint32_t(record.bytes[kDelta1] & 0x7F) << 7 |
           uint32_t(record.bytes[kDelta0] & 0x7F);
}

// Sets the marker bits of a valid record of the channel and its time delta.
inline void setRecordTiming(UploadRecord& record, unsigned channel, uint32_t delta) {
    using namespace upload_record;
    record.bytes[kDelta0] = uint8_t((channel == 1 ? kMarkerBit : 0) | (delta & 0x7F));
    record.bytes[kDelta1] = uint8_t((channel == 0 ? kMarkerBit : 0) | ((delta >> 7) & 0x7F));
    record.bytes[kDelta2] = uint8_t(kMarkerBit | ((delta >> 14) & 0x7F));
}

inline uint32_t recordCode(const UploadRecord& record) { return loadLe32(record.bytes + upload_record::kCode); }

}  // namespace vemu

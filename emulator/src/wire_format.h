// SPDX-License-Identifier: MIT
// The two directions of the USB link as the adapter sees them: download
// packets the host writes (commands and frame packets) and the 16-byte
// upload records the adapter hands back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vemu {

inline uint32_t loadLe32(const uint8_t* bytes) {
    return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
}

inline void storeLe32(uint8_t* bytes, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[i] = uint8_t(value >> (8 * i));
}

// Command codes the host sends.
constexpr uint32_t kCmdSetBitrate = 0x40000001;
constexpr uint32_t kCmdResetChannel = 0x40000006;
constexpr uint32_t kCmdSetMode = 0x4000000C;
constexpr uint32_t kCmdInitChannel = 0x40000010;
constexpr uint32_t kCmdQueryInfo = 0x40000086;
constexpr uint32_t kCmdShutdown = 0x400000A0;

// Response codes the adapter uploads; every one has bit 30 set.
constexpr uint32_t kResponseBit = 0x40000000;
constexpr uint32_t kRspInfoLow = 0x40000086;
constexpr uint32_t kRspInfoHigh = 0x40000087;
constexpr uint32_t kRspPresence = 0x4000008B;
constexpr uint32_t kRspBusError = 0x40000101;
constexpr uint32_t kRspLostDetail = 0x4000100A;
constexpr uint32_t kRspTimeSync = 0x40002000;

// Bits of the code word and info byte shared by frame slots and records.
constexpr uint32_t kExtendedBit = 0x20000000;
constexpr uint32_t kIdentifierMask = 0x1FFFFFFF;
constexpr uint8_t kRemoteBit = 0x10;
constexpr uint8_t kLengthMask = 0x0F;

// CommandPacket: 14 bytes.
struct CommandLayout {
    static constexpr size_t kSelector = 0;
    static constexpr size_t kCode = 1;
    static constexpr size_t kParamCount = 5;
    static constexpr size_t kParam0 = 6;
    static constexpr size_t kParam1 = 10;
    static constexpr size_t kSize = 14;
};
static_assert(CommandLayout::kParam1 + 4 == CommandLayout::kSize);
constexpr uint8_t kSelectorChannel0 = 0x81;
constexpr uint8_t kSelectorChannel1 = 0x91;
constexpr uint8_t kParamCount = 8;
constexpr uint8_t kCommandBit = 0x80;

// DataPacket: a header byte (frame count, channel 1 bit, end-of-batch bit
// 0x20, which the adapter does not need), then 1..4 frame slots of 13 bytes.
struct DataLayout {
    static constexpr size_t kHeader = 0;
    static constexpr size_t kFirstSlot = 1;
    static constexpr size_t kSlotSize = 13;
    static constexpr size_t kSlotCodeWord = 0;
    static constexpr size_t kSlotInfo = 4;
    static constexpr size_t kSlotData = 5;
    static constexpr unsigned kMaxFrames = 4;
};
static_assert(DataLayout::kSlotData + 8 == DataLayout::kSlotSize);
static_assert(DataLayout::kFirstSlot + DataLayout::kMaxFrames * DataLayout::kSlotSize == 53);
constexpr uint8_t kDataFrameCountMask = 0x0F;
constexpr uint8_t kDataChannel1 = 0x10;
constexpr uint8_t kDataReservedBits = 0xC0;

// UploadRecord: 16 bytes. Bytes 13..15 carry the 21-bit time delta in their
// low seven bits each and the validity markers in bit 7.
struct RecordLayout {
    static constexpr size_t kCodeWord = 0;
    static constexpr size_t kInfo = 4;
    static constexpr size_t kData = 5;
    static constexpr size_t kSyncHours = 5;
    static constexpr size_t kSyncMicroseconds = 9;
    static constexpr size_t kDeltaLow = 13;
    static constexpr size_t kDeltaMiddle = 14;
    static constexpr size_t kDeltaHigh = 15;
    static constexpr size_t kSize = 16;
};
static_assert(RecordLayout::kData + 8 == RecordLayout::kDeltaLow);
static_assert(RecordLayout::kSyncMicroseconds + 4 == RecordLayout::kDeltaLow);
static_assert(RecordLayout::kDeltaHigh + 1 == RecordLayout::kSize);
constexpr uint8_t kMarkerBit = 0x80;
constexpr uint8_t kInvalidInfoBit = 0x80;
constexpr uint32_t kDeltaLimit = 1u << 21;
constexpr uint64_t kMicrosecondsPerHour = 3600000000ull;

struct UploadRecord {
    uint8_t bytes[RecordLayout::kSize];
};
static_assert(sizeof(UploadRecord) == 16);

// The record's channel by its marker bits (0 or 1), or -1 for an invalid one.
inline int recordChannel(const UploadRecord& record) {
    const bool channel1 = record.bytes[RecordLayout::kDeltaLow] & kMarkerBit;
    const bool channel0 = record.bytes[RecordLayout::kDeltaMiddle] & kMarkerBit;
    const bool valid = record.bytes[RecordLayout::kDeltaHigh] & kMarkerBit;
    if (!valid || channel0 == channel1 || (record.bytes[RecordLayout::kInfo] & kInvalidInfoBit)) return -1;
    return channel1 ? 1 : 0;
}

inline uint32_t recordDelta(const UploadRecord& record) {
    return uint32_t(record.bytes[RecordLayout::kDeltaHigh] & 0x7F) << 14 |
           uint32_t(record.bytes[RecordLayout::kDeltaMiddle] & 0x7F) << 7 |
           uint32_t(record.bytes[RecordLayout::kDeltaLow] & 0x7F);
}

// Sets the marker bits of a valid record of the channel and its time delta.
inline void setRecordTiming(UploadRecord& record, unsigned channel, uint32_t delta) {
    record.bytes[RecordLayout::kDeltaLow] = uint8_t((channel == 1 ? kMarkerBit : 0) | (delta & 0x7F));
    record.bytes[RecordLayout::kDeltaMiddle] = uint8_t((channel == 0 ? kMarkerBit : 0) | ((delta >> 7) & 0x7F));
    record.bytes[RecordLayout::kDeltaHigh] = uint8_t(kMarkerBit | ((delta >> 14) & 0x7F));
}

inline uint32_t recordCode(const UploadRecord& record) { return loadLe32(record.bytes + RecordLayout::kCodeWord); }

}  // namespace vemu

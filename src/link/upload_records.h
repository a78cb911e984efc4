// SPDX-License-Identifier: MIT
// Upload records: the adapter sends everything (received frames and its
// answers) as a stream of 16-byte records. Each accepted record becomes a
// DecodedRecord with its channel and a 64-bit microsecond timestamp rebuilt
// from the adapter's timestamp base and the record's 21-bit time delta.
#pragma once

#include <cstddef>
#include <cstdint>

#include "link/usb_link.h"

namespace velmora {
struct AdapterSlot;
}

namespace velmora::link {

// UploadRecord, 16 bytes, little-endian.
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

constexpr uint32_t kMaxRecordsPerRead = kUploadReadSize / upload_record::kSize;

// Response codes that come back from the adapter.
constexpr uint32_t RSP_INFO_LOW = 0x40000086;
constexpr uint32_t RSP_INFO_HIGH = 0x40000087;
constexpr uint32_t RSP_PRESENCE = 0x4000008B;
constexpr uint32_t RSP_BUS_ERROR = 0x40000101;
constexpr uint32_t RSP_ERROR_DETAIL = 0x40001009;
constexpr uint32_t RSP_LOST_DETAIL = 0x4000100A;
constexpr uint32_t RSP_TIME_SYNC = 0x40002000;

// Channel tags of decoded records.
constexpr uint8_t kChannelTag0 = 1;
constexpr uint8_t kChannelTag1 = 2;

struct DecodedRecord {
    uint32_t codeWord;
    uint8_t infoByte;
    uint8_t channelTag;
    uint8_t data[8];
    uint64_t timestamp;
};

// How record time deltas build on the timestamp base, chosen by byte 6 of
// the adapter's identity.
enum class TimestampMode : uint8_t {
    TS_MODE_ACCUMULATE,  // '6': each frame advances the base by its delta
    TS_MODE_OFFSET,      // '5': the time is base + delta, the base stays
    TS_MODE_SECOND,      // anything else: the delta replaces the base's fraction of a second
};
TimestampMode timestampModeOf(uint8_t modeCharacter);

// Decodes a buffer of upload bytes for an adapter: drops invalid records,
// rebuilds timestamps (updating the adapter's base) and counts the accepted
// records in their channels' frame counters. Writes at most
// length / 16 records to out and returns their number.
uint32_t decodeUpload(AdapterSlot& adapter, const uint8_t* bytes, uint32_t length, DecodedRecord* out);

// Reads what the adapter uploaded and decodes it into out, which has room
// for kMaxRecordsPerRead records. Returns kLinkOk with the record count, or
// LINK_READ_FAILED with a count of 0.
uint32_t ReadUpload(uint32_t deviceIndex, DecodedRecord* out, uint32_t& count);

}  // namespace velmora::link

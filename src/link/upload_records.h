// SPDX-License-Identifier: MIT
// Upload records: the adapter sends everything (received frames and its
// answers) as a stream of 16-byte records. Each accepted record becomes a
// DecodedRecord with its channel and a 64-bit microsecond timestamp rebuilt
// from the adapter's timestamp base and the record's 21-bit time delta.
#pragma once

#include <cstddef>
#include <cstdint>

#include "link/usb_link.h"
#include "link/wire_format.h"

namespace velmora {
struct AdapterSlot;
}

namespace velmora::link {

constexpr uint32_t kMaxRecordsPerRead = kUploadReadSize / upload_record::kSize;

struct DecodedRecord {
    uint32_t codeWord;
    uint8_t infoByte;
    uint8_t channelTag;
    uint8_t data[8];
    uint64_t timestamp;
};

// How record time deltas build on the timestamp base, chosen by byte 6 of
// the adapter's identity.
enum TimestampMode : uint8_t {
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
// for kMaxRecordsPerRead records. Returns LINK_OK with the record count, or
// LINK_READ_FAILED with a count of 0.
uint32_t ReadUpload(uint32_t deviceIndex, DecodedRecord* out, uint32_t& count);

}  // namespace velmora::link

// SPDX-License-Identifier: MIT
// The tests' own decoder of upload records, kept apart from the library's.
#include "host_decoder.h"

#include <cstring>

namespace emutest {
namespace {

// Turns the bytes of a read into records with absolute microsecond timestamps. Each 16-byte record
// holds a little-endian code word, an info byte, eight data bytes and three bytes that mix channel
// markers with a time delta. The base time and mode byte persist between reads, so reads must be
// decoded in order.
uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

std::vector<DecodedRecord> HostDecoder::decodeRead(const uint8_t* bytes, uint32_t length) {
    std::vector<DecodedRecord> records;
    // A trailing piece shorter than 16 bytes is ignored.
    for (uint32_t offset = 0; offset + 16 <= length; offset += 16) {
        const uint8_t* r = bytes + offset;
        const bool m13 = r[13] & 0x80, m14 = r[14] & 0x80, m15 = r[15] & 0x80;
        unsigned channel;
        if (!m13 && m14 && m15) {
            channel = 0;
        } else if (m13 && !m14 && m15) {
            channel = 1;
        } else {
            continue;
        }
        if (r[4] & 0x80) continue;
        DecodedRecord record{le32(r), r[4], channel, {}, 0};
        std::memcpy(record.data, r + 5, 8);
        // Seven bits per byte, lowest in byte 13: 1, 2 and 0 in bytes 13 to 15 give 257.
        const uint32_t delta = uint32_t(r[15] & 0x7F) * 16384 + uint32_t(r[14] & 0x7F) * 128 + (r[13] & 0x7F);
        if (channel == 0 && record.codeWord == 0x40002000) {
            base_ = uint64_t(le32(r + 5)) * 3600000000ull + le32(r + 9);
        } else if (modeByte_ == '6') {
            // Deltas add up here, except on records with bit 30 set.
            if (!(record.codeWord & 0x40000000)) base_ += delta;
        } else if (modeByte_ == '5') {
            record.timestamp = base_ + delta;
            records.push_back(record);
            continue;
        } else {
            // The delta counts from the start of the base's second: base 7300000 with delta 450000
            // gives 7450000.
            base_ = base_ / 1000000 * 1000000 + delta;
        }
        record.timestamp = base_;
        records.push_back(record);
    }
    for (const DecodedRecord& record : records)
        if (record.channel == 0 && record.codeWord == 0x40000086) modeByte_ = record.data[6];
    return records;
}

}  // namespace emutest

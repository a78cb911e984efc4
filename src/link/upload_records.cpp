// SPDX-License-Identifier: MIT
#include "link/upload_records.h"

#include <cstring>

#include "link/download_packets.h"
#include "registry/adapter_table.h"

namespace velmora::link {

namespace {

constexpr uint8_t kDeltaBits = 0x7F;
constexpr uint64_t kMicrosPerHour = 3'600'000'000ULL;
constexpr uint64_t kMicrosPerSecond = 1'000'000ULL;

// Channel tag by the three marker bits (channel-1 marker | channel-0 marker
// << 1 | valid << 2); 0 drops the record.
constexpr uint8_t kChannelTagByMarkers[8] = {0, 0, 0, 0, 0, kChannelTag1, kChannelTag0, 0};

struct ModeCharacter {
    uint8_t character;
    TimestampMode mode;
};
constexpr ModeCharacter kModeCharacters[] = {
    {'6', TS_MODE_ACCUMULATE},
    {'5', TS_MODE_OFFSET},
};

uint32_t timeDelta(const uint8_t* record) {
    return static_cast<uint32_t>(record[upload_record::kDelta2] & kDeltaBits) << 14 |
           static_cast<uint32_t>(record[upload_record::kDelta1] & kDeltaBits) << 7 |
           static_cast<uint32_t>(record[upload_record::kDelta0] & kDeltaBits);
}

// Takes the record's fields as values: reading them back from the
// DecodedRecord just stored piece by piece would stall on store forwarding.
uint64_t stampRecord(uint64_t& base, TimestampMode mode, uint32_t codeWord, uint8_t channelTag, const uint8_t* data,
                     uint32_t delta) {
    if (channelTag == kChannelTag0 && codeWord == RSP_TIME_SYNC) {
        const uint64_t hours = loadLe32(data);
        const uint64_t micros = loadLe32(data + 4);
        base = hours * kMicrosPerHour + micros;
        return base;
    }
    switch (mode) {
    case TS_MODE_ACCUMULATE:
        if ((codeWord & kCodeResponseBit) == 0) base += delta;
        return base;
    case TS_MODE_OFFSET:
        return base + delta;
    case TS_MODE_SECOND:
        base = base / kMicrosPerSecond * kMicrosPerSecond + delta;
        return base;
    }
    return base;
}

}  // namespace

TimestampMode timestampModeOf(uint8_t modeCharacter) {
    for (const auto& entry : kModeCharacters)
        if (entry.character == modeCharacter) return entry.mode;
    return TS_MODE_SECOND;
}

uint32_t decodeUpload(AdapterSlot& adapter, const uint8_t* bytes, uint32_t length, DecodedRecord* out) {
    const uint32_t recordCount = length / upload_record::kSize;
    uint32_t accepted[kChannelCount] = {0, 0};
    uint32_t count = 0;
    // Identity answers are dispatched after the whole read is decoded, so
    // one read is decoded in one mode.
    const TimestampMode mode = timestampModeOf(adapter.deviceInfo[6].load(std::memory_order_relaxed));
    for (uint32_t i = 0; i < recordCount; ++i) {
        const uint8_t* raw = bytes + i * upload_record::kSize;
        const unsigned markers = (raw[upload_record::kDelta0] >> 7) | (raw[upload_record::kDelta1] >> 7) << 1 |
                                 (raw[upload_record::kDelta2] >> 7) << 2;
        const uint8_t tag = kChannelTagByMarkers[markers];
        if (tag == 0 || (raw[upload_record::kInfo] & upload_record::kInfoInvalidBit) != 0) continue;

        const uint32_t codeWord = loadLe32(raw + upload_record::kCode);
        DecodedRecord& record = out[count++];
        record.codeWord = codeWord;
        record.infoByte = raw[upload_record::kInfo];
        record.channelTag = tag;
        std::memcpy(record.data, raw + upload_record::kData, sizeof record.data);
        record.timestamp =
            stampRecord(adapter.timestampBase, mode, codeWord, tag, raw + upload_record::kData, timeDelta(raw));
        ++accepted[tag - 1];
    }
    for (uint32_t channel = 0; channel < kChannelCount; ++channel)
        if (accepted[channel] != 0) countFrames(adapter.channels[channel], accepted[channel]);
    return count;
}

uint32_t ReadUpload(uint32_t deviceIndex, DecodedRecord* out, uint32_t& count) {
    uint8_t buffer[kUploadReadSize];
    uint32_t received = 0;
    count = 0;
    if (readUploadBytes(deviceIndex, buffer, received) != LINK_OK) return LINK_READ_FAILED;
    count = decodeUpload(adapterAt(deviceIndex), buffer, received, out);
    return LINK_OK;
}

}  // namespace velmora::link

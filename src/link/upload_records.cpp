// SPDX-License-Identifier: MIT
// Reading the upload and decoding its records: timestamps by mode, accepted records.
#include "link/upload_records.h"

#include <cstring>

namespace velmora::link {

namespace {

constexpr uint8_t kDeltaBits = 0x7F;
constexpr uint64_t kMicrosPerHour = 3'600'000'000ULL;
constexpr uint64_t kMicrosPerSecond = 1'000'000ULL;

// Channel by the three marker bits (channel-1 marker | channel-0 marker << 1
// | valid << 2); kDropped for every other combination.
constexpr uint8_t kDropped = 0xFF;
constexpr uint8_t kChannelByMarkers[8] = {kDropped, kDropped, kDropped, kDropped, kDropped, 1, 0, kDropped};

struct ModeCharacter {
    uint8_t character;
    TimestampMode mode;
};
constexpr ModeCharacter kModeCharacters[] = {
    {'6', TS_MODE_ACCUMULATE},
    {'5', TS_MODE_OFFSET},
};

// The read buffer, shared by every adapter and used by the poll cycle alone.
// The whole of it is cleared before each read: a driver may write anywhere
// in what it is given, whatever length it reports (a read that reports less
// than it wrote leaves bytes beyond its length), so only a clean buffer makes
// a later read that claims more than it wrote hand out zeros, which decode
// to nothing, instead of an earlier read's records, its own adapter's or
// another's.
uint8_t gReadBuffer[kUploadReadSize];

uint32_t timeDelta(const uint8_t* record) {
    return static_cast<uint32_t>(record[upload_record::kDelta2] & kDeltaBits) << 14 |
           static_cast<uint32_t>(record[upload_record::kDelta1] & kDeltaBits) << 7 |
           static_cast<uint32_t>(record[upload_record::kDelta0] & kDeltaBits);
}

template <TimestampMode kMode>
uint64_t stampRecord(uint64_t& base, uint32_t codeWord, uint8_t channel, const uint8_t* record) {
    if (channel == 0 && codeWord == RSP_TIME_SYNC) {
        const uint64_t hours = loadLe32(record + upload_record::kSyncHours);
        const uint64_t micros = loadLe32(record + upload_record::kSyncMicros);
        base = hours * kMicrosPerHour + micros;
        return base;
    }
    const uint32_t delta = timeDelta(record);
    if constexpr (kMode == TS_MODE_ACCUMULATE) {
        if ((codeWord & kCodeResponseBit) == 0) base += delta;
        return base;
    } else if constexpr (kMode == TS_MODE_OFFSET) {
        return base + delta;
    } else {
        base = base / kMicrosPerSecond * kMicrosPerSecond + delta;
        return base;
    }
}

// One loop per mode: the mode is fixed for a whole read.
template <TimestampMode kMode>
uint32_t decodeInMode(const uint8_t* bytes, uint32_t recordCount, uint64_t& base, DecodedRecord* out) {
    uint32_t count = 0;
    for (uint32_t i = 0; i < recordCount; ++i) {
        const uint8_t* raw = bytes + i * upload_record::kSize;
        const unsigned markers = (raw[upload_record::kDelta0] >> 7) | (raw[upload_record::kDelta1] >> 7) << 1 |
                                 (raw[upload_record::kDelta2] >> 7) << 2;
        const uint8_t channel = kChannelByMarkers[markers];
        const uint8_t infoByte = raw[upload_record::kInfo];
        if (channel == kDropped || (infoByte & upload_record::kInfoInvalidBit) != 0) continue;

        const uint32_t codeWord = loadLe32(raw + upload_record::kCode);
        DecodedRecord& record = out[count++];
        record.channel = channel;
        record.entry.codeWord = codeWord;
        record.entry.infoByte = infoByte;
        std::memcpy(record.entry.data, raw + upload_record::kData, sizeof record.entry.data);
        record.entry.timestamp = stampRecord<kMode>(base, codeWord, channel, raw);
    }
    return count;
}

}  // namespace

TimestampMode timestampModeOf(uint8_t modeCharacter) {
    for (const auto& entry : kModeCharacters)
        if (entry.character == modeCharacter) return entry.mode;
    return TS_MODE_SECOND;
}

uint32_t decodeUpload(const uint8_t* bytes, uint32_t length, TimestampState& time, DecodedRecord* out) {
    const uint32_t recordCount = length / upload_record::kSize;
    switch (time.mode) {
    case TS_MODE_ACCUMULATE:
        return decodeInMode<TS_MODE_ACCUMULATE>(bytes, recordCount, time.base, out);
    case TS_MODE_OFFSET:
        return decodeInMode<TS_MODE_OFFSET>(bytes, recordCount, time.base, out);
    case TS_MODE_SECOND:
        break;
    }
    return decodeInMode<TS_MODE_SECOND>(bytes, recordCount, time.base, out);
}

uint32_t ReadUpload(const ReadVisit& visit, UploadBytes& upload) {
    upload = {gReadBuffer, 0};
    if (!visit.admitted()) return LINK_READ_FAILED;
    std::memset(gReadBuffer, 0, sizeof gReadBuffer);
    uint32_t received = 0;
    if (readUploadBytes(visit, gReadBuffer, received) != LINK_OK) return LINK_READ_FAILED;
    upload.length = received;
    return LINK_OK;
}

}  // namespace velmora::link

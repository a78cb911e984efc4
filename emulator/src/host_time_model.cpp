// SPDX-License-Identifier: MIT
// The host-time model: the host's timestamp rules applied to every record
// handed out, and the deltas and syncs that make them land on true time.
#include "host_time_model.h"

namespace vemu {
namespace {

constexpr uint64_t kMicrosecondsPerSecond = 1000000;
constexpr size_t kIdentityModeByte = 6;

bool fitsDelta(uint64_t from, uint64_t to) { return to >= from && to - from < upload_record::kDeltaLimit; }

uint64_t wholeSeconds(uint64_t timeUs) { return timeUs - timeUs % kMicrosecondsPerSecond; }

}  // namespace

TimestampMode modeOfIdentityByte(uint8_t byte6) {
    if (byte6 == '6') return TimestampMode::Accumulate;
    if (byte6 == '5') return TimestampMode::Offset;
    return TimestampMode::Second;
}

UploadRecord timeSyncRecord(uint64_t timeUs) {
    UploadRecord record{};
    storeLe32(record.bytes + upload_record::kCode, RSP_TIME_SYNC);
    record.bytes[upload_record::kInfo] = 8;
    storeLe32(record.bytes + upload_record::kSyncHours, uint32_t(timeUs / kMicrosecondsPerHour));
    storeLe32(record.bytes + upload_record::kSyncMicros, uint32_t(timeUs % kMicrosecondsPerHour));
    setRecordTiming(record, 0, 0);
    return record;
}

HostTimeModel::Plan HostTimeModel::plan(bool response, uint64_t timeUs) const {
    if (baseKnown_) {
        switch (mode_) {
        case TimestampMode::Accumulate:
            if (response ? timeUs == base_ : fitsDelta(base_, timeUs)) return {false, 0, uint32_t(timeUs - base_)};
            break;
        case TimestampMode::Offset:
            if (fitsDelta(base_, timeUs)) return {false, 0, uint32_t(timeUs - base_)};
            break;
        case TimestampMode::Second:
            if (fitsDelta(wholeSeconds(base_), timeUs)) return {false, 0, uint32_t(timeUs - wholeSeconds(base_))};
            break;
        case TimestampMode::Unknown:
            // Right after a sync to the whole second, as below.
            if (base_ == wholeSeconds(timeUs)) return {false, 0, uint32_t(timeUs % kMicrosecondsPerSecond)};
            break;
        }
    }
    // Synced to the true time, every rule reaches it with a delta of 0, except
    // the seconds rule, which needs the part below the second. When the rule
    // is unknown, a sync to the whole second and that part as delta satisfy
    // all three rules for a frame.
    if (mode_ == TimestampMode::Unknown) return {true, wholeSeconds(timeUs), uint32_t(timeUs % kMicrosecondsPerSecond)};
    const uint32_t delta = mode_ == TimestampMode::Second ? uint32_t(timeUs % kMicrosecondsPerSecond) : 0;
    return {true, timeUs, delta};
}

bool HostTimeModel::observe(const UploadRecord& record) {
    const int channel = recordChannel(record);
    if (channel < 0) return false;
    const uint32_t code = recordCode(record);
    if (channel == 0 && code == RSP_TIME_SYNC) {
        base_ = uint64_t(loadLe32(record.bytes + upload_record::kSyncHours)) * kMicrosecondsPerHour +
                loadLe32(record.bytes + upload_record::kSyncMicros);
        baseKnown_ = true;
        return false;
    }
    const uint32_t delta = recordDelta(record);
    switch (mode_) {
    case TimestampMode::Accumulate:
        if (!(code & kCodeResponseBit)) base_ += delta;
        break;
    case TimestampMode::Offset:
        break;
    case TimestampMode::Second:
        base_ = wholeSeconds(base_) + delta;
        break;
    case TimestampMode::Unknown:
        baseKnown_ = false;
        break;
    }
    if (channel == 0 && code == RSP_INFO_LOW) {
        const TimestampMode announced = modeOfIdentityByte(record.bytes[upload_record::kData + kIdentityModeByte]);
        if (announced != mode_) {
            nextMode_ = announced;
            return true;
        }
    }
    return false;
}

void HostTimeModel::endOfRead() {
    if (nextMode_ != TimestampMode::Unknown) mode_ = nextMode_;
    nextMode_ = TimestampMode::Unknown;
}

}  // namespace vemu

// SPDX-License-Identifier: MIT
// The upload queue: records made from frames and responses, kept until the
// host reads them, and handed out with the deltas and time syncs that make
// the host's timestamps the adapter's true times.
#include "upload.h"

#include <algorithm>
#include <cstring>

namespace vemu {
namespace {

constexpr uint32_t kMaxReadBytes = 4096;

}  // namespace

// Every kind of record enters through here, so dropped_ counts the losses of them all.
bool UploadQueue::push(const UploadEntry& entry) {
    if (entries_.pushBack(entry)) return true;
    ++dropped_;
    return false;
}

bool UploadQueue::pushFrame(uint8_t channel, const CanFrame& frame, uint64_t timeUs) {
    UploadEntry entry{timeUs, {}, channel, UploadKind::Timed};
    storeLe32(entry.record.bytes + upload_record::kCode, frame.identifier | (frame.extended ? kCodeExtendedBit : 0));
    // A remote frame with length code 3 gets 0x13 here, a data frame 0x03.
    entry.record.bytes[upload_record::kInfo] = uint8_t(frame.lengthCode | (frame.remote ? kInfoRemoteBit : 0));
    std::memcpy(entry.record.bytes + upload_record::kData, frame.data, frame.dataBytes());
    return push(entry);
}

// Copies 8 bytes whatever the code, so data must point to at least that many. handOut() tells a
// response from a frame by kCodeResponseBit in code.
bool UploadQueue::pushResponse(uint8_t channel, uint32_t code, const uint8_t* data, uint64_t timeUs) {
    UploadEntry entry{timeUs, {}, channel, UploadKind::Timed};
    storeLe32(entry.record.bytes + upload_record::kCode, code);
    entry.record.bytes[upload_record::kInfo] = kResponseInfo;
    std::memcpy(entry.record.bytes + upload_record::kData, data, 8);
    return push(entry);
}

bool UploadQueue::pushTimeSync(uint64_t timeUs) { return push(UploadEntry{timeUs, {}, 0, UploadKind::TimeSync}); }

bool UploadQueue::pushRaw(const UploadRecord& record) { return push(UploadEntry{0, record, 0, UploadKind::Raw}); }

uint32_t UploadQueue::handOut(uint8_t* buffer, uint32_t asked) {
    // Whole records only: 100 bytes asked give room for 6 records, 96 bytes; fewer than 16 give
    // none.
    const uint32_t room = std::min(asked, kMaxReadBytes) / upload_record::kSize;
    uint32_t count = 0;
    // Each record written also goes to host_, in the order the host reads them, so that later
    // plans build on it.
    const auto put = [&](const UploadRecord& record) {
        std::memcpy(buffer + count * upload_record::kSize, record.bytes, upload_record::kSize);
        ++count;
        return host_.observe(record);
    };
    bool modeChanged = false;
    // A record that changes the mode is the last of its read; what follows it stays queued.
    while (count < room && !entries_.empty() && !modeChanged) {
        const UploadEntry& entry = entries_.front();
        if (entry.kind == UploadKind::Raw) {
            modeChanged = put(entry.record);
        } else if (entry.kind == UploadKind::TimeSync) {
            put(timeSyncRecord(entry.timeUs));
            ++timeSyncs_;
        } else {
            const bool response = (recordCode(entry.record) & kCodeResponseBit) != 0;
            const HostTimeModel::Plan plan = host_.plan(response, entry.timeUs);
            if (plan.syncFirst) {
                put(timeSyncRecord(plan.syncTimeUs));
                ++timeSyncs_;
                // The sync took the last room: the entry stays at the front, and the next read
                // plans it again.
                if (count == room) break;
            }
            UploadRecord record = entry.record;
            setRecordTiming(record, entry.channel, plan.delta);
            modeChanged = put(record);
        }
        // Popped last, as entry refers to the queue's front until here.
        entries_.popFront();
    }
    host_.endOfRead();
    return count * upload_record::kSize;
}

}  // namespace vemu

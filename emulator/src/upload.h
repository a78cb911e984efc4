// SPDX-License-Identifier: MIT
// An adapter's upload queue: the records it makes (received frames,
// answers, error reports), held until the host reads them, and handed out
// timed by the adapter's model of the host's timestamp base.
#pragma once

#include <cstddef>
#include <cstdint>

#include "can_frame.h"
#include "host_time_model.h"
#include "ring.h"
#include "velmora_emulator.h"
#include "wire_format.h"
#include "world_layout.h"

namespace vemu {

// Info byte of every response record the adapter makes.
constexpr uint8_t kResponseInfo = 8;

enum class UploadKind : uint8_t {
    Timed,     // delta and markers are filled in when the record is handed out
    TimeSync,  // a time sync to timeUs
    Raw,       // handed out byte for byte
};

struct UploadEntry {
    uint64_t timeUs;
    UploadRecord record;
    uint8_t channel;
    UploadKind kind;
};

VEMU_LAYOUT(UploadEntry, VEMU_FIELD(UploadEntry, timeUs), VEMU_FIELD(UploadEntry, record),
            VEMU_FIELD(UploadEntry, channel), VEMU_FIELD(UploadEntry, kind));

class UploadQueue {
public:
    // Each is false, the record dropped and counted, when the queue is full.
    // Times are the adapter's true time of the record, in microseconds.
    bool pushFrame(uint8_t channel, const CanFrame& frame, uint64_t timeUs);
    bool pushResponse(uint8_t channel, uint32_t code, const uint8_t* data, uint64_t timeUs);
    bool pushTimeSync(uint64_t timeUs);
    bool pushRaw(const UploadRecord& record);

    // Moves records into the buffer, at most asked bytes (and 4096); returns
    // the bytes written.
    uint32_t handOut(uint8_t* buffer, uint32_t asked);

    void clear() { entries_.clear(); }
    size_t size() const { return entries_.size(); }
    uint64_t dropped() const { return dropped_; }
    uint64_t timeSyncs() const { return timeSyncs_; }
    // Its indices in range, as bytes from anywhere may leave them otherwise.
    bool valid() const { return entries_.valid(); }
    void repair() { entries_.repair(); }

private:
    friend struct Layout<UploadQueue>;

    bool push(const UploadEntry& entry);

    Ring<UploadEntry, VEMU_UPLOAD_QUEUE_RECORDS> entries_;
    HostTimeModel host_;
    uint64_t dropped_ = 0;    // records lost to a full queue
    uint64_t timeSyncs_ = 0;  // time syncs handed out
};

VEMU_LAYOUT(UploadQueue, VEMU_FIELD(UploadQueue, entries_), VEMU_FIELD(UploadQueue, host_),
            VEMU_FIELD(UploadQueue, dropped_), VEMU_FIELD(UploadQueue, timeSyncs_));

}  // namespace vemu

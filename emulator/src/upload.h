// SPDX-License-Identifier: MIT
// What waits in an adapter's upload queue until the host reads it.
#pragma once

#include <cstdint>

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

}  // namespace vemu

// SPDX-License-Identifier: MIT
// Upload records: the adapter sends everything (received frames and its
// answers) as a stream of 16-byte records. The decoder turns each accepted
// record into the entry a receive ring stores, with its channel and a 64-bit
// microsecond timestamp rebuilt from the adapter's running time and the
// record's 21-bit time delta. It keeps no state of its own.
#pragma once

#include <cstdint>

#include "handover/receive_ring.h"
#include "link/usb_link.h"
#include "link/wire_format.h"

namespace velmora::link {

constexpr uint32_t kMaxRecordsPerRead = kUploadReadSize / upload_record::kSize;

// One accepted record and the channel, 0 or 1, that its markers name.
struct DecodedRecord {
    RingEntry entry;
    uint8_t channel;
};

// How record time deltas build on the timestamp base, chosen by byte 6 of
// the adapter's identity.
enum TimestampMode : uint8_t {
    TS_MODE_ACCUMULATE,  // '6': each frame advances the base by its delta
    TS_MODE_OFFSET,      // '5': the time is base + delta, the base stays
    TS_MODE_SECOND,      // anything else: the delta replaces the base's fraction of a second
};
TimestampMode timestampModeOf(uint8_t modeCharacter);

// An adapter's running time: the base that record deltas build on, and the
// mode in which they do.
struct TimestampState {
    uint64_t base;
    TimestampMode mode;
};

// Decodes upload bytes: drops invalid records and writes the accepted ones
// to out in order, each timed from time, whose base advances as the mode
// says. Touches nothing but time and out; returns the number of records
// written, at most length / 16.
uint32_t decodeUpload(const uint8_t* bytes, uint32_t length, TimestampState& time, DecodedRecord* out);

// The bytes one read handed out, in a buffer that stays as it is until the
// next read.
struct UploadBytes {
    const uint8_t* bytes;
    uint32_t length;
};

// Reads what the adapter uploaded, at most kUploadReadSize bytes, inside the
// poll cycle's visit of its link. Only bytes the driver wrote in this read
// are ever handed out, whatever length this read or any earlier one, of this
// adapter or another, reported: beyond them lie zeros. LINK_OK with the
// bytes, or LINK_READ_FAILED with none. Called from the poll cycle only,
// which never overlaps itself.
uint32_t ReadUpload(const ReadVisit& visit, UploadBytes& upload);

}  // namespace velmora::link

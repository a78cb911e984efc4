// SPDX-License-Identifier: MIT
// The host rebuilds each upload record's timestamp from a running base and
// the record's 21-bit time delta, by one of three rules that the adapter's
// identity selects. To make the host's timestamps equal the adapter's true
// time, the adapter keeps a model of the host's base: it applies the host's
// rule to every record it hands out, picks each delta so that the rule lands
// on the true time, and sends a time sync first when no delta can.
#pragma once

#include <cstdint>

#include "wire_format.h"
#include "world_layout.h"

namespace vemu {

enum class TimestampMode {
    Accumulate,  // identity byte 6 '6': a frame adds its delta to the base
    Offset,      // '5': base + delta, the base only moves on a time sync
    Second,      // any other byte: the whole seconds of the base + delta
    Unknown,     // the host's identity byte is not known to the adapter
};

TimestampMode modeOfIdentityByte(uint8_t byte6);

// A time-sync record tagged for channel 0 that sets the host's base.
UploadRecord timeSyncRecord(uint64_t timeUs);

class HostTimeModel {
public:
    struct Plan {
        bool syncFirst;  // hand out timeSyncRecord(syncTimeUs) before the record
        uint64_t syncTimeUs;
        uint32_t delta;  // the record's delta, after the sync if there is one
    };

    // How to encode a frame or response of true time timeUs.
    Plan plan(bool response, uint64_t timeUs) const;

    // The host's decoding of one handed-out record, valid or not. True when
    // it is an identity answer that changes the mode: the host takes the new
    // mode only after the read that carried it, so the read should end here.
    bool observe(const UploadRecord& record);

    // The host has finished decoding a read: a new mode takes effect.
    void endOfRead();

    // Nothing is known about the host (a fresh reader or an emulator reset).
    void forget() { *this = HostTimeModel{}; }

private:
    friend struct Layout<HostTimeModel>;

    TimestampMode mode_ = TimestampMode::Unknown;
    TimestampMode nextMode_ = TimestampMode::Unknown;
    bool baseKnown_ = false;
    uint64_t base_ = 0;
};

VEMU_LAYOUT(HostTimeModel, VEMU_FIELD(HostTimeModel, mode_), VEMU_FIELD(HostTimeModel, nextMode_),
            VEMU_FIELD(HostTimeModel, baseKnown_), VEMU_FIELD(HostTimeModel, base_));

}  // namespace vemu

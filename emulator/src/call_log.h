// SPDX-License-Identifier: MIT
// The per-adapter record of every driver call, newest VEMU_LOG_ENTRIES kept.
#pragma once

#include <cstdint>

#include "velmora_emulator.h"
#include "world_layout.h"

namespace vemu {

// Fixed storage, so that the log can live in a world shared between
// processes; the entries are written before they are read and are left
// uninitialised, so an unused log costs no memory.
class CallLog {
public:
    CallLog() {}

    // Successful empty reads in a row share one entry, counted in repeat, so
    // that an idle poll loop does not push everything else out.
    void append(const VemuLogEntry& entry);
    uint32_t count() const { return count_; }
    uint32_t copy(uint32_t first, VemuLogEntry* out, uint32_t capacity) const;
    uint64_t lost() const { return lost_; }
    void clear();
    bool valid() const { return head_ < VEMU_LOG_ENTRIES && count_ <= VEMU_LOG_ENTRIES; }
    // Back in range after a writer died in the middle of an update.
    void repair() {
        head_ %= VEMU_LOG_ENTRIES;
        count_ = count_ > VEMU_LOG_ENTRIES ? VEMU_LOG_ENTRIES : count_;
    }

private:
    friend struct Layout<CallLog>;

    VemuLogEntry& at(uint32_t index) { return entries_[(head_ + index) % VEMU_LOG_ENTRIES]; }
    const VemuLogEntry& at(uint32_t index) const { return entries_[(head_ + index) % VEMU_LOG_ENTRIES]; }

    VemuLogEntry entries_[VEMU_LOG_ENTRIES];
    uint32_t head_ = 0;
    uint32_t count_ = 0;
    uint64_t lost_ = 0;
};

VEMU_LAYOUT(VemuLogEntry, VEMU_FIELD(VemuLogEntry, time_us), VEMU_FIELD(VemuLogEntry, call),
            VEMU_FIELD(VemuLogEntry, argument), VEMU_FIELD(VemuLogEntry, result), VEMU_FIELD(VemuLogEntry, length),
            VEMU_FIELD(VemuLogEntry, repeat), VEMU_FIELD(VemuLogEntry, packet), VEMU_FIELD(VemuLogEntry, bytes));
VEMU_LAYOUT(CallLog, VEMU_FIELD(CallLog, entries_), VEMU_FIELD(CallLog, head_), VEMU_FIELD(CallLog, count_),
            VEMU_FIELD(CallLog, lost_));

}  // namespace vemu

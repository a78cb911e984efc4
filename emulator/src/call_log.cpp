// SPDX-License-Identifier: MIT
// The per-adapter call log: a ring of the newest entries, empty reads merged.
#include "call_log.h"

namespace vemu {
namespace {

bool isEmptyRead(const VemuLogEntry& entry) {
    return entry.call == VEMU_CALL_READ && entry.result != 0 && entry.length == 0;
}

}  // namespace

void CallLog::append(const VemuLogEntry& entry) {
    if (count_ > 0 && isEmptyRead(entry) && isEmptyRead(at(count_ - 1))) {
        ++at(count_ - 1).repeat;
        return;
    }
    if (count_ == VEMU_LOG_ENTRIES) {
        head_ = (head_ + 1) % VEMU_LOG_ENTRIES;
        --count_;
        ++lost_;
    }
    at(count_) = entry;
    at(count_).repeat = 1;
    ++count_;
}

uint32_t CallLog::copy(uint32_t first, VemuLogEntry* out, uint32_t capacity) const {
    uint32_t copied = 0;
    for (uint32_t index = first; index < count_ && copied < capacity; ++index) out[copied++] = at(index);
    return copied;
}

void CallLog::clear() {
    head_ = count_ = 0;
    lost_ = 0;
}

}  // namespace vemu

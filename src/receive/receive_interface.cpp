// SPDX-License-Identifier: MIT
#include "receive/receive_interface.h"

#include <cstring>

#include "link/wire_format.h"
#include "platform/platform.h"
#include "registry/adapter_table.h"

namespace velmora::receive {

namespace {

// Waits for a first frame as the budget allows. An open or close of the
// adapter by another thread since the receive passed its gates ends the wait
// too, since the budget may be endless and a reopened ring holds none of the
// frames the caller waited for.
bool waitForFirstFrame(const AdapterSlot& adapter, const ReceiveRing& ring, int32_t waitBudget,
                       uint32_t openCloseCount) {
    const auto unchanged = [&] { return adapter.openCloseCount.load(std::memory_order_acquire) == openCloseCount; };
    const uint32_t start = platform::tickMs();
    while (unchanged()) {
        const bool budgetLeft = platform::tickMs() - start < static_cast<uint32_t>(waitBudget);
        platform::sleepMs(1);
        if (!budgetLeft) return false;
        if (unchanged() && ring.waiting() != 0) return true;
    }
    return false;
}

void copyEntry(const RingEntry& entry, CanFrame& frame) {
    frame.identifier = entry.codeWord & link::kCodeIdentifierMask;
    frame.timestamp = static_cast<uint32_t>(entry.timestamp);
    frame.timestamp_flag = 1;
    frame.remote_flag = (entry.infoByte & link::kInfoRemoteBit) ? 1 : 0;
    frame.extended_flag = (entry.codeWord & link::kCodeExtendedBit) ? 1 : 0;
    frame.data_length = entry.infoByte & link::kInfoLengthMask;
    std::memcpy(frame.data, entry.data, sizeof frame.data);
}

}  // namespace

uint32_t receiveFrames(uint32_t deviceIndex, uint32_t channel, CanFrame* frames, uint32_t capacity, int32_t waitBudget,
                       uint32_t openCloseCount) {
    const AdapterSlot& adapter = adapterAt(deviceIndex);
    ChannelSlot& slot = channelAt(deviceIndex, channel);
    ReceiveRing& ring = slot.ring;
    ReceiveRing::Cursor cursor = ring.cursor();
    uint32_t waiting = ring.waitingAt(cursor);
    if (waiting == 0) {
        if (!waitForFirstFrame(adapter, ring, waitBudget, openCloseCount)) return 0;
        cursor = ring.cursor();
        waiting = ring.waitingAt(cursor);
    }
    const bool rangeFilterOn = slot.rangeFilterFlag.load(std::memory_order_relaxed) == 1;
    const uint32_t startId = slot.startId.load(std::memory_order_relaxed);
    const uint32_t endId = slot.endId.load(std::memory_order_relaxed);
    uint32_t examined = 0;
    uint32_t copied = 0;
    while (examined < capacity) {
        if (examined == waiting) {
            waiting = ring.waitingAt(cursor);
            if (examined == waiting) break;
        }
        const RingEntry& entry = ring.entryAt(cursor, examined++);
        const uint32_t identifier = entry.codeWord & link::kCodeIdentifierMask;
        if (!rangeFilterOn || (identifier >= startId && identifier <= endId)) copyEntry(entry, frames[copied++]);
    }
    // A clear or reopen while copying discarded these entries: none is handed out.
    return ring.take(cursor, examined) ? copied : 0;
}

uint32_t waitingFrames(uint32_t deviceIndex, uint32_t channelIndex) noexcept {
    return channelAt(deviceIndex, channelIndex == 1 ? 1 : 0).ring.waiting();
}

void clearRings(uint32_t deviceIndex) noexcept {
    for (auto& channel : adapterAt(deviceIndex).channels) channel.ring.discardWaiting();
}

}  // namespace velmora::receive

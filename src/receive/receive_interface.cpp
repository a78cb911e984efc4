// SPDX-License-Identifier: MIT
#include "receive/receive_interface.h"

#include <cstring>

#include "link/wire_format.h"
#include "platform/platform.h"
#include "registry/adapter_table.h"

namespace velmora::receive {

namespace {

bool ringEmpty(const ReceiveRing& ring) {
    return ring.writeIndex.load(std::memory_order_acquire) == ring.readIndex.load(std::memory_order_relaxed);
}

// Waits for a first frame as the budget allows. A close of the adapter by
// another thread ends the wait too, since the budget may be endless.
bool waitForFirstFrame(const AdapterSlot& adapter, const ReceiveRing& ring, int32_t waitBudget) {
    const uint32_t closesAtStart = adapter.closeCount.load(std::memory_order_relaxed);
    const uint32_t start = platform::tickMs();
    for (;;) {
        if (platform::tickMs() - start >= static_cast<uint32_t>(waitBudget)) {
            platform::sleepMs(1);
            return false;
        }
        platform::sleepMs(1);
        if (!ringEmpty(ring)) return true;
        if (adapter.closeCount.load(std::memory_order_relaxed) != closesAtStart) return false;
    }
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

uint32_t receiveFrames(uint32_t deviceIndex, uint32_t channel, CanFrame* frames, uint32_t capacity,
                       int32_t waitBudget) {
    const AdapterSlot& adapter = adapterAt(deviceIndex);
    ChannelSlot& slot = channelAt(deviceIndex, channel);
    ReceiveRing& ring = slot.ring;
    const bool rangeFilterOn = slot.rangeFilterFlag == 1;
    uint32_t copied = 0;
    // Only this thread writes the read index.
    uint32_t read = ring.readIndex.load(std::memory_order_relaxed);
    // Acquire: the slots up to the write index are complete.
    uint32_t write = ring.writeIndex.load(std::memory_order_acquire);
    for (uint32_t step = 0; step < capacity; ++step) {
        if (read == write) {
            write = ring.writeIndex.load(std::memory_order_acquire);
            if (read == write) {
                if (step > 0) return copied;
                if (!waitForFirstFrame(adapter, ring, waitBudget)) return 0;
                write = ring.writeIndex.load(std::memory_order_acquire);
            }
        }
        const RingEntry& entry = ring.slots[read];
        const uint32_t identifier = entry.codeWord & link::kCodeIdentifierMask;
        if (!rangeFilterOn || (identifier >= slot.startId && identifier <= slot.endId))
            copyEntry(entry, frames[copied++]);
        read = (read + 1) & kRingIndexMask;
        // Release: the entry is copied before the producer may reuse its slot.
        ring.readIndex.store(read, std::memory_order_release);
    }
    return copied;
}

uint32_t waitingFrames(uint32_t deviceIndex, uint32_t channelIndex) noexcept {
    const ReceiveRing& ring = channelAt(deviceIndex, channelIndex == 1 ? 1 : 0).ring;
    const uint32_t write = ring.writeIndex.load(std::memory_order_acquire);
    const uint32_t read = ring.readIndex.load(std::memory_order_acquire);
    return ringCount(write, read);
}

void clearRings(uint32_t deviceIndex) noexcept {
    // Emptied from the consumer's side: the read index catches up with the
    // write index, so a store running in the poll cycle at the same moment
    // can add at most its own new frame and never exposes old slots.
    for (auto& channel : adapterAt(deviceIndex).channels) {
        ReceiveRing& ring = channel.ring;
        ring.readIndex.store(ring.writeIndex.load(std::memory_order_acquire), std::memory_order_release);
    }
}

}  // namespace velmora::receive

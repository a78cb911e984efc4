// SPDX-License-Identifier: MIT
// VCI_Receive's wait and take, the frame count, and the ring clear.
#include "receive/receive_interface.h"

#include <cstring>

#include "link/wire_format.h"
#include "platform/platform.h"
#include "receive/arrival_signal.h"
#include "registry/adapter_table.h"
#include "registry/library_lifetime.h"

namespace velmora::receive {

namespace {

// A call that takes this many entries or more finds its channel busy: at
// such rates a wake-up every poll cycle would cost the poll thread a system
// call per channel and cycle, so the next wait looks by the clock first, as
// a 1 ms sleep, and is woken only once a look finds nothing.
constexpr uint32_t kBusyBatchEntries = 8;

// Counts a reader in on its channel's arrival word for as long as it waits.
class WaitingReader {
public:
    explicit WaitingReader(ChannelSlot& channel) : channel_(channel) { channel_.arrival.countIn(); }
    ~WaitingReader() { channel_.arrival.countOut(); }
    WaitingReader(const WaitingReader&) = delete;
    WaitingReader& operator=(const WaitingReader&) = delete;

private:
    ChannelSlot& channel_;
};

// Waits for a first frame as the budget allows, asleep on the channel's
// arrival word: the poll cycle wakes it when it stores a frame. An open or
// close of the adapter by another thread since the receive passed its gates
// ends the wait too, since the budget may be endless and a reopened ring
// holds none of the frames the caller waited for; so does the library's
// unload, after which no code of it may run. The budget counts as a wait in
// 1 ms sleeps would: it ends with one more 1 ms sleep.
bool waitForFirstFrame(const AdapterSlot& adapter, ChannelSlot& channel, int32_t waitBudget, uint32_t openCloseCount) {
    const ReceiveRing& ring = channel.ring;
    const auto unchanged = [&] {
        return adapter.openCloseCount.load(std::memory_order_acquire) == openCloseCount && !registry::unloading();
    };
    const uint32_t budget = static_cast<uint32_t>(waitBudget);
    const uint32_t start = platform::tickMs();
    // Relaxed: only the channel's one consumer reads and writes the flag.
    if (channel.receiveBusy.load(std::memory_order_relaxed) != 0 && unchanged()) {
        const bool budgetLeft = platform::tickMs() - start < budget;
        platform::sleepMs(1);
        if (!budgetLeft) return false;
        if (unchanged() && ring.waiting() != 0) return true;
    }
    const WaitingReader counted(channel);
    while (unchanged()) {
        const uint32_t elapsed = platform::tickMs() - start;
        if (elapsed >= budget) {
            platform::sleepMs(1);
            return false;
        }
        // The word first, then the count and the ring: whatever comes after
        // this load moves the word, and the wait below does not sleep.
        const uint32_t seen = channel.arrival.look();
        if (!unchanged()) return false;
        if (ring.waiting() != 0) return true;
        platform::waitOnWord(channel.arrival.word(), seen, budget - elapsed);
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
        if (!waitForFirstFrame(adapter, slot, waitBudget, openCloseCount)) {
            slot.receiveBusy.store(0, std::memory_order_relaxed);
            return 0;
        }
        cursor = ring.cursor();
        waiting = ring.waitingAt(cursor);
    }
    if (!ring.hold(cursor)) {
        // A clear or reopen came first: what was waiting is not ours.
        slot.receiveBusy.store(0, std::memory_order_relaxed);
        return 0;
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
    slot.receiveBusy.store(examined >= kBusyBatchEntries ? 1 : 0, std::memory_order_relaxed);
    // A clear or reopen while copying discarded these entries: none is handed out.
    const bool taken = ring.take(cursor, examined);
    ring.release();
    return taken ? copied : 0;
}

uint32_t waitingFrames(uint32_t deviceIndex, uint32_t channelIndex) noexcept {
    return channelAt(deviceIndex, channelIndex == 1 ? 1 : 0).ring.waiting();
}

void clearRings(uint32_t deviceIndex) noexcept {
    AdapterSlot& adapter = adapterAt(deviceIndex);
    for (auto& channel : adapter.channels) channel.ring.discardWaiting();
    wakeReaders(adapter);
}

}  // namespace velmora::receive

// SPDX-License-Identifier: MIT
#include "registry/open_close.h"

#include <atomic>

#include "link/download_packets.h"
#include "link/usb_link.h"
#include "platform/platform.h"
#include "receive/poll_cycle.h"
#include "registry/adapter_table.h"

namespace velmora::registry {

namespace {

// Serialises the decisions about the PollTimer among opens and closes on
// different threads. A spin lock, since closing must not throw; the poll
// cycle never takes it.
std::atomic_flag gTimerLock = ATOMIC_FLAG_INIT;
bool gTimerRunning = false;  // guarded by gTimerLock

class TimerLockGuard {
public:
    TimerLockGuard() noexcept {
        while (gTimerLock.test_and_set(std::memory_order_acquire)) platform::yieldThread();
    }
    ~TimerLockGuard() { gTimerLock.clear(std::memory_order_release); }
    TimerLockGuard(const TimerLockGuard&) = delete;
    TimerLockGuard& operator=(const TimerLockGuard&) = delete;
};

bool anyAdapterPolled() {
    for (const auto& adapter : gAdapterTable.adapters)
        if (adapter.pollFlag.load(std::memory_order_relaxed) != 0) return true;
    return false;
}

// Stops the poll cycle from reading this adapter and waits until a read in
// progress has finished, so the link can be closed or reopened safely.
void holdLink(AdapterSlot& adapter) noexcept {
    adapter.linkUsable.store(0, std::memory_order_seq_cst);
    while (adapter.readerBusy.load(std::memory_order_seq_cst) != 0) platform::yieldThread();
}

void resetPerOpenState(AdapterSlot& adapter) {
    for (auto& channel : adapter.channels) {
        channel.rangeFilterFlag = 0;
        channel.currentSendType = 0;
        clearErrorInfo(channel);
        channel.startId = 0;
        channel.endId = 0;
    }
}

}  // namespace

bool pollTimerRunning() noexcept {
    TimerLockGuard guard;
    return gTimerRunning;
}

uint32_t openDevice(uint32_t deviceIndex) {
    AdapterSlot& adapter = adapterAt(deviceIndex);
    resetPerOpenState(adapter);

    holdLink(adapter);
    if (adapter.openFlag.load(std::memory_order_relaxed) == 1) link::closeLink(deviceIndex);
    if (link::openLink(deviceIndex) != link::LINK_OK) {
        reportFailure(deviceIndex, STATUS_OPEN_FAILED);
        adapter.openFlag.store(0, std::memory_order_relaxed);
        return 0;
    }
    {
        TimerLockGuard guard;
        adapter.pollFlag.store(1, std::memory_order_relaxed);
    }
    // No reader runs while the link is held, so the producer's index can be
    // reset without racing a store.
    for (auto& channel : adapter.channels) {
        channel.ring.writeIndex.store(0, std::memory_order_relaxed);
        channel.ring.readIndex.store(0, std::memory_order_relaxed);
    }
    adapter.linkUsable.store(1, std::memory_order_seq_cst);
    {
        TimerLockGuard guard;
        if (!gTimerRunning) gTimerRunning = platform::timerStart(receive::pollCycle);
    }
    adapter.aliveFlag.store(0, std::memory_order_relaxed);

    platform::sleepMs(kPauseBeforeFirstQueryMs);
    for (uint32_t attempt = 0; attempt < kMaxQueries; ++attempt) {
        if (adapter.aliveFlag.load(std::memory_order_relaxed) != 0) {
            adapter.openFlag.store(1, std::memory_order_relaxed);
            platform::sleepMs(kPauseAfterAnswerMs);
            return 1;
        }
        if (link::SendCommand(deviceIndex, 0, link::CMD_QUERY_INFO, 0, 0) != link::LINK_OK) {
            reportFailure(deviceIndex, STATUS_OPEN_FAILED);
            return 0;
        }
        platform::sleepMs(kPauseAfterQueryMs);
    }
    return 0;
}

uint32_t closeDevice(uint32_t deviceIndex) noexcept {
    AdapterSlot& adapter = adapterAt(deviceIndex);
    {
        TimerLockGuard guard;
        adapter.pollFlag.store(0, std::memory_order_relaxed);
        if (gTimerRunning && !anyAdapterPolled()) {
            platform::timerStop();
            gTimerRunning = false;
        }
    }
    adapter.closeCount.fetch_add(1, std::memory_order_relaxed);
    holdLink(adapter);
    if (adapter.openFlag.load(std::memory_order_relaxed) == 1) {
        link::SendCommand(deviceIndex, 0, link::CMD_SHUTDOWN, 0, 0);
        link::releaseLink(deviceIndex);
    }
    adapter.openFlag.store(0, std::memory_order_relaxed);
    return 1;
}

}  // namespace velmora::registry

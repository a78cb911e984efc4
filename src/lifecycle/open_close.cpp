// SPDX-License-Identifier: MIT
// Open and close sequences, the per-open resets, and the poll timer's start and stop.
#include "lifecycle/open_close.h"

#include <atomic>
#include <mutex>

#include "link/download_packets.h"
#include "link/usb_link.h"
#include "platform/platform.h"
#include "receive/arrival_signal.h"
#include "receive/poll_cycle.h"
#include "registry/adapter_table.h"
#include "registry/library_lifetime.h"

namespace velmora::lifecycle {

namespace {

// Serialises the decisions about the PollTimer among opens and closes on
// different threads. A blocking lock: stopping the timer waits for its last
// cycle, and whoever waits for the lock meanwhile sleeps instead of spinning.
// The poll cycle never takes it.
std::mutex gTimerMutex;
bool gTimerRunning = false;  // guarded by gTimerMutex

bool anyAdapterPolled() {
    for (const auto& adapter : gAdapterTable.adapters)
        if (adapter.pollFlag.load(std::memory_order_relaxed) != 0) return true;
    return false;
}

void resetPerOpenState(AdapterSlot& adapter) {
    for (auto& channel : adapter.channels) {
        channel.rangeFilterFlag.store(0, std::memory_order_relaxed);
        channel.currentSendType.store(0, std::memory_order_relaxed);
        clearErrorInfo(channel);
        channel.startId.store(0, std::memory_order_relaxed);
        channel.endId.store(0, std::memory_order_relaxed);
    }
}

// Ends every VCI_Receive waiting on the adapter: the count first, then the
// wake, so that a woken receive sees the count moved. Release: a receive that
// sees the new count also sees the open flag as it was stored before.
void endWaitingReceives(AdapterSlot& adapter) {
    adapter.openCloseCount.fetch_add(1, std::memory_order_acq_rel);
    receive::wakeReaders(adapter);
}

// Whether the timer is wanted; stops it when no adapter is left polled.
void stopTimerIfUnusedLocked() noexcept {
    if (gTimerRunning && !anyAdapterPolled()) {
        platform::timerStop();
        gTimerRunning = false;
    }
}

void stopTimerIfUnused() noexcept {
    std::lock_guard lock(gTimerMutex);
    stopTimerIfUnusedLocked();
}

// Starts the timer unless it runs; false when it cannot be started (no
// thread can be created, say).
bool ensureTimerRunning() {
    std::lock_guard lock(gTimerMutex);
    if (!gTimerRunning) gTimerRunning = platform::timerStart(receive::pollCycle);
    return gTimerRunning;
}

// An open that cannot go on: the adapter ends closed, its link released
// without a shutdown command, since it was never answered on this link.
uint32_t failOpen(uint32_t deviceIndex) {
    AdapterSlot& adapter = adapterAt(deviceIndex);
    adapter.pollFlag.store(0, std::memory_order_relaxed);
    adapter.openFlag.store(0, std::memory_order_relaxed);
    if (link::claimLink(deviceIndex))
        link::releaseLink(deviceIndex);
    else
        link::stopTransfers(deviceIndex);
    stopTimerIfUnused();
    reportFailure(deviceIndex, STATUS_OPEN_FAILED);
    return 0;
}

}  // namespace

bool pollTimerRunning() noexcept {
    std::lock_guard lock(gTimerMutex);
    return gTimerRunning;
}

uint32_t openDevice(uint32_t deviceIndex) {
    AdapterSlot& adapter = adapterAt(deviceIndex);
    resetPerOpenState(adapter);
    endWaitingReceives(adapter);

    // Nothing may read or write the link while it is reopened or its rings
    // reset: an open adapter's link is closed first; the link of one that
    // never answered only has its transfers stopped, and stays shut if the
    // driver then refuses the open.
    if (adapter.openFlag.load(std::memory_order_relaxed) == 1 && link::claimLink(deviceIndex))
        link::closeLink(deviceIndex);
    else
        link::stopTransfers(deviceIndex);
    if (link::openLink(deviceIndex) != link::LINK_OK) {
        reportFailure(deviceIndex, STATUS_OPEN_FAILED);
        adapter.openFlag.store(0, std::memory_order_relaxed);
        return 0;
    }
    {
        std::lock_guard lock(gTimerMutex);
        adapter.pollFlag.store(1, std::memory_order_relaxed);
    }
    // A receive still copying from the old ring finishes first; it is
    // bounded by the ring's size, as no frame arrives meanwhile.
    for (auto& channel : adapter.channels) {
        channel.ring.retire();
        while (channel.ring.copying()) platform::sleepMs(1);
        channel.ring.resetIndices();
    }
    // Before the first read: frames that the adapter queued under an earlier
    // open come ahead of its answer, and the poll cycle keeps none of them.
    adapter.aliveFlag.store(0, std::memory_order_relaxed);
    link::startReading(deviceIndex);
    // Without a timer nothing would ever see the answer.
    if (!ensureTimerRunning()) return failOpen(deviceIndex);

    // The queries belong to this open of the link: a close meanwhile (from
    // another thread) refuses them.
    const link::WriteTicket ticket = link::writeTicket(deviceIndex);
    platform::sleepMs(kPauseBeforeFirstQueryMs);
    for (uint32_t attempt = 0; attempt < kMaxQueries && !registry::unloading(); ++attempt) {
        if (adapter.aliveFlag.load(std::memory_order_relaxed) != 0) {
            adapter.openFlag.store(1, std::memory_order_relaxed);
            platform::sleepMs(kPauseAfterAnswerMs);
            return 1;
        }
        if (link::SendCommand(ticket, 0, link::CMD_QUERY_INFO, 0, 0) != link::LINK_OK) {
            reportFailure(deviceIndex, STATUS_OPEN_FAILED);
            return 0;
        }
        platform::sleepMs(kPauseAfterQueryMs);
    }
    return 0;
}

uint32_t closeDevice(uint32_t deviceIndex) noexcept {
    AdapterSlot& adapter = adapterAt(deviceIndex);
    adapter.pollFlag.store(0, std::memory_order_relaxed);
    // The open flag goes first, so that a receive that passes its gate after
    // this close has begun still sees the close's count.
    const bool wasOpen = adapter.openFlag.exchange(0, std::memory_order_relaxed) == 1;
    endWaitingReceives(adapter);
    // An open link is released whatever the open flag says (an adapter that
    // never answered, or answered too late, holds its link too); only an
    // adapter that answered is sent the shutdown command. A link another
    // closer has claimed, or none, is only waited on.
    if (link::claimLink(deviceIndex)) {
        if (wasOpen) link::SendCommand(deviceIndex, 0, link::CMD_SHUTDOWN, 0, 0);
        link::releaseLink(deviceIndex);
    } else {
        link::stopReading(deviceIndex);
    }
    // Only now may the timer be stopped: a cycle hung in this adapter's read
    // has been aborted above, so stopping the timer does not wait for ever.
    stopTimerIfUnused();
    return 1;
}

void stopEverythingAtUnload() noexcept {
    for (auto& adapter : gAdapterTable.adapters) adapter.pollFlag.store(0, std::memory_order_relaxed);
    for (uint32_t device = 0; device < kDeviceCount; ++device) link::stopTransfers(device);
    // The lock may be held by the very thread that unloads (exit() from a
    // signal handler that interrupted an open or close): after a while the
    // timer is stopped without it, since nothing else may run any more.
    std::unique_lock lock(gTimerMutex, std::defer_lock);
    for (uint32_t waited = 0; !lock.try_lock() && waited < registry::kUnloadPatienceMs; ++waited) platform::sleepMs(1);
    stopTimerIfUnusedLocked();
}

void beforeFork() { gTimerMutex.lock(); }

void afterForkInParent() { gTimerMutex.unlock(); }

void afterForkInChild() {
    gTimerRunning = false;
    for (auto& adapter : gAdapterTable.adapters) {
        adapter.pollFlag.store(0, std::memory_order_relaxed);
        for (auto& channel : adapter.channels) {
            channel.ring.forgetConsumer();
            channel.arrival.forgetReaders();
        }
    }
    link::forgetTransfersInFlight();
    gTimerMutex.unlock();
}

}  // namespace velmora::lifecycle

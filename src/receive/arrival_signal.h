// SPDX-License-Identifier: MIT
// The wake-up between the poll cycle and a VCI_Receive waiting for a first
// frame: each channel has an arrival word that moves on whenever something a
// waiting reader must see has happened (frames stored, close, reopen, clear),
// and a count of readers waiting on it.
#pragma once

#include "platform/platform.h"
#include "registry/adapter_table.h"

namespace velmora::receive {

// Called after the change the reader must see: one atomic add, and the wake
// system call only when a reader waits, so the poll cycle neither locks nor
// sleeps here. The handshake that makes the wake sure is ArrivalWord's.
inline void announceArrival(ChannelSlot& channel) noexcept {
    if (channel.arrival.moveThenLookForReaders()) platform::wakeWordWaiters(channel.arrival.word());
}

// Close, reopen and clear: a reader waiting on either channel looks again.
inline void wakeReaders(AdapterSlot& adapter) noexcept {
    for (auto& channel : adapter.channels) announceArrival(channel);
}

}  // namespace velmora::receive

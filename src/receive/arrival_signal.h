// SPDX-License-Identifier: MIT
// The wake-up between the poll cycle and a VCI_Receive waiting for a first
// frame: each channel has an arrival word that moves on whenever something a
// waiting reader must see has happened (frames stored, close, reopen, clear),
// and a count of readers waiting on it.
#pragma once

#include "platform/platform.h"
#include "registry/adapter_table.h"

namespace velmora::receive {

// Called after the change the reader must see. One atomic add, and the wake
// system call only when a reader waits, so the poll cycle neither locks nor
// sleeps here. The reader counts itself in, loads the word, then looks at the
// ring and the close count, then sleeps while the word holds what it loaded;
// this side changes its state, moves the word, then looks at the count. With
// both count accesses and both word accesses sequentially consistent, either
// this side sees the reader counted and wakes it, or the reader's load
// already sees the moved word and, through it, the change.
inline void announceArrival(ChannelSlot& channel) noexcept {
    channel.arrivalWord.fetch_add(1, std::memory_order_seq_cst);
    if (channel.waitingReaders.load(std::memory_order_seq_cst) != 0) platform::wakeWordWaiters(channel.arrivalWord);
}

// Close, reopen and clear: a reader waiting on either channel looks again.
inline void wakeReaders(AdapterSlot& adapter) noexcept {
    for (auto& channel : adapter.channels) announceArrival(channel);
}

}  // namespace velmora::receive

// SPDX-License-Identifier: MIT
// The consumer side of the receive rings: hand out waiting frames with a
// bounded wait, count them, and discard them.
#pragma once

#include <cstdint>

#include "velmora.h"

namespace velmora::receive {

// The wait of VCI_Receive in milliseconds: wait time / 20, truncated toward
// zero, and compared as an unsigned number (so -20 and below wait without end).
constexpr int32_t waitBudgetMs(int32_t waitTime) { return waitTime / 20; }

// Copies up to capacity frames of an open, alive adapter's channel (0 or 1).
// openCloseCount is the adapter's count as read before the receive's gates:
// an open or close after it ends the wait.
uint32_t receiveFrames(uint32_t deviceIndex, uint32_t channel, CanFrame* frames, uint32_t capacity, int32_t waitBudget,
                       uint32_t openCloseCount);
// Frames waiting on a channel: channel index 1 is channel 1, anything else 0.
uint32_t waitingFrames(uint32_t deviceIndex, uint32_t channelIndex) noexcept;
// Empties both rings of an adapter.
void clearRings(uint32_t deviceIndex) noexcept;

}  // namespace velmora::receive

// SPDX-License-Identifier: MIT
// The receive engine: every millisecond the poll cycle reads each polled
// adapter's upload, decodes it, and dispatches the records, responses to the
// adapter's state and frames through the acceptance filter into the
// channel's receive ring, counting each in its channel's frame counter. It
// never allocates, sleeps or takes a lock.
#pragma once

#include <cstdint>

#include "link/upload_records.h"

namespace velmora {
struct AdapterSlot;
struct ChannelSlot;
}

namespace velmora::receive {

// The PollTimer callback.
void pollCycle();

// Reads, decodes and dispatches one adapter, unless its link is being changed.
void dispatchAdapter(uint32_t deviceIndex);

// Files decoded records into the adapter's state and rings and counts them
// in their channels' frame counters.
void dispatchRecords(AdapterSlot& adapter, const link::DecodedRecord* records, uint32_t count);

// The software acceptance filter of a channel for one frame.
bool acceptanceFilterPasses(const ChannelSlot& channel, uint32_t codeWord, uint8_t infoByte);

}  // namespace velmora::receive

// SPDX-License-Identifier: MIT
// Status and identity queries: they look at an adapter without touching it.
#pragma once

#include <cstdint>

#include "velmora.h"

namespace velmora::registry {

// Channel index 0xFFFFFFFF reads channel 0.
constexpr uint32_t kChannelIndexAlias0 = 0xFFFFFFFF;

// Resolves the channel of VCI_ReadErrInfo; false for an index it refuses.
bool errorInfoChannel(uint32_t channelIndex, uint32_t& channel) noexcept;
// Renews STATUS_NOT_OPEN in the channel's own word, then copies the record;
// the export's result: 0 when there is no record to copy into.
uint32_t readErrorInfo(uint32_t deviceIndex, uint32_t channel, ErrorInfo* out) noexcept;
// Fills the bytes of BoardInfo that the library owns.
void readBoardInfo(uint32_t deviceIndex, BoardInfo* out);

}  // namespace velmora::registry

// SPDX-License-Identifier: MIT
// Reference settings (bit rate by timing word, identifier range for
// receiving) and the bus report with the bus load in percent.
#pragma once

#include <cstdint>

namespace velmora::control {

constexpr uint32_t kMillisPerSecond = 1000;
constexpr uint32_t kMaxLoadPercent = 100;

// Reference types that read their data pointer.
bool setReferenceReadsData(uint32_t referenceType);

// Both take an open adapter and a channel 0 or 1; data as the type needs it.
uint32_t setReference(uint32_t deviceIndex, uint32_t channel, uint32_t referenceType, const void* data);

// The bus report of a channel. 0 when no whole second has passed since the
// last sample or no bit rate was ever set: the sample then stays open. Of two
// reports at the same moment one ends the sample; the other finds it just
// begun and gives 0.
uint32_t readBusReport(uint32_t deviceIndex, uint32_t channel, uint16_t* report);

}  // namespace velmora::control

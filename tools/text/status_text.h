// SPDX-License-Identifier: MIT
// Decoded forms of what the library reports: the status word of an error
// record, the whole ErrorInfo, the bus report with a small load bar, and
// the identity of BoardInfo.
#pragma once

#include <cstdint>
#include <string>

#include "velmora.h"

namespace velmora::tool {

// The adapter's bits of the status word, as the adapter's bus error report
// sets them (each follows one bit of the report).
inline constexpr uint32_t STATUS_ADAPTER_OVERRUN = 0x01;     // the adapter lost received frames
inline constexpr uint32_t STATUS_ADAPTER_WARNING = 0x02;     // an error counter reached 96
inline constexpr uint32_t STATUS_ADAPTER_PASSIVE = 0x04;     // an error counter reached 128
inline constexpr uint32_t STATUS_ADAPTER_ERROR_SEEN = 0x10;  // the report is about an error on this channel

// A channel's error state, from its status word and the bus-state flag of
// its bus report (set while the channel is bus-off).
enum class BusState { Active, Warning, Passive, BusOff };
BusState busStateOf(uint32_t statusWord, bool busOff);
// "error-active", "error-warning", "error-passive", "bus-off"
const char* busStateName(BusState state);

// "0x0600 (open failed, not open)", "0x0000 (no error)".
std::string describeStatusWord(uint32_t statusWord);

// "status 0x0000 (no error)  state error-active  rx errors 0  tx errors 0
// error detail 0x00  lost arbitration at bit 0"; busOff from the bus
// report, when there is one.
std::string describeErrorInfo(const ErrorInfo& info, bool busOff = false);

// " 27% |#####               |  bus state 0x00 (none)"
std::string describeBusReport(uint16_t report);

// The serial number and hardware type as text (no terminating zero is
// promised for the hardware type); bytes outside printable ASCII as '?'.
std::string serialNumberText(const BoardInfo& board);
std::string hardwareTypeText(const BoardInfo& board);
// "1.02 1.03 1.00 1.01"
std::string versionText(const BoardInfo& board);

}  // namespace velmora::tool

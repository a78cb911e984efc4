// SPDX-License-Identifier: MIT
// Decoded forms of what the library reports: the status word of an error
// record, the whole ErrorInfo, the bus report with a small load bar, and
// the identity of BoardInfo.
#pragma once

#include <cstdint>
#include <string>

#include "velmora.h"

namespace velmora::tool {

// "0x0600 (open failed, not open)", "0x0000 (no error)".
std::string describeStatusWord(uint32_t statusWord);

// "status 0x0000 (no error)  error detail 0x00  bus error 0x00 0x00  lost detail 0x00"
std::string describeErrorInfo(const ErrorInfo& info);

// " 27% |#####               |  bus state 0x00 (none)"
std::string describeBusReport(uint16_t report);

// The serial number and hardware type as text (no terminating zero is
// promised for the hardware type); bytes outside printable ASCII as '?'.
std::string serialNumberText(const BoardInfo& board);
std::string hardwareTypeText(const BoardInfo& board);
// "1.02 1.03 1.00 1.01"
std::string versionText(const BoardInfo& board);

}  // namespace velmora::tool

// SPDX-License-Identifier: MIT
// The configuration text of VELMORA_EMULATOR, vemu_reset and vemu_configure:
// items separated by ';' or new lines, each key=value (emulator/README.md).
#pragma once

#include <string_view>

namespace vemu {

class Emulator;

// Applies each item in turn; an item it cannot understand is reported on
// stderr and skipped. False when anything was skipped. The caller holds the
// emulator's lock.
bool applyConfiguration(Emulator& emulator, std::string_view text);

}  // namespace vemu

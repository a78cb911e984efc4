// SPDX-License-Identifier: MIT
// The driver's log: one line on stderr per event worth telling a user.
#pragma once

namespace velmora::usb {

// Writes "libCHUSBDLL64: " and the formatted text as one line on stderr.
void logLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace velmora::usb

// SPDX-License-Identifier: MIT
// Waits that a stop request (Ctrl-C, SIGTERM: os::catchStopSignals) ends
// early, so that a command closes its adapters at once.
#pragma once

#include <chrono>

namespace velmora::tool {

// False when a stop request ended the wait early.
bool waitUnlessStopped(std::chrono::milliseconds duration);
bool waitUnlessStoppedUntil(std::chrono::steady_clock::time_point deadline);

}  // namespace velmora::tool

// SPDX-License-Identifier: MIT
// Waiting for a time or a moment, ended by a stop request.
#include "runtime/stop_waits.h"

#include <algorithm>
#include <thread>

#include "runtime/os_services.h"

namespace velmora::tool {

bool waitUnlessStopped(std::chrono::milliseconds duration) {
    return waitUnlessStoppedUntil(std::chrono::steady_clock::now() + duration);
}

bool waitUnlessStoppedUntil(std::chrono::steady_clock::time_point deadline) {
    // Slices short enough for a stop request to end the wait at once.
    constexpr auto kSlice = std::chrono::milliseconds(5);
    for (auto now = std::chrono::steady_clock::now(); now < deadline; now = std::chrono::steady_clock::now()) {
        if (os::stopRequested()) return false;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(deadline - now, kSlice));
    }
    return !os::stopRequested();
}

}  // namespace velmora::tool

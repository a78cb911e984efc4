// SPDX-License-Identifier: MIT
// Sending on a channel through the exports, and the end of a sending command.
#include "commands/channel_transmit.h"

#include <algorithm>
#include <chrono>

#include "runtime/stop_waits.h"
#include "text/frame_format.h"
#include "text/status_text.h"

namespace velmora::tool {

void transmitFrames(const VelmoraExports& vci, const OpenAdapter& adapter, ChannelAddress address,
                    const CanFrame* frames, uint32_t count, uint64_t sentBefore) {
    if (vci.transmit(kDeviceType, address.device, address.channel, frames, count) == count) return;
    throw failure("sending on " + interfaceName(address) + " failed after " + std::to_string(sentBefore) +
                  " frames: status " + describeStatusWord(adapter.errorInfo(0).status_word));
}

void waitForTheAdapterToSend(uint64_t framesSent, uint32_t bitsPerSecond) {
    // Allow for a full adapter queue of the longest frames (8 bytes,
    // extended, with stuff bits).
    constexpr uint32_t kAdapterQueueFrames = 64;
    constexpr uint32_t kLongestFrameBits = 160;
    constexpr auto kCloseMargin = std::chrono::milliseconds(20);
    const uint64_t frames = std::min<uint64_t>(framesSent, kAdapterQueueFrames);
    waitUnlessStopped(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::microseconds(
                          frames * kLongestFrameBits * 1'000'000 / std::max<uint32_t>(bitsPerSecond, 1))) +
                      kCloseMargin);
}

ToolError interruptedAfter(uint64_t sent, uint64_t total, const std::string& where) {
    return failure("interrupted: sent " + std::to_string(sent) + " of " + std::to_string(total) + " frames on " +
                   where);
}

}  // namespace velmora::tool

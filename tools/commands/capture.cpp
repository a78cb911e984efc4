// SPDX-License-Identifier: MIT
// The receive waits of the capturing commands and the watch on their adapters.
#include "commands/capture.h"

#include <algorithm>
#include <string>

#include "runtime/adapter_session.h"
#include "runtime/line_output.h"
#include "text/frame_format.h"
#include "text/tool_error.h"

namespace velmora::tool {

namespace {

using Clock = std::chrono::steady_clock;

// Each channel's wait while frames come on several: short enough that the
// others' frames wait little, long enough not to spin.
constexpr uint32_t kBusyPassWaitMs = 10;
// How often an adapter that went away is tried again.
constexpr auto kReopenInterval = std::chrono::milliseconds(500);

std::string channelNames(const OpenAdapters& adapters, uint32_t device) {
    std::string names;
    for (const ChannelAddress& address : adapters.startedChannels(device))
        names += (names.empty() ? "" : " and ") + interfaceName(address);
    return names;
}

}  // namespace

uint32_t receiveWaitMs(size_t channels, bool framesCame, Clock::duration untilNextDuty) {
    const auto count = static_cast<uint32_t>(std::max<size_t>(channels, 1));
    const auto dutyMs = std::chrono::duration_cast<std::chrono::milliseconds>(untilNextDuty).count();
    const uint32_t longest = count > 1 && framesCame ? kBusyPassWaitMs : uint32_t(kLongestReceiveWait.count());
    const uint32_t share = std::max<uint32_t>(1, longest / count);
    return static_cast<uint32_t>(std::clamp<long long>(dutyMs, 1, share));
}

std::vector<uint32_t> AdapterWatch::check() {
    std::vector<uint32_t> back;
    const auto now = Clock::now();
    for (const uint32_t device : adapters_.devices()) {
        if (const auto found = away_.find(device); found != away_.end()) {
            if (now < found->second) continue;
            try {
                adapters_.reopen(device);
            } catch (const ToolError&) {
                found->second = now + kReopenInterval;
                continue;
            }
            away_.erase(found);
            back.push_back(device);
            printLine(stderr, "velmora: adapter " + std::to_string(device) + " is back: " +
                                  channelNames(adapters_, device) + " started again with the same settings");
            continue;
        }
        if ((adapters_.at(device).errorInfo(0).status_word & STATUS_LINK_FAILED) == 0) continue;
        const std::string gone = "adapter " + std::to_string(device) + " is gone: its link failed (unplugged?)";
        if (!reopen_) throw failure(gone);
        adapters_.close(device);
        away_[device] = now + kReopenInterval;
        printLine(stderr, "velmora: " + gone + "; waiting for it to come back");
    }
    return back;
}

}  // namespace velmora::tool

// SPDX-License-Identifier: MIT
// Taking a channel's frames and reading its bus report through the exports.
#include "commands/channel_receive.h"

#include <string>

#include "runtime/adapter_session.h"
#include "text/tool_error.h"

namespace velmora::tool {

namespace {

// Never a bus report: the load byte is at most 100.
constexpr uint16_t kNoReport = 0xFFFF;

}  // namespace

uint32_t receiveFrames(const VelmoraExports& vci, ChannelAddress address, std::span<CanFrame> frames, uint32_t waitMs) {
    return vci.receive(kDeviceType, address.device, address.channel, frames.data(),
                       static_cast<uint32_t>(frames.size()), receiveWaitTime(waitMs));
}

std::optional<uint16_t> readBusReport(const VelmoraExports& vci, ChannelAddress address) {
    uint16_t report = kNoReport;
    if (vci.getReference(kDeviceType, address.device, address.channel, REF_BUS_REPORT, &report) != 1)
        return std::nullopt;
    if (report == kNoReport)
        throw failure("adapter " + std::to_string(address.device) +
                      " reports no second channel, and without one the library gives no bus report");
    return report;
}

}  // namespace velmora::tool

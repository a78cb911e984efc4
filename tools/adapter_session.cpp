// SPDX-License-Identifier: MIT
// Opening, configuring and closing the adapters a subcommand uses.
#include "adapter_session.h"

#include <string>

#include "frame_format.h"
#include "status_text.h"
#include "tool_error.h"

namespace velmora::tool {

// Only a return of 1 counts as open. On failure the status is read before the close, while there
// is still something to ask, and the close is made here because a constructor that throws never
// reaches its destructor.
OpenAdapter::OpenAdapter(const VelmoraExports& vci, uint32_t device) : vci_(vci), device_(device) {
    if (vci_.openDevice(kDeviceType, device_, 0) == 1) return;
    const ErrorInfo info = errorInfo(0);
    vci_.closeDevice(kDeviceType, device_);
    throw failure("adapter " + std::to_string(device_) + " did not open: status " +
                  describeStatusWord(info.status_word));
}

OpenAdapter::~OpenAdapter() { vci_.closeDevice(kDeviceType, device_); }

void OpenAdapter::startChannel(uint32_t channel, const ChannelSettings& settings) {
    InitConfig config{};
    // A 1 bit in the mask means "do not compare", so all ones let every frame through unless a
    // filter is given.
    config.acceptance_mask = 0xFFFFFFFF;
    if (settings.filter) {
        config.acceptance_code = settings.filter->code;
        config.acceptance_mask = settings.filter->mask;
        config.filter_flag = 1;
    }
    config.timing0 = settings.timing.timing0;
    config.timing1 = settings.timing.timing1;
    config.mode = settings.listenOnly ? INIT_MODE_LISTEN_ONLY : INIT_MODE_NORMAL;
    const ChannelAddress address{device_, channel};
    // The channel is started only once its configuration has been accepted.
    if (vci_.initCan(kDeviceType, device_, channel, &config) != 1 || vci_.startCan(kDeviceType, device_, channel) != 1)
        throw failure("cannot start " + interfaceName(address) + ": status " +
                      describeStatusWord(errorInfo(0).status_word));
}

void OpenAdapter::resetChannel(uint32_t channel) { vci_.resetCan(kDeviceType, device_, channel); }

BoardInfo OpenAdapter::boardInfo() const {
    BoardInfo board{};
    vci_.readBoardInfo(kDeviceType, device_, &board);
    return board;
}

// The record starts zeroed, so whatever the call leaves unwritten reads as 0.
ErrorInfo OpenAdapter::errorInfo(uint32_t channel) const {
    ErrorInfo info{};
    vci_.readErrInfo(kDeviceType, device_, channel, &info);
    return info;
}

void OpenAdapters::startChannel(ChannelAddress address, const ChannelSettings& settings) {
    // The first channel used on a device opens it, and a later one shares the same object. If
    // opening throws, the slot stays empty.
    std::unique_ptr<OpenAdapter>& adapter = adapters_[address.device];
    if (!adapter) adapter = std::make_unique<OpenAdapter>(vci_, address.device);
    adapter->startChannel(address.channel, settings);
}

}  // namespace velmora::tool

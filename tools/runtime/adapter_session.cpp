// SPDX-License-Identifier: MIT
// Opening, configuring and closing the adapters a subcommand uses.
#include "runtime/adapter_session.h"

#include <string>
#include <system_error>
#include <thread>

#include "text/frame_format.h"
#include "text/status_text.h"
#include "text/tool_error.h"

namespace velmora::tool {

namespace {

// Why no thread can be created now (a used-up ulimit -u, say), or nothing
// when one can: the library needs one to poll its adapters.
std::string threadCreationFailure() {
    try {
        // Probes by starting an empty thread and joining it at once. A failed creation reaches the
        // catch below as std::system_error, so an empty result means that a thread could be made.
        std::thread([] {}).join();
        return {};
    } catch (const std::system_error& error) {
        return error.what();
    }
}

}  // namespace

// Only a result of 1 counts as open. A constructor that throws runs no destructor, so the failing
// path has to close the device itself, and it reads the status before that close.
OpenAdapter::OpenAdapter(const VelmoraExports& vci, uint32_t device) : vci_(vci), device_(device) {
    if (vci_.openDevice(kDeviceType, device_, 0) == 1) return;
    const ErrorInfo info = errorInfo(0);
    vci_.closeDevice(kDeviceType, device_);
    std::string cause;
    // The thread probe runs only when the status word has STATUS_OPEN_FAILED set. What it finds is
    // appended to the status text.
    if (info.status_word & STATUS_OPEN_FAILED) {
        const std::string threads = threadCreationFailure();
        if (!threads.empty())
            cause = ": no thread can be created (" + threads + "), and the library needs one to poll the adapter";
    }
    if (cause.empty()) {
        // The driver side is asked only when threads are not the cause. The pointer may be null,
        // and a cause found here replaces the status text instead of following it.
        const std::string driverCause = vci_.explainOpenFailure ? vci_.explainOpenFailure(device_) : "";
        if (!driverCause.empty()) throw failure("adapter " + std::to_string(device_) + " did not open: " + driverCause);
    }
    throw failure("adapter " + std::to_string(device_) + " did not open: status " +
                  describeStatusWord(info.status_word) + cause);
}

OpenAdapter::~OpenAdapter() { vci_.closeDevice(kDeviceType, device_); }

// Without a filter the mask stays all ones, and the code and filter_flag stay 0 from the zeroed
// config.
void OpenAdapter::startChannel(uint32_t channel, const ChannelSettings& settings) {
    InitConfig config{};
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
    // The || stops at the first failure, so a channel that was not configured is never started.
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

ErrorInfo OpenAdapter::errorInfo(uint32_t channel) const {
    ErrorInfo info{};
    vci_.readErrInfo(kDeviceType, device_, channel, &info);
    return info;
}

// The report starts as 0xFFFF to show whether the library wrote it. Result 0 with 0xFFFF untouched
// gives {0}; result 1, or a report changed to 0x0003, say, gives {0, 1}.
std::vector<uint32_t> OpenAdapter::presentChannels() const {
    uint16_t report = 0xFFFF;
    const uint32_t result = vci_.getReference(kDeviceType, device_, 1, REF_BUS_REPORT, &report);
    if (result != 1 || report != 0xFFFF) return {0, 1};
    return {0};
}

void OpenAdapters::startChannel(ChannelAddress address, const ChannelSettings& settings) {
    // operator[] makes an empty slot first. If the open throws, that null slot stays, and the next
    // start tries again.
    std::unique_ptr<OpenAdapter>& adapter = adapters_[address.device];
    if (!adapter) adapter = std::make_unique<OpenAdapter>(vci_, address.device);
    adapter->startChannel(address.channel, settings);
    // Recorded only after a successful start, so reopen never replays a channel that failed here.
    // Starting a channel twice records it twice.
    startedChannels_[address.device].emplace_back(address.channel, settings);
}

bool OpenAdapters::isOpen(uint32_t device) const {
    const auto found = adapters_.find(device);
    // A key alone does not mean open: its pointer is null after close, or after an open that
    // threw.
    return found != adapters_.end() && found->second != nullptr;
}

std::vector<uint32_t> OpenAdapters::devices() const {
    std::vector<uint32_t> devices;
    // Goes by the started channels, not the open adapters, so a closed device is still listed, in
    // ascending order.
    for (const auto& [device, channels] : startedChannels_) devices.push_back(device);
    return devices;
}

std::vector<ChannelAddress> OpenAdapters::startedChannels(uint32_t device) const {
    std::vector<ChannelAddress> channels;
    for (const auto& [channel, settings] : startedChannels_.at(device)) channels.push_back({device, channel});
    return channels;
}

// Empties the slot but keeps its key, which reopen looks up with at().
void OpenAdapters::close(uint32_t device) { adapters_.at(device).reset(); }

void OpenAdapters::reopen(uint32_t device) {
    std::unique_ptr<OpenAdapter>& adapter = adapters_.at(device);
    // The new adapter is built before the slot's old one is destroyed. The slot must therefore be
    // empty already, or the old destructor would close the device just opened.
    adapter = std::make_unique<OpenAdapter>(vci_, device);
    try {
        for (const auto& [channel, settings] : startedChannels_.at(device)) adapter->startChannel(channel, settings);
    } catch (const ToolError&) {
        // Some channels may have started by now. Dropping the adapter makes isOpen false again, so
        // a later reopen starts from the beginning.
        adapter.reset();
        throw;
    }
}

std::vector<AnsweringAdapter> answeringAdapters(const VelmoraExports& vci) {
    std::vector<AnsweringAdapter> adapters;
    for (uint32_t device = 0; device < VELMORA_MAX_DEVICES; ++device) {
        try {
            // Lives only inside the try block, so each device is closed before the next index is
            // opened.
            const OpenAdapter open(vci, device);
            adapters.push_back({device, open.boardInfo(), open.presentChannels()});
        } catch (const ToolError&) {
            // Not there, or not answering.
        }
    }
    return adapters;
}

std::vector<ChannelAddress> everyPresentChannel(const VelmoraExports& vci) {
    std::vector<ChannelAddress> channels;
    // Ordered by device, then channel: device 0 with {0, 1} and device 2 with {0} give 0/0, 0/1,
    // 2/0.
    for (const AnsweringAdapter& adapter : answeringAdapters(vci))
        for (const uint32_t channel : adapter.channels) channels.push_back({adapter.device, channel});
    return channels;
}

}  // namespace velmora::tool

// SPDX-License-Identifier: MIT
// An adapter opened through the library for the length of a command, and
// the settings with which the tool puts a channel on the bus.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/driver_library.h"
#include "text/text_syntax.h"

namespace velmora::tool {

struct ChannelSettings {
    BusTiming timing;
    std::optional<AcceptanceFilter> filter;
    bool listenOnly = false;
};

class OpenAdapter {
public:
    // Throws a failure ToolError with the decoded status word when the
    // adapter does not open.
    OpenAdapter(const VelmoraExports& vci, uint32_t device);
    ~OpenAdapter();
    OpenAdapter(const OpenAdapter&) = delete;
    OpenAdapter& operator=(const OpenAdapter&) = delete;

    // Configures and starts the channel; throws with the status on failure.
    void startChannel(uint32_t channel, const ChannelSettings& settings);
    // Takes the channel off the bus and clears its error record.
    void resetChannel(uint32_t channel);

    uint32_t device() const { return device_; }
    BoardInfo boardInfo() const;
    ErrorInfo errorInfo(uint32_t channel) const;
    // The channels the adapter reported present. The exports show only the
    // second channel's flag (the bus report is given only when it is set);
    // an adapter that lacks it must have reported the first.
    std::vector<uint32_t> presentChannels() const;

private:
    const VelmoraExports& vci_;
    uint32_t device_;
};

// The adapters of a command's channels, each opened when its first channel
// starts and closed with this. An adapter closed on the way (it went away)
// can be opened again with its channels started as they were.
class OpenAdapters {
public:
    explicit OpenAdapters(const VelmoraExports& vci) : vci_(vci) {}

    // Opens the channel's adapter unless it is open, then starts the channel.
    void startChannel(ChannelAddress address, const ChannelSettings& settings);
    // The open adapter of a started channel's device.
    const OpenAdapter& at(uint32_t device) const { return *adapters_.at(device); }
    bool isOpen(uint32_t device) const;
    // The devices of the started channels, in order, and one's channels.
    std::vector<uint32_t> devices() const;
    std::vector<ChannelAddress> startedChannels(uint32_t device) const;

    // Closes the adapter; its channels' settings are kept for reopen.
    void close(uint32_t device);
    // Opens a closed adapter and starts its channels with their settings;
    // throws like the first open.
    void reopen(uint32_t device);

private:
    const VelmoraExports& vci_;
    std::map<uint32_t, std::unique_ptr<OpenAdapter>> adapters_;
    std::map<uint32_t, std::vector<std::pair<uint32_t, ChannelSettings>>> startedChannels_;
};

// An adapter that answered when opened: its identity and the channels it
// reported present.
struct AnsweringAdapter {
    uint32_t device;
    BoardInfo board;
    std::vector<uint32_t> channels;
};
// Opens device indices 0..15 in turn and closes each again.
std::vector<AnsweringAdapter> answeringAdapters(const VelmoraExports& vci);

// Every adapter among device indices 0..15 that opens, with the channels it
// reports present: the channels of "any".
std::vector<ChannelAddress> everyPresentChannel(const VelmoraExports& vci);

// The device type passed to every export: any type but 20 and 21, for which
// the library would skip configuring a channel.
constexpr uint32_t kDeviceType = 4;

// VCI_Receive's wait time is counted in 1/20 ms.
constexpr int32_t receiveWaitTime(uint32_t milliseconds) { return static_cast<int32_t>(milliseconds * 20); }

}  // namespace velmora::tool

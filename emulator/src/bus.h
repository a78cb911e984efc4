// SPDX-License-Identifier: MIT
// A simulated CAN bus: the channels wired to it, the traffic generators that
// stand for other nodes, and the frame on the wire now.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "can_frame.h"

namespace vemu {

struct ChannelRef {
    uint8_t adapter;
    uint8_t channel;
};

struct Generator {
    size_t bus = 0;
    bool active = false;
    uint32_t identifier = 0;
    bool extended = false;
    uint32_t identifierSpan = 1;
    uint8_t dataLength = 0;
    uint8_t pattern[8] = {};
    uint32_t framesPerSecond = 0;
    uint32_t count = 0;
    uint32_t bitTimeNs = 0;
    uint64_t startNs = 0;
    uint64_t sent = 0;

    bool hasFramesLeft() const { return active && (count == 0 || sent < count); }
    uint64_t readyNs() const;
    CanFrame frame() const;  // its next frame
};

struct Transmission {
    bool active = false;
    bool fromGenerator = false;
    ChannelRef source{};
    size_t generator = 0;
    CanFrame frame;
    uint64_t endNs = 0;
    uint32_t bitTimeNs = 0;
};

struct Bus {
    std::string name;
    std::vector<ChannelRef> members;
    std::vector<size_t> generators;
    uint64_t idleAtNs = 0;
    Transmission current;
};

}  // namespace vemu

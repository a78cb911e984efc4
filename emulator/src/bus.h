// SPDX-License-Identifier: MIT
// A simulated CAN bus: the channels wired to it, the traffic generators that
// stand for other nodes, and the frame on the wire now.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "can_frame.h"
#include "velmora_emulator.h"
#include "world_layout.h"

namespace vemu {

struct ChannelRef {
    uint8_t adapter;
    uint8_t channel;
};

VEMU_LAYOUT(ChannelRef, VEMU_FIELD(ChannelRef, adapter), VEMU_FIELD(ChannelRef, channel));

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
    uint32_t generation = 0;  // uses of its slot before this one: ids of removed generators stay apart

    bool hasFramesLeft() const { return active && (count == 0 || sent < count); }
    uint64_t readyNs() const;
    CanFrame frame() const;  // its next frame
};

VEMU_LAYOUT(Generator, VEMU_FIELD(Generator, bus), VEMU_FIELD(Generator, active), VEMU_FIELD(Generator, identifier),
            VEMU_FIELD(Generator, extended), VEMU_FIELD(Generator, identifierSpan), VEMU_FIELD(Generator, dataLength),
            VEMU_FIELD(Generator, pattern), VEMU_FIELD(Generator, framesPerSecond), VEMU_FIELD(Generator, count),
            VEMU_FIELD(Generator, bitTimeNs), VEMU_FIELD(Generator, startNs), VEMU_FIELD(Generator, sent),
            VEMU_FIELD(Generator, generation));

struct Transmission {
    bool active = false;
    bool fromGenerator = false;
    ChannelRef source{};
    size_t generator = 0;
    CanFrame frame;
    uint64_t endNs = 0;
    uint32_t bitTimeNs = 0;
};

VEMU_LAYOUT(Transmission, VEMU_FIELD(Transmission, active), VEMU_FIELD(Transmission, fromGenerator),
            VEMU_FIELD(Transmission, source), VEMU_FIELD(Transmission, generator), VEMU_FIELD(Transmission, frame),
            VEMU_FIELD(Transmission, endNs), VEMU_FIELD(Transmission, bitTimeNs));

// Fixed storage, so that buses can live in a world shared between processes.
struct Bus {
    static constexpr size_t kMaxMembers = VEMU_MAX_ADAPTERS * VEMU_CHANNELS;

    char name[VEMU_BUS_NAME_MAX + 1] = {};
    ChannelRef member[kMaxMembers] = {};
    uint32_t memberCount = 0;
    uint64_t idleAtNs = 0;
    Transmission current;

    std::string_view nameView() const { return name; }
    std::span<const ChannelRef> members() const { return {member, memberCount}; }
    void add(ChannelRef ref) { member[memberCount++] = ref; }
    void remove(ChannelRef ref);
};

VEMU_LAYOUT(Bus, VEMU_FIELD(Bus, name), VEMU_FIELD(Bus, member), VEMU_FIELD(Bus, memberCount),
            VEMU_FIELD(Bus, idleAtNs), VEMU_FIELD(Bus, current));

}  // namespace vemu

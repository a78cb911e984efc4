// SPDX-License-Identifier: MIT
// The simulated CAN buses: each bus with the channels wired to it and the
// frame on the wire now, the traffic generators that stand for other nodes,
// and the simulation that runs them all up to a moment, frame by frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "can_frame.h"
#include "channel.h"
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
    static constexpr size_t kMaxMembers = size_t{VEMU_MAX_ADAPTERS} * VEMU_CHANNELS;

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

constexpr unsigned kMaxBuses = 64;
constexpr unsigned kMaxGenerators = 64;
constexpr size_t kNoBus = ~size_t(0);  // a channel on no bus: every bus was taken

// Every bus and generator of a world, in fixed storage. The channels are
// the adapters'; the simulation reaches them, and hands them what they see
// on the bus, through the world's Nodes.
class BusSimulation {
public:
    // The adapters' channels, and whether an adapter is attached.
    class Channels {
    public:
        virtual Channel& channel(ChannelRef ref) = 0;
        virtual bool attached(unsigned adapter) const = 0;

    protected:
        ~Channels() = default;
    };
    class Nodes : public Channels {
    public:
        // A frame the channel receives at ns (its end of frame).
        virtual void received(ChannelRef ref, const CanFrame& frame, uint64_t ns) = 0;
        // An error seen by the channel at ns: a frame of another bit rate, or
        // its own unacknowledged.
        virtual void busError(ChannelRef ref, uint64_t ns) = 0;
        virtual void lostArbitration(ChannelRef ref, uint32_t bitPosition, uint64_t ns) = 0;

    protected:
        ~Nodes() = default;
    };

    // No buses and no generators.
    void clear() { busCount_ = generatorCount_ = 0; }

    // The index of the bus of that name, made when it is new; kNoBus when all
    // are taken or the name is too long.
    size_t busIndex(std::string_view name);
    bool isBus(size_t index) const { return index < busCount_; }
    std::string_view busName(size_t index) const {
        return isBus(index) ? buses_[index].nameView() : std::string_view{};
    }
    // The bus's list of channels; the channel's record of its bus is its own.
    void addMember(size_t bus, ChannelRef ref) { buses_[bus].add(ref); }
    void removeMember(size_t bus, ChannelRef ref) {
        if (isBus(bus)) buses_[bus].remove(ref);
    }

    // A generator running from nowNs on the named bus; its id, 0 when refused.
    uint32_t addGenerator(const Generator& settings, std::string_view bus, uint64_t nowNs);
    bool removeGenerator(uint32_t id);
    uint64_t generatorSent(uint32_t id) const;

    // Runs every bus up to ns, event by event in time order.
    void advanceTo(uint64_t ns, Nodes& nodes);
    // When the bus's next frame ends or starts; "never" for a bus that
    // stays idle.
    uint64_t nextEventNs(size_t bus, Nodes& nodes) const;

    // The counts and indices in range and every attached channel with a bus
    // on that bus's list once (checkWorld): the first that is not, in words,
    // or an empty string. With repair each is brought back in range instead,
    // and the lists rebuilt from the channels' records.
    std::string check(bool repair, Channels& channels);

private:
    friend struct Layout<BusSimulation>;

    const Generator* generatorOf(uint32_t id) const;  // the generator of that id, if its slot was not taken again
    std::span<const Generator> generators() const { return {generators_, generatorCount_}; }
    size_t indexOf(const Bus& bus) const { return size_t(&bus - buses_); }
    uint64_t nextEventNs(const Bus& bus, Nodes& nodes) const;
    uint64_t nextStartNs(const Bus& bus, Nodes& nodes) const;
    void startTransmission(Bus& bus, uint64_t startNs, Nodes& nodes);
    void finishTransmission(Bus& bus, Nodes& nodes);

    Bus buses_[kMaxBuses];
    uint32_t busCount_ = 0;
    Generator generators_[kMaxGenerators];
    uint32_t generatorCount_ = 0;
};

VEMU_LAYOUT(BusSimulation, VEMU_FIELD(BusSimulation, buses_), VEMU_FIELD(BusSimulation, busCount_),
            VEMU_FIELD(BusSimulation, generators_), VEMU_FIELD(BusSimulation, generatorCount_));

}  // namespace vemu

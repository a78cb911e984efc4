// SPDX-License-Identifier: MIT
// Buses and arbitration: wiring channels and generators to buses, and
// running every bus up to a moment, frame by frame: who contends, who wins
// arbitration, who acknowledges and who receives.
#include "bus.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "emulator.h"

namespace vemu {
namespace {

constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();

}  // namespace

uint64_t Generator::readyNs() const {
    if (framesPerSecond == 0) return startNs;
    return startNs + sent * 1000000000ull / framesPerSecond;
}

CanFrame Generator::frame() const {
    CanFrame frame;
    frame.extended = extended;
    frame.identifier = (identifier + uint32_t(sent % identifierSpan)) & (extended ? kCodeIdentifierMask : 0x7FFu);
    frame.lengthCode = dataLength;
    std::memcpy(frame.data, pattern, 8);
    const unsigned sequenceBytes = std::min<unsigned>(dataLength, 4);
    for (unsigned i = 0; i < sequenceBytes; ++i) frame.data[i] = uint8_t(sent >> (8 * i));
    return frame;
}

void Bus::remove(ChannelRef ref) {
    const auto end = std::remove_if(member, member + memberCount, [&](ChannelRef other) {
        return other.adapter == ref.adapter && other.channel == ref.channel;
    });
    memberCount = uint32_t(end - member);
}

size_t Emulator::busIndex(std::string_view name) {
    for (size_t i = 0; i < state_->busCount; ++i)
        if (state_->buses[i].nameView() == name) return i;
    if (state_->busCount == kMaxBuses || name.size() > VEMU_BUS_NAME_MAX) return kNoBus;
    Bus& bus = state_->buses[state_->busCount];
    bus = Bus{};
    name.copy(bus.name, name.size());
    return state_->busCount++;
}

bool Emulator::joinBus(ChannelRef ref, std::string_view name) {
    const size_t bus = busIndex(name);
    channelOf(ref).bus = bus;
    if (bus == kNoBus) return false;
    stopPoint(VEMU_STOP_JOINING_BUS);
    state_->buses[bus].add(ref);
    return true;
}

void Emulator::leaveBus(ChannelRef ref) {
    Channel& channel = channelOf(ref);
    if (channel.bus >= state_->busCount) return;
    state_->buses[channel.bus].remove(ref);
    channel.bus = kNoBus;
    channel.transmitting = false;
}

bool Emulator::wire(unsigned index, unsigned channel, std::string_view bus) {
    if (!attached(index) || channel >= kChannelCount || bus.empty() || bus.size() > VEMU_BUS_NAME_MAX) return false;
    const ChannelRef ref{uint8_t(index), uint8_t(channel)};
    leaveBus(ref);
    return joinBus(ref, bus);
}

uint32_t Emulator::addGenerator(const Generator& settings, std::string_view bus) {
    if (bus.empty() || bus.size() > VEMU_BUS_NAME_MAX || settings.dataLength > 8 || settings.bitTimeNs == 0) return 0;
    // A removed generator's slot is taken again once no frame of it is on a bus.
    uint32_t slot = 0;
    const auto taken = [&](uint32_t index) {
        const std::span<const Bus> buses(state_->buses, state_->busCount);
        return state_->generators[index].active || std::any_of(buses.begin(), buses.end(), [&](const Bus& other) {
                   return other.current.active && other.current.fromGenerator && other.current.generator == index;
               });
    };
    while (slot < state_->generatorCount && taken(slot)) ++slot;
    if (slot == kMaxGenerators) return 0;
    const size_t busSlot = busIndex(bus);
    if (busSlot == kNoBus) return 0;
    Generator generator = settings;
    generator.bus = busSlot;
    generator.active = true;
    generator.identifierSpan = std::max<uint32_t>(settings.identifierSpan, 1);
    generator.startNs = state_->clock.nowNs();
    generator.sent = 0;
    generator.generation = slot < state_->generatorCount ? state_->generators[slot].generation + 1 : 0;
    state_->generators[slot] = generator;
    state_->generatorCount = std::max(state_->generatorCount, slot + 1);
    return generator.generation * kMaxGenerators + slot + 1;
}

Generator* Emulator::generatorOf(uint32_t id) {
    if (id == 0) return nullptr;
    const uint32_t slot = (id - 1) % kMaxGenerators;
    Generator& generator = state_->generators[slot];
    return slot < state_->generatorCount && generator.generation == (id - 1) / kMaxGenerators ? &generator : nullptr;
}

bool Emulator::removeGenerator(uint32_t id) {
    Generator* generator = generatorOf(id);
    if (!generator || !generator->active) return false;
    generator->active = false;
    return true;
}

uint64_t Emulator::generatorSent(uint32_t id) {
    const Generator* generator = generatorOf(id);
    return generator ? generator->sent : 0;
}

std::span<const Generator> Emulator::generators() const { return {state_->generators, state_->generatorCount}; }

size_t Emulator::indexOf(const Bus& bus) const { return size_t(&bus - state_->buses); }

uint64_t Emulator::nextStartNs(const Bus& bus) const {
    uint64_t ready = kNever;
    for (ChannelRef ref : bus.members()) {
        const Channel& channel = channelOf(ref);
        if (channel.contends()) ready = std::min(ready, channel.txQueue.front().readyNs);
    }
    const size_t busIndex = indexOf(bus);
    for (const Generator& generator : generators()) {
        if (generator.bus == busIndex && generator.hasFramesLeft()) ready = std::min(ready, generator.readyNs());
    }
    return ready == kNever ? kNever : std::max(ready, bus.idleAtNs);
}

uint64_t Emulator::nextEventNs(const Bus& bus) const {
    return bus.current.active ? bus.current.endNs : nextStartNs(bus);
}

void Emulator::advanceTo(uint64_t ns) {
    for (;;) {
        Bus* earliest = nullptr;
        uint64_t earliestNs = kNever;
        for (Bus& bus : std::span(state_->buses, state_->busCount)) {
            const uint64_t next = nextEventNs(bus);
            if (next < earliestNs) {
                earliestNs = next;
                earliest = &bus;
            }
        }
        if (!earliest || earliestNs > ns) return;
        if (earliest->current.active) {
            finishTransmission(*earliest);
        } else {
            startTransmission(*earliest, earliestNs);
        }
    }
}

void Emulator::startTransmission(Bus& bus, uint64_t startNs) {
    struct Contender {
        uint32_t key;
        bool generator;
        ChannelRef ref;
        size_t generatorIndex;
    };
    // The bus holds at most 32 channels; generators beyond the array wait.
    Contender contenders[64];
    size_t count = 0;
    for (ChannelRef ref : bus.members()) {
        const Channel& channel = channelOf(ref);
        if (count < std::size(contenders) && channel.contends() && channel.txQueue.front().readyNs <= startNs)
            contenders[count++] = {arbitrationKey(channel.txQueue.front().frame), false, ref, 0};
    }
    for (size_t index = 0; index < state_->generatorCount; ++index) {
        const Generator& generator = state_->generators[index];
        if (count < std::size(contenders) && generator.bus == indexOf(bus) && generator.hasFramesLeft() &&
            generator.readyNs() <= startNs)
            contenders[count++] = {arbitrationKey(generator.frame()), true, {}, index};
    }
    const Contender* winner = std::min_element(contenders, contenders + count,
                                               [](const Contender& a, const Contender& b) { return a.key < b.key; });
    for (const Contender* loser = contenders; loser != contenders + count; ++loser) {
        if (loser == winner || loser->generator || loser->key == winner->key) continue;
        Channel& channel = channelOf(loser->ref);
        ++channel.counters.arbitration_lost;
        if (channel.singleShot()) {
            channel.txQueue.popFront();
            ++channel.counters.tx_dropped;
            reportLostArbitration(loser->ref, uint32_t(std::countl_zero(loser->key ^ winner->key)), startNs);
        }
    }
    Transmission& current = bus.current;
    current.active = true;
    current.fromGenerator = winner->generator;
    if (winner->generator) {
        const Generator& generator = state_->generators[winner->generatorIndex];
        current.generator = winner->generatorIndex;
        current.frame = generator.frame();
        current.bitTimeNs = generator.bitTimeNs;
    } else {
        Channel& channel = channelOf(winner->ref);
        current.source = winner->ref;
        current.frame = channel.txQueue.front().frame;
        current.bitTimeNs = channel.timing.bitTimeNs;
        channel.txQueue.popFront();
        channel.transmitting = true;
    }
    current.endNs = startNs + uint64_t(frameBits(current.frame)) * current.bitTimeNs;
}

void Emulator::finishTransmission(Bus& bus) {
    const Transmission done = bus.current;
    bus.current.active = false;
    bus.idleAtNs = done.endNs + uint64_t(kInterframeBits) * done.bitTimeNs;
    Channel* sender = done.fromGenerator ? nullptr : &channelOf(done.source);
    if (sender && !sender->transmitting) return;  // reset or rewired while its frame was on the bus
    const auto isSender = [&](ChannelRef ref) {
        return sender && ref.adapter == done.source.adapter && ref.channel == done.source.channel;
    };
    const bool selfReception = sender && sender->selfReception();
    bool acknowledged = done.fromGenerator || selfReception;
    for (ChannelRef ref : bus.members()) {
        const Channel& channel = channelOf(ref);
        if (!isSender(ref) && channel.onBus() && !channel.listenOnly() && channel.timing.bitTimeNs == done.bitTimeNs)
            acknowledged = true;
    }
    for (size_t index = 0; index < state_->generatorCount; ++index) {
        const Generator& generator = state_->generators[index];
        if (generator.bus == indexOf(bus) && generator.active && (!done.fromGenerator || index != done.generator) &&
            generator.bitTimeNs == done.bitTimeNs)
            acknowledged = true;
    }
    for (ChannelRef ref : bus.members()) {
        Channel& channel = channelOf(ref);
        if (isSender(ref) || !channel.onBus()) continue;
        if (channel.timing.bitTimeNs != done.bitTimeNs) {
            channel.countReceiveError();
            reportBusError(ref.adapter, ref.channel, done.endNs);
        } else if (acknowledged) {
            deliverFrame(ref, done.frame, done.endNs);
        }
    }
    if (done.fromGenerator) {
        ++state_->generators[done.generator].sent;
        return;
    }
    sender->transmitting = false;
    if (selfReception) deliverFrame(done.source, done.frame, done.endNs);
    if (acknowledged) {
        sender->countSent();
        return;
    }
    const bool retry = sender->countUnacknowledged();
    reportBusError(done.source.adapter, done.source.channel, done.endNs);
    if (retry) sender->txQueue.pushFront({done.frame, done.endNs});
}

}  // namespace vemu

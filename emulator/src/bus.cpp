// SPDX-License-Identifier: MIT
// Buses and arbitration: buses made by name, generators added and removed,
// every bus run up to a moment, frame by frame: who contends, who wins
// arbitration, who acknowledges and who receives; and the buses and
// generators checked after a process died in the middle of changing them.
#include "bus.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <string>

#include "wire_format.h"

namespace vemu {
namespace {

// Simulates the buses as a sequence of events in nanoseconds, where an event is either the start
// or the end of a frame. advanceTo repeatedly takes the earliest event of all buses; a start
// settles arbitration and stores the frame in the bus's current transmission, and the end decides
// acknowledgement, delivery and retry. Channels bring frames from their transmit queues, while
// generators compute theirs from the number already sent. Buses, channels and generators refer to
// each other by index, so check must restore those indices and lists before the simulation runs on
// damaged state.
constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();

}  // namespace

// Due times are computed from the start and not added up, so rounding does not accumulate: at 3
// frames per second frame 1 is due after 333333333 ns and frame 3 after exactly 1 s. Rate 0 is
// always due, leaving only the bus to pace it.
uint64_t Generator::readyNs() const {
    if (framesPerSecond == 0) return startNs;
    return startNs + sent * 1000000000ull / framesPerSecond;
}

CanFrame Generator::frame() const {
    CanFrame frame;
    frame.extended = extended;
    // The mask wraps identifiers that run past the top: standard identifier 0x7FE with span 4
    // gives 0x7FE, 0x7FF, 0x000, 0x001. The span must be at least 1, as it is a divisor.
    frame.identifier = (identifier + uint32_t(sent % identifierSpan)) & (extended ? kCodeIdentifierMask : 0x7FFu);
    frame.lengthCode = dataLength;
    std::memcpy(frame.data, pattern, 8);
    const unsigned sequenceBytes = std::min<unsigned>(dataLength, 4);
    // The sequence number overwrites the start of the pattern, low byte first: with two data
    // bytes, frame 0x0102 carries 02 01.
    for (unsigned i = 0; i < sequenceBytes; ++i) frame.data[i] = uint8_t(sent >> (8 * i));
    return frame;
}

void Bus::remove(ChannelRef ref) {
    // Later members move down in their old order; a channel that is not listed changes nothing.
    const auto end = std::remove_if(member, member + memberCount, [&](ChannelRef other) {
        return other.adapter == ref.adapter && other.channel == ref.channel;
    });
    memberCount = uint32_t(end - member);
}

// Finds the bus of this name or creates it; kNoBus means that the table is full or the name too
// long.
size_t BusSimulation::busIndex(std::string_view name) {
    for (size_t i = 0; i < busCount_; ++i)
        if (buses_[i].nameView() == name) return i;
    if (busCount_ == kMaxBuses || name.size() > VEMU_BUS_NAME_MAX) return kNoBus;
    Bus& bus = buses_[busCount_];
    // The copy below writes no terminator, so the name's end comes from the slot being cleared
    // here.
    bus = Bus{};
    name.copy(bus.name, name.size());
    return busCount_++;
}

uint32_t BusSimulation::addGenerator(const Generator& settings, std::string_view bus, uint64_t nowNs) {
    // Bad settings are refused before busIndex can create a bus for them.
    if (bus.empty() || bus.size() > VEMU_BUS_NAME_MAX || settings.dataLength > 8 || settings.bitTimeNs == 0) return 0;
    // A removed generator's slot is taken again once no frame of it is on a bus.
    uint32_t slot = 0;
    // A frame still on a bus refers to its generator by slot, and its end raises that slot's sent
    // count. Reusing the slot earlier would credit the old frame to the new generator.
    const auto taken = [&](uint32_t index) {
        const std::span<const Bus> buses(buses_, busCount_);
        return generators_[index].active || std::any_of(buses.begin(), buses.end(), [&](const Bus& other) {
                   return other.current.active && other.current.fromGenerator && other.current.generator == index;
               });
    };
    while (slot < generatorCount_ && taken(slot)) ++slot;
    if (slot == kMaxGenerators) return 0;
    const size_t busSlot = busIndex(bus);
    if (busSlot == kNoBus) return 0;
    Generator generator = settings;
    generator.bus = busSlot;
    generator.active = true;
    generator.identifierSpan = std::max<uint32_t>(settings.identifierSpan, 1);
    generator.startNs = nowNs;
    generator.sent = 0;
    // A new generation makes the ids of the slot's former generators invalid, so they can neither
    // read nor remove the new one.
    generator.generation = slot < generatorCount_ ? generators_[slot].generation + 1 : 0;
    generators_[slot] = generator;
    generatorCount_ = std::max(generatorCount_, slot + 1);
    // The id packs generation and slot, and the 1 added keeps 0 free for failure. With 64 slots,
    // slot 2 in generation 1 gets 64 + 2 + 1 = 67, which generatorOf splits back into 66 % 64 = 2
    // and 66 / 64 = 1.
    return generator.generation * kMaxGenerators + slot + 1;
}

// Also finds a removed generator until its slot is reused, which keeps its count readable; callers
// that need a running one must test active.
const Generator* BusSimulation::generatorOf(uint32_t id) const {
    if (id == 0) return nullptr;
    const uint32_t slot = (id - 1) % kMaxGenerators;
    const Generator& generator = generators_[slot];
    return slot < generatorCount_ && generator.generation == (id - 1) / kMaxGenerators ? &generator : nullptr;
}

bool BusSimulation::removeGenerator(uint32_t id) {
    const Generator* generator = generatorOf(id);
    if (!generator || !generator->active) return false;
    // Only the flag changes: a frame already on the bus still finishes and is counted.
    generators_[generator - generators_].active = false;
    return true;
}

uint64_t BusSimulation::generatorSent(uint32_t id) const {
    const Generator* generator = generatorOf(id);
    return generator ? generator->sent : 0;
}

// Takes the earliest ready time among the bus's senders, but not before the bus is idle: a frame
// ready at 5000 ns on a bus idle from 8000 ns starts at 8000. With nothing to send the result is
// kNever.
uint64_t BusSimulation::nextStartNs(const Bus& bus, Nodes& nodes) const {
    uint64_t ready = kNever;
    for (ChannelRef ref : bus.members()) {
        const Channel& channel = nodes.channel(ref);
        if (channel.contends()) ready = std::min(ready, channel.txQueue.front().readyNs);
    }
    const size_t busIndex = indexOf(bus);
    for (const Generator& generator : generators()) {
        if (generator.bus == busIndex && generator.hasFramesLeft()) ready = std::min(ready, generator.readyNs());
    }
    return ready == kNever ? kNever : std::max(ready, bus.idleAtNs);
}

uint64_t BusSimulation::nextEventNs(const Bus& bus, Nodes& nodes) const {
    return bus.current.active ? bus.current.endNs : nextStartNs(bus, nodes);
}

uint64_t BusSimulation::nextEventNs(size_t bus, Nodes& nodes) const {
    return isBus(bus) ? nextEventNs(buses_[bus], nodes) : kNever;
}

// Every round looks at all buses again, because the event just handled can change what comes next.
// Events at exactly ns are included, and a frame ending later stays current for the next call. On
// equal times the bus with the lower index goes first.
void BusSimulation::advanceTo(uint64_t ns, Nodes& nodes) {
    for (;;) {
        Bus* earliest = nullptr;
        uint64_t earliestNs = kNever;
        for (Bus& bus : std::span(buses_, busCount_)) {
            const uint64_t next = nextEventNs(bus, nodes);
            if (next < earliestNs) {
                earliestNs = next;
                earliest = &bus;
            }
        }
        if (!earliest || earliestNs > ns) return;
        if (earliest->current.active) {
            finishTransmission(*earliest, nodes);
        } else {
            startTransmission(*earliest, earliestNs, nodes);
        }
    }
}

void BusSimulation::startTransmission(Bus& bus, uint64_t startNs, Nodes& nodes) {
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
        const Channel& channel = nodes.channel(ref);
        // Frames that become ready after the start do not compete. Since startNs comes from
        // nextStartNs, at least one sender qualifies and the winner below exists.
        if (count < std::size(contenders) && channel.contends() && channel.txQueue.front().readyNs <= startNs)
            contenders[count++] = {arbitrationKey(channel.txQueue.front().frame), false, ref, 0};
    }
    for (size_t index = 0; index < generatorCount_; ++index) {
        const Generator& generator = generators_[index];
        if (count < std::size(contenders) && generator.bus == indexOf(bus) && generator.hasFramesLeft() &&
            generator.readyNs() <= startNs)
            contenders[count++] = {arbitrationKey(generator.frame()), true, {}, index};
    }
    // The lowest key wins. Of equal keys the first in the array is taken, so channels come before
    // generators.
    const Contender* winner = std::min_element(contenders, contenders + count,
                                               [](const Contender& a, const Contender& b) { return a.key < b.key; });
    for (const Contender* loser = contenders; loser != contenders + count; ++loser) {
        // A sender with the winner's key is not counted as a loser and keeps its frame for a later
        // round. A losing generator needs no change, since its sent count has not moved.
        if (loser == winner || loser->generator || loser->key == winner->key) continue;
        Channel& channel = nodes.channel(loser->ref);
        ++channel.counters.arbitration_lost;
        if (channel.singleShot()) {
            channel.txQueue.popFront();
            ++channel.counters.tx_dropped;
            // The leading zeros of the XOR give the first differing bit from the top: keys
            // 0x20000000 and 0x30000000 differ by 0x10000000, so the position is 3.
            nodes.lostArbitration(loser->ref, uint32_t(std::countl_zero(loser->key ^ winner->key)), startNs);
        }
    }
    Transmission& current = bus.current;
    current.active = true;
    // Only the fields of the winner's kind are set below; the other kind's may be left from an
    // earlier frame, so readers must test fromGenerator first.
    current.fromGenerator = winner->generator;
    if (winner->generator) {
        const Generator& generator = generators_[winner->generatorIndex];
        current.generator = winner->generatorIndex;
        current.frame = generator.frame();
        current.bitTimeNs = generator.bitTimeNs;
    } else {
        Channel& channel = nodes.channel(winner->ref);
        current.source = winner->ref;
        current.frame = channel.txQueue.front().frame;
        current.bitTimeNs = channel.timing.bitTimeNs;
        // From here the frame exists only in the bus's current transmission; finishTransmission
        // puts it back if it must be repeated.
        channel.txQueue.popFront();
        channel.transmitting = true;
    }
    // The product needs 64 bits for slow nodes: 100 bits at 1 bit/s last 100000000000 ns.
    current.endNs = startNs + uint64_t(frameBits(current.frame)) * current.bitTimeNs;
}

void BusSimulation::finishTransmission(Bus& bus, Nodes& nodes) {
    const Transmission done = bus.current;
    // The bus is released before the sender is checked, so it moves on even when that sender was
    // reset. In that case nobody receives the frame.
    bus.current.active = false;
    bus.idleAtNs = done.endNs + uint64_t(kInterframeBits) * done.bitTimeNs;
    Channel* sender = done.fromGenerator ? nullptr : &nodes.channel(done.source);
    if (sender && !sender->transmitting) return;  // reset or rewired while its frame was on the bus
    const auto isSender = [&](ChannelRef ref) {
        return sender && ref.adapter == done.source.adapter && ref.channel == done.source.channel;
    };
    const bool selfReception = sender && sender->selfReception();
    // Generator frames and self-reception count as acknowledged without another node.
    bool acknowledged = done.fromGenerator || selfReception;
    for (ChannelRef ref : bus.members()) {
        const Channel& channel = nodes.channel(ref);
        // Acknowledgement is settled over the whole bus before anything is delivered, since one
        // node's answer decides whether all the others receive the frame.
        if (!isSender(ref) && channel.onBus() && !channel.listenOnly() && channel.timing.bitTimeNs == done.bitTimeNs)
            acknowledged = true;
    }
    for (size_t index = 0; index < generatorCount_; ++index) {
        const Generator& generator = generators_[index];
        if (generator.bus == indexOf(bus) && generator.active && (!done.fromGenerator || index != done.generator) &&
            generator.bitTimeNs == done.bitTimeNs)
            acknowledged = true;
    }
    for (ChannelRef ref : bus.members()) {
        Channel& channel = nodes.channel(ref);
        if (isSender(ref) || !channel.onBus()) continue;
        // A 500 kbit/s frame (2000 ns per bit) is an error for a channel at 250 kbit/s (4000 ns).
        // Listen-only channels at the right rate do receive, though they did not acknowledge
        // above.
        if (channel.timing.bitTimeNs != done.bitTimeNs) {
            channel.countReceiveError();
            nodes.busError(ref, done.endNs);
        } else if (acknowledged) {
            nodes.received(ref, done.frame, done.endNs);
        }
    }
    if (done.fromGenerator) {
        // Counting at the end advances both the next frame's contents and its due time.
        ++generators_[done.generator].sent;
        return;
    }
    sender->transmitting = false;
    if (selfReception) nodes.received(done.source, done.frame, done.endNs);
    if (acknowledged) {
        sender->countSent();
        return;
    }
    const bool retry = sender->countUnacknowledged();
    nodes.busError(done.source, done.endNs);
    // Goes to the front so that the channel's frames keep their order; idleAtNs still holds the
    // repeat back until the interframe gap has passed.
    if (retry) sender->txQueue.pushFront({done.frame, done.endNs});
}

// Returns the first broken rule, or an empty string when all hold. Without repair it stops there
// and changes nothing; with repair it goes on through all the rules and still reports the first.
std::string BusSimulation::check(bool repair, Channels& nodes) {
    std::string first;
    // True when the rule holds; otherwise the first broken one is kept to
    // say, and the caller either returns it or repairs.
    const auto holds = [&](bool ok, const auto& describe) {
        if (!ok && first.empty()) first = describe();
        return ok;
    };
    const auto number = [](uint64_t value) { return std::to_string(value); };
    // The counts are checked first because they bound the loops below.
    if (!holds(busCount_ <= kMaxBuses, [&] { return "bus count " + number(busCount_); })) {
        if (!repair) return first;
        busCount_ = kMaxBuses;
    }
    if (!holds(generatorCount_ <= kMaxGenerators, [&] { return "generator count " + number(generatorCount_); })) {
        if (!repair) return first;
        generatorCount_ = kMaxGenerators;
    }
    for (uint32_t b = 0; b < busCount_; ++b) {
        Bus& bus = buses_[b];
        if (!holds(bus.name[VEMU_BUS_NAME_MAX] == '\0', [&] { return "bus " + number(b) + " has no name's end"; })) {
            if (!repair) return first;
            bus.name[VEMU_BUS_NAME_MAX] = '\0';
        }
        if (!holds(bus.memberCount <= Bus::kMaxMembers,
                   [&] { return "bus " + number(b) + " member count " + number(bus.memberCount); })) {
            if (!repair) return first;
            // Emptying the list loses nothing, as it is rebuilt below from the channels' own
            // records.
            bus.memberCount = 0;
        }
        const Transmission& current = bus.current;
        // finishTransmission uses these values as indices, so a frame with an unknown source is
        // dropped.
        const bool sourceKnown = current.fromGenerator ? current.generator < generatorCount_
                                                       : current.source.adapter < VEMU_MAX_ADAPTERS &&
                                                             current.source.channel < VEMU_CHANNELS;
        if (!holds(!current.active || sourceKnown, [&] { return "bus " + number(b) + " sends from nowhere"; })) {
            if (!repair) return first;
            bus.current.active = false;
        }
    }
    // Every channel's record names a bus or none.
    for (uint8_t a = 0; a < VEMU_MAX_ADAPTERS; ++a) {
        for (uint8_t c = 0; c < VEMU_CHANNELS; ++c) {
            Channel& channel = nodes.channel({a, c});
            if (!holds(channel.bus < busCount_ || channel.bus == kNoBus,
                       [&] { return "channel " + number(a) + ":" + number(c) + " bus " + number(channel.bus); })) {
                if (!repair) return first;
                channel.bus = kNoBus;
            }
        }
    }
    // Every attached channel with a bus is on that bus's list once, and the
    // lists name nothing else.
    bool listed[VEMU_MAX_ADAPTERS][VEMU_CHANNELS] = {};
    for (uint32_t b = 0; b < busCount_; ++b) {
        for (const ChannelRef ref : buses_[b].members()) {
            // The range tests must come first, as they guard the lookups after them; the last test
            // catches a channel listed twice.
            const bool belongs = ref.adapter < VEMU_MAX_ADAPTERS && ref.channel < VEMU_CHANNELS &&
                                 nodes.attached(ref.adapter) && nodes.channel(ref).bus == b &&
                                 !listed[ref.adapter][ref.channel];
            if (!holds(belongs, [&] { return "bus " + number(b) + " lists a channel not on it"; }) && !repair)
                return first;
            if (belongs) listed[ref.adapter][ref.channel] = true;
        }
    }
    for (uint8_t a = 0; a < VEMU_MAX_ADAPTERS; ++a) {
        for (uint8_t c = 0; c < VEMU_CHANNELS; ++c) {
            const bool onItsList = !nodes.attached(a) || nodes.channel({a, c}).bus == kNoBus || listed[a][c];
            if (!holds(onItsList,
                       [&] { return "channel " + number(a) + ":" + number(c) + " is missing from its bus"; }) &&
                !repair)
                return first;
        }
    }
    if (repair) {
        // The channel's record decides, not the list. A channel whose record already names its new
        // bus, but which was not yet listed there, therefore ends up on the new bus and on no
        // other.
        for (uint32_t b = 0; b < busCount_; ++b) buses_[b].memberCount = 0;
        for (uint8_t a = 0; a < VEMU_MAX_ADAPTERS; ++a)
            for (uint8_t c = 0; c < VEMU_CHANNELS; ++c) {
                const size_t bus = nodes.channel({a, c}).bus;
                if (nodes.attached(a) && bus != kNoBus) buses_[bus].add({a, c});
            }
    }
    for (uint32_t g = 0; g < generatorCount_; ++g) {
        Generator& generator = generators_[g];
        // These are the limits that frame and the transmission times rely on; an active generator
        // outside them is switched off.
        const bool usable = generator.bus < busCount_ && generator.identifierSpan >= 1 && generator.bitTimeNs > 0 &&
                            generator.dataLength <= 8;
        if (!holds(!generator.active || usable, [&] { return "generator " + number(g) + " settings"; })) {
            if (!repair) return first;
            generator.active = false;
        }
        // Applies to inactive slots too, without being reported, so that no slot keeps a zero
        // divisor.
        if (repair) generator.identifierSpan = std::max<uint32_t>(generator.identifierSpan, 1);
    }
    return first;
}

}  // namespace vemu

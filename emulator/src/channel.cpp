// SPDX-License-Identifier: MIT
// Channels and error counting: the commands and frame packets the host
// writes to a channel, its transmit queue with the back-pressure of a full
// one, and its error counters as the controller keeps them.
#include "channel.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <optional>

#include "emulator.h"

namespace vemu {
namespace {

// A write that finds no room in the transmit queue for this long fails, as a
// USB write to a device that stopped taking data times out.
constexpr uint64_t kWriteTimeoutNs = 5000000000ull;

// A transmitter's counter rises by 8 per error and stops rising once it is
// error passive; a receiver's by 1.
constexpr uint32_t kErrorWarningLevel = 96;
// Caps the receive counter outright, but the transmit counter only stops stepping once it is here,
// so 127 can still become 135.
constexpr uint32_t kErrorPassiveLevel = 128;
constexpr uint32_t kTransmitErrorStep = 8;
// One more than a report byte can hold, so errorReport sends it as 255.
constexpr uint32_t kBusOffErrors = 256;

// Values of param1 accepted once the single-shot bit 0x02 is masked off; neither has that bit set,
// so 0x23 passes as 0x21 and 0x32 as 0x30.
constexpr uint32_t kModeBases[] = {0x21, 0x30};

// Bits of one channel's four bytes in a bus error report.
constexpr uint8_t kReportOverrun = 0x80;       // byte A: received frames were lost
constexpr uint8_t kReportWarning = 0x40;       // byte A: an error counter reached 96
constexpr uint8_t kReportBusOff = 0x20;        // byte B
constexpr uint8_t kReportErrorPassive = 0x08;  // byte B: an error counter reached 128
constexpr uint8_t kReportBusError = 0x01;      // byte B: this report is about an error just seen

// Takes one slot of a data packet apart. The identifier mask depends on the extended flag, so the
// flag is decoded first. All eight data bytes are copied whatever the length code says;
// CanFrame::dataBytes limits what goes on the wire.
CanFrame frameFromSlot(const uint8_t* slot) {
    const uint32_t codeWord = loadLe32(slot + data_packet::kSlotCode);
    const uint8_t info = slot[data_packet::kSlotInfo];
    CanFrame frame;
    frame.extended = (codeWord & kCodeExtendedBit) != 0;
    frame.identifier = codeWord & (frame.extended ? kCodeIdentifierMask : 0x7FFu);
    frame.remote = (info & kInfoRemoteBit) != 0;
    frame.lengthCode = info & kInfoLengthMask;
    std::memcpy(frame.data, slot + data_packet::kSlotData, 8);
    return frame;
}

}  // namespace

bool validMode(uint32_t param0, uint32_t param1) {
    const bool knownMode = param0 == kModeNormal || param0 == kModeListenOnly || param0 == kModeSelfReception;
    const uint32_t base = param1 & ~kModeSingleShotBit;
    return knownMode && std::find(std::begin(kModeBases), std::end(kModeBases), base) != std::end(kModeBases);
}

// The bus index and the statistics in counters survive, so the channel stays wired where it was.
void Channel::reset() {
    // Must come before the queue and the transmitting flag are cleared, since occupancy counts
    // both: three queued frames and one on the wire add four.
    counters.tx_dropped += occupancy();
    txQueue.clear();
    transmitting = false;
    hasMode = hasBitrate = initialised = busOff = overrun = false;
    modeParam0 = modeParam1 = bitrateParam = 0;
    timing = {};
    receiveErrors = transmitErrors = 0;
}

// Mode and bit rate are kept, yet onBus() turns false through busOff, which reset() clears.
void Channel::goBusOff() {
    counters.tx_dropped += occupancy();
    txQueue.clear();
    transmitting = false;
    busOff = true;
    transmitErrors = kBusOffErrors;
}

void Channel::countReceiveError() {
    // Saturating at 128 means a single good frame brings the channel back below error passive.
    receiveErrors = std::min(receiveErrors + 1, kErrorPassiveLevel);
    ++counters.bus_errors;
}

void Channel::countReceived() {
    if (receiveErrors) --receiveErrors;
}

void Channel::countSent() {
    ++counters.frames_sent;
    if (transmitErrors) --transmitErrors;
}

bool Channel::countUnacknowledged() {
    // Read before the step, so the error that reaches the limit still earns a retry. From 0,
    // sixteen errors lead to 128 and the seventeenth gives the frame up.
    const bool passive = transmitErrors >= kErrorPassiveLevel;
    if (!passive) transmitErrors += kTransmitErrorStep;
    ++counters.bus_errors;
    if (singleShot() || passive) {
        // Only the statistics change here; the queue and the transmitting flag are left to the
        // caller.
        ++counters.tx_dropped;
        return false;
    }
    return true;
}

void Channel::errorReport(uint8_t* four, bool event) {
    // The higher counter decides both level flags, so a value of 128 sets the warning and the
    // error passive bit together.
    const uint32_t worst = std::max(receiveErrors, transmitErrors);
    four[0] = uint8_t((overrun ? kReportOverrun : 0) | (worst >= kErrorWarningLevel ? kReportWarning : 0));
    four[1] = uint8_t((busOff ? kReportBusOff : 0) | (worst >= kErrorPassiveLevel ? kReportErrorPassive : 0) |
                      (event ? kReportBusError : 0));
    four[2] = uint8_t(std::min<uint32_t>(receiveErrors, 255));
    four[3] = uint8_t(std::min<uint32_t>(transmitErrors, 255));
    overrun = false;
}

void Emulator::resetChannel(Channel& channel) {
    channel.reset();
    // A write blocked in waitForRoom may be waiting on this channel, whose queue is now empty and
    // which is off the bus.
    notifyWaiters();
}

uint32_t Emulator::handleCommand(unsigned index, const uint8_t* packet, uint32_t length) {
    using namespace command_packet;
    Adapter& adapter = state_->adapters[index];
    const uint8_t selector = packet[kSelector];
    if (length != kSize || (selector != kSelectorByChannel[0] && selector != kSelectorByChannel[1]) ||
        packet[kParamCount] != kParamCountValue) {
        ++adapter.malformedPackets;
        return VEMU_PACKET_MALFORMED;
    }
    Channel& channel = adapter.channels[selector == kSelectorByChannel[1] ? 1 : 0];
    const uint32_t code = loadLe32(packet + kCode);
    const uint32_t param0 = loadLe32(packet + kParam0);
    const uint32_t param1 = loadLe32(packet + kParam1);
    switch (code) {
    case CMD_QUERY_INFO:
        answerQuery(index);
        return VEMU_PACKET_COMMAND;
    case CMD_SHUTDOWN:
        // Shutdown resets both channels, whichever one the selector named.
        for (Channel& each : adapter.channels) resetChannel(each);
        return VEMU_PACKET_COMMAND;
    case CMD_INIT_CHANNEL:
        resetChannel(channel);
        // Set after the reset, which clears it. Mode and bit rate are forgotten too, so the
        // channel is off the bus until both are set again.
        channel.initialised = true;
        return VEMU_PACKET_COMMAND;
    case CMD_RESET_CHANNEL:
        resetChannel(channel);
        return VEMU_PACKET_COMMAND;
    case CMD_SET_MODE:
        if (!validMode(param0, param1)) break;
        channel.hasMode = true;
        channel.modeParam0 = param0;
        channel.modeParam1 = param1;
        // Tests the mode just stored. Only queued frames are dropped; one already on the wire
        // keeps its transmitting flag.
        if (channel.listenOnly()) {
            channel.counters.tx_dropped += channel.txQueue.size();
            channel.txQueue.clear();
        }
        return VEMU_PACKET_COMMAND;
    case CMD_SET_BITRATE:
        // A parameter that cannot be decoded leaves the previous bit rate in force.
        if (const std::optional<BitTiming> timing = decodeBitrateParameter(param0)) {
            channel.hasBitrate = true;
            channel.bitrateParam = param0;
            channel.timing = *timing;
            return VEMU_PACKET_COMMAND;
        }
        break;
    default:
        break;
    }
    // Reached by an unknown code and also by a refused mode or bit rate, none of which changed the
    // channel.
    ++adapter.unknownCommands;
    return VEMU_PACKET_UNKNOWN_COMMAND;
}

uint32_t Emulator::handleData(LockedWorld& lock, unsigned index, const uint8_t* packet, uint32_t length, bool& failed) {
    using namespace data_packet;
    Adapter& adapter = state_->adapters[index];
    const uint8_t header = length ? packet[kHeader] : 0;
    const unsigned frames = header & kCountMask;
    if (length == 0 || (header & kReservedBits) || frames == 0 || frames > kMaxFrames ||
        length != kFirstSlot + frames * kSlotSize) {
        ++adapter.malformedPackets;
        return VEMU_PACKET_MALFORMED;
    }
    const unsigned channelIndex = (header & DP_CHANNEL1) ? 1 : 0;
    Channel& channel = adapter.channels[channelIndex];
    // Only a channel that can transmit makes the writer wait. The packet's frames go in together
    // or not at all, and the one on the wire takes up a place.
    if (channel.onBus() && !channel.listenOnly() && channel.occupancy() + frames > VEMU_TX_QUEUE_FRAMES &&
        !waitForRoom(lock, index, channelIndex, frames)) {
        failed = true;
        return VEMU_PACKET_NONE;
    }
    // Tested after the wait because the channel may have left the bus meanwhile. The frames then
    // count as dropped, but the packet still counts as data taken.
    if (!channel.onBus() || channel.listenOnly()) {
        channel.counters.tx_dropped += frames;
        return VEMU_PACKET_DATA;
    }
    // Read after any wait, so the frames become ready when they enter the queue, not when the
    // write began.
    const uint64_t now = state_->clock.nowNs();
    for (unsigned k = 0; k < frames; ++k)
        channel.txQueue.pushBack({frameFromSlot(packet + kFirstSlot + k * kSlotSize), now});
    return VEMU_PACKET_DATA;
}

bool Emulator::waitForRoom(LockedWorld& lock, unsigned index, unsigned channelIndex, size_t frames) {
    WorldState* const world = state_;
    Adapter& adapter = world->adapters[index];
    Channel& channel = adapter.channels[channelIndex];
    // A change of epoch during the wait makes the write fail, even if there is room by then.
    const uint64_t epoch = adapter.writing.epoch;
    const uint64_t deadline = world->clock.nowNs() + kWriteTimeoutNs;
    WaitCount& blocked = world->waits[index].blockedWrites;
    const uint32_t ticket = blocked.join();
    bool room = true;
    // Leaving the bus also ends the loop, with room still true; handleData then drops the frames.
    while (channel.onBus() && channel.occupancy() + frames > VEMU_TX_QUEUE_FRAMES) {
        AdapterNodes nodes(*this);
        // The deadline bounds the step, so a bus with no coming event cannot stretch the wait.
        const uint64_t next = std::min(world->buses.nextEventNs(channel.bus, nodes), deadline);
        if (world->clock.isVirtual()) {
            // On a virtual clock the write itself moves time to the next event, and the max keeps
            // it from running backwards.
            world->clock.setVirtualNs(std::max(next, world->clock.nowNs()));
            catchUp();
        } else if (!waitFor(lock, next) || state_ != world) {
            room = false;
            break;
        }
        if (adapter.writing.epoch != epoch || world->clock.nowNs() >= deadline) {
            // Room is judged once more at the deadline, so a place freed at that very moment still
            // lets the write succeed.
            room = adapter.writing.epoch == epoch && channel.occupancy() + frames <= VEMU_TX_QUEUE_FRAMES;
            break;
        }
    }
    // Every way out of the loop passes here, which pairs the join above with its leave.
    blocked.leave(ticket);
    return room;
}

}  // namespace vemu

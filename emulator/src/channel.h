// SPDX-License-Identifier: MIT
// One CAN channel of an adapter: its mode and bit rate from the host's
// commands, its transmit queue, and its error counters as the controller
// keeps them.
#pragma once

#include <cstdint>

#include "bit_timing.h"
#include "can_frame.h"
#include "ring.h"
#include "velmora_emulator.h"
#include "world_layout.h"

namespace vemu {

struct PendingFrame {
    CanFrame frame;
    uint64_t readyNs;
};

VEMU_LAYOUT(PendingFrame, VEMU_FIELD(PendingFrame, frame), VEMU_FIELD(PendingFrame, readyNs));

using TransmitQueue = Ring<PendingFrame, VEMU_TX_QUEUE_FRAMES>;
static_assert(layout::listsEveryField<TransmitQueue>(), "the field list of the transmit queue leaves a field out");

// Mode parameters of CMD_SET_MODE.
constexpr uint32_t kModeNormal = 0;
constexpr uint32_t kModeListenOnly = 2;
constexpr uint32_t kModeSelfReception = 4;
constexpr uint32_t kModeSingleShotBit = 0x02;

bool validMode(uint32_t param0, uint32_t param1);

struct Channel {
    size_t bus = 0;
    bool hasMode = false;
    bool hasBitrate = false;
    bool initialised = false;
    bool busOff = false;
    bool transmitting = false;  // its frame is on the bus now
    bool overrun = false;       // received frames lost since the last error report
    uint32_t modeParam0 = 0;
    uint32_t modeParam1 = 0;
    uint32_t bitrateParam = 0;
    BitTiming timing;
    uint32_t receiveErrors = 0;
    uint32_t transmitErrors = 0;
    TransmitQueue txQueue;
    VemuChannelCounters counters{};

    bool onBus() const { return hasMode && hasBitrate && !busOff; }
    bool listenOnly() const { return modeParam0 == kModeListenOnly; }
    bool selfReception() const { return modeParam0 == kModeSelfReception; }
    bool singleShot() const { return (modeParam1 & kModeSingleShotBit) != 0; }
    bool contends() const { return onBus() && !listenOnly() && !txQueue.empty(); }
    size_t occupancy() const { return txQueue.size() + (transmitting ? 1 : 0); }

    // Off the bus, everything the host set forgotten, queued frames dropped.
    void reset();
    // Off the bus until reset, queue dropped, transmit counter at its limit.
    void goBusOff();
    // A frame of another bit rate seen on the bus.
    void countReceiveError();
    // A frame received; a good frame lowers the receive counter.
    void countReceived();
    // Its own frame acknowledged.
    void countSent();
    // Its own frame unacknowledged: an error frame. True when the frame is
    // to be tried again, false when it is given up (single shot, passive).
    bool countUnacknowledged();
    // The channel's four bytes of a bus error report; event: the error that
    // caused the report happened here. Clears the overrun flag.
    void errorReport(uint8_t* four, bool event);
};

VEMU_LAYOUT(VemuChannelCounters, VEMU_FIELD(VemuChannelCounters, frames_sent),
            VEMU_FIELD(VemuChannelCounters, frames_received), VEMU_FIELD(VemuChannelCounters, tx_dropped),
            VEMU_FIELD(VemuChannelCounters, rx_dropped), VEMU_FIELD(VemuChannelCounters, bus_errors),
            VEMU_FIELD(VemuChannelCounters, arbitration_lost));
VEMU_LAYOUT(Channel, VEMU_FIELD(Channel, bus), VEMU_FIELD(Channel, hasMode), VEMU_FIELD(Channel, hasBitrate),
            VEMU_FIELD(Channel, initialised), VEMU_FIELD(Channel, busOff), VEMU_FIELD(Channel, transmitting),
            VEMU_FIELD(Channel, overrun), VEMU_FIELD(Channel, modeParam0), VEMU_FIELD(Channel, modeParam1),
            VEMU_FIELD(Channel, bitrateParam), VEMU_FIELD(Channel, timing), VEMU_FIELD(Channel, receiveErrors),
            VEMU_FIELD(Channel, transmitErrors), VEMU_FIELD(Channel, txQueue), VEMU_FIELD(Channel, counters));

}  // namespace vemu

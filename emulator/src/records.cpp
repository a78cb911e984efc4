// SPDX-License-Identifier: MIT
// The records an adapter makes and where they go: a frame one of its
// channels received, an identity answer, a bus error or arbitration report,
// each put in the adapter's upload queue and counted on its channel; and
// the adapters as the bus simulation sees them.
#include "emulator.h"

namespace vemu {

Channel& AdapterNodes::channel(ChannelRef ref) { return emulator_.channelOf(ref); }

bool AdapterNodes::attached(unsigned adapter) const { return emulator_.state_->adapters[adapter].attached; }

void AdapterNodes::received(ChannelRef ref, const CanFrame& frame, uint64_t ns) {
    emulator_.deliverFrame(ref, frame, ns);
}

void AdapterNodes::busError(ChannelRef ref, uint64_t ns) { emulator_.reportBusError(ref.adapter, ref.channel, ns); }

void AdapterNodes::lostArbitration(ChannelRef ref, uint32_t bitPosition, uint64_t ns) {
    emulator_.reportLostArbitration(ref, bitPosition, ns);
}

void Emulator::answerQuery(unsigned index) {
    Adapter& adapter = state_->adapters[index];
    ++adapter.queries;
    if (adapter.firstAnsweredQuery == VEMU_NEVER_ANSWER || adapter.queries < adapter.firstAnsweredQuery) return;
    ++adapter.answers;
    const uint64_t now = state_->clock.nowNs();
    const uint8_t presence[8] = {0, adapter.presence, 0, 0, 0, 0, 0, 0};
    respond(index, 0, RSP_INFO_LOW, adapter.identity, now);
    respond(index, 0, RSP_INFO_HIGH, adapter.identity + 8, now);
    respond(index, 0, RSP_PRESENCE, presence, now);
    adapter.upload.pushTimeSync(adapterTimeUs(adapter, now));
}

void Emulator::respond(unsigned index, unsigned channel, uint32_t code, const uint8_t* data, uint64_t ns) {
    Adapter& adapter = state_->adapters[index];
    adapter.upload.pushResponse(uint8_t(channel), code, data, adapterTimeUs(adapter, ns));
}

void Emulator::reportBusError(unsigned index, int eventChannel, uint64_t ns) {
    Adapter& adapter = state_->adapters[index];
    uint8_t data[8];
    for (unsigned c = 0; c < kChannelCount; ++c)
        adapter.channels[c].errorReport(data + 4 * size_t{c}, int(c) == eventChannel);
    respond(index, 0, RSP_BUS_ERROR, data, ns);
}

void Emulator::reportLostArbitration(ChannelRef ref, uint32_t bitPosition, uint64_t ns) {
    const uint8_t data[8] = {uint8_t(bitPosition), 0, 0, 0, 0, 0, 0, 0};
    respond(ref.adapter, ref.channel, RSP_LOST_DETAIL, data, ns);
}

void Emulator::deliverFrame(ChannelRef ref, const CanFrame& frame, uint64_t ns) {
    Adapter& adapter = state_->adapters[ref.adapter];
    Channel& channel = adapter.channels[ref.channel];
    if (adapter.upload.pushFrame(ref.channel, frame, adapterTimeUs(adapter, ns))) {
        ++channel.counters.frames_received;
    } else {
        ++channel.counters.rx_dropped;
        channel.overrun = true;
    }
    channel.countReceived();
}

}  // namespace vemu

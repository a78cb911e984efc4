// SPDX-License-Identifier: MIT
// Faults: the switches that fail, hang or overstate driver calls, unplugging
// and replugging, records and responses injected, and bus-off.
#include <cstring>

#include "emulator.h"

namespace vemu {
namespace {

// Counts a call off a fault switch; true when the switch was on.
bool take(uint32_t& count) {
    if (count == 0) return false;
    if (count != VEMU_ALWAYS) --count;
    return true;
}

}  // namespace

bool Emulator::transferAllowed(LockedWorld& lock, unsigned index, Direction which, bool argumentsValid) {
    Adapter& adapter = state_->adapters[index];
    if (!adapter.linkUp() || adapter.owner != me() || !argumentsValid) return false;
    LinkDirection& direction = adapter.direction(which);
    if (take(direction.fail)) return false;
    if (!take(direction.hang)) return true;
    // A driver without a time-out: nothing but an abort of this direction,
    // a close, an unplug or a reset (each moves the epoch on) ends the call,
    // or the process leaving the world, or a world that cannot be had again.
    WorldState* const world = state_;
    const uint64_t epoch = direction.epoch;
    WaitCount& hung = world->waits[index].hung(which);
    const uint32_t ticket = hung.join();
    while (waitFor(lock, 0) && state_ == world && direction.epoch == epoch) {}
    hung.leave(ticket);
    return false;
}

uint32_t Emulator::reportedLength(Adapter& adapter, uint32_t written, uint32_t asked) {
    if (written >= asked || !take(adapter.overreportReads)) return written;
    ++adapter.overreportedReads;
    return asked;
}

bool Emulator::unplug(unsigned index) {
    Adapter* adapter = attached(index);
    if (!adapter) return false;
    adapter->plugged = adapter->open = false;
    ++adapter->writing.epoch;
    ++adapter->reading.epoch;
    for (Channel& channel : adapter->channels) resetChannel(channel);
    adapter->upload.clear();
    notifyWaiters();
    return true;
}

bool Emulator::replug(unsigned index) {
    Adapter* adapter = attached(index);
    if (!adapter) return false;
    if (!adapter->plugged) powerUp(*adapter);
    return true;
}

void Emulator::powerUp(Adapter& adapter) {
    adapter.plugged = true;
    adapter.open = false;
    adapter.queries = adapter.answers = 0;
    for (Channel& channel : adapter.channels) resetChannel(channel);
    adapter.upload.clear();
}

bool Emulator::injectUpload(unsigned index, const uint8_t* bytes, uint32_t length) {
    Adapter* adapter = attached(index);
    if (!adapter || length % upload_record::kSize != 0 || (length && !bytes)) return false;
    for (uint32_t offset = 0; offset < length; offset += upload_record::kSize) {
        UploadRecord record;
        std::memcpy(record.bytes, bytes + offset, upload_record::kSize);
        adapter->upload.pushRaw(record);
    }
    return true;
}

bool Emulator::sendResponse(unsigned index, unsigned channel, uint32_t code, const uint8_t* data) {
    if (!attached(index) || channel >= kChannelCount || !data) return false;
    respond(index, channel, code, data, state_->clock.nowNs());
    return true;
}

bool Emulator::busOff(unsigned index, unsigned channel) {
    Adapter* adapter = attached(index);
    if (!adapter || channel >= kChannelCount) return false;
    adapter->channels[channel].goBusOff();
    reportBusError(index, -1, state_->clock.nowNs());
    notifyWaiters();
    return true;
}

}  // namespace vemu

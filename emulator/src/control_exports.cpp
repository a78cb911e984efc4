// SPDX-License-Identifier: MIT
// The vemu_ control functions: each locks the world, runs the buses up to
// now, then acts.
#include <algorithm>
#include <cstring>
#include <string_view>

#include "config_text.h"
#include "emulator.h"
#include "velmora_emulator.h"

namespace {

using vemu::Adapter;
using vemu::Channel;
using vemu::Emulator;

using World = vemu::LockedWorld;

// Also takes the adapter pointers of the functions below, which convert to bool: null becomes 0.
int32_t result(bool ok) { return ok ? 1 : 0; }

// Null when the adapter is not attached or the channel is out of range. The pointer leads into the
// world's own data, so callers use it only while their World object is alive.
Channel* channelOf(World& world, uint32_t adapter, uint32_t channel) VEMU_REQUIRES(vemu::worldLock) {
    Adapter* slot = world->attached(adapter);
    return slot && channel < vemu::kChannelCount ? &slot->channels[channel] : nullptr;
}

// Changes an attached adapter under the world's lock; 0 for an index without one.
template <typename Change>
int32_t changeAttached(uint32_t adapter, Change change) {
    // The pattern of nearly every function here: a World on the stack, then enter(), and nothing
    // is read or changed unless it succeeds. Callers of the API cannot tell that failure from any
    // other 0.
    World world;
    if (!world.enter()) return 0;
    Adapter* slot = world->attached(adapter);
    // The change runs while world is still in scope, so the lambdas may write the adapter's fields
    // directly.
    if (slot) change(world.emulator(), *slot);
    return result(slot);
}

}  // namespace

extern "C" {

VEMU_API int32_t vemu_reset(const char* config) {
    World world;
    if (!world.enter()) return 0;
    // A null config counts as an empty text here, whereas vemu_configure refuses it.
    return result(world->reset(config ? config : ""));
}

VEMU_API int32_t vemu_configure(const char* config) {
    World world;
    if (!world.enter()) return 0;
    // The null test comes first, so configure is never called without a text.
    return result(config && world->configure(config));
}

VEMU_API int32_t vemu_join_default_world(void) {
    World world;
    if (!world.enter()) return 0;
    return result(world->joinDefaultWorld());
}

// The result tells whether there is an error, whatever happens to the text. A null message or a
// capacity of 0 therefore just asks the question, and a truncated message still returns 1.
VEMU_API int32_t vemu_world_error(char* message, uint32_t capacity) {
    World world;
    if (!world.enter()) return 0;
    const std::string& error = world->worldError();
    if (message && capacity > 0) {
        // One byte is kept for the terminator: a capacity of 8 holds up to 7 characters. With no
        // error, the caller gets an empty string.
        const size_t length = std::min<size_t>(error.size(), capacity - 1);
        error.copy(message, length);
        message[length] = '\0';
    }
    return result(!error.empty());
}

VEMU_API int32_t vemu_attach(uint32_t adapter, const uint8_t* identity, uint8_t presence) {
    World world;
    if (!world.enter()) return 0;
    return result(world->attach(adapter, identity, presence));
}

VEMU_API int32_t vemu_detach(uint32_t adapter) {
    World world;
    if (!world.enter()) return 0;
    return result(world->detach(adapter));
}

// The number is stored as given; the check against 0 made by the "answer" property does not apply
// here.
VEMU_API int32_t vemu_set_first_answered_query(uint32_t adapter, uint32_t query) {
    return changeAttached(adapter, [&](Emulator&, Adapter& slot) { slot.firstAnsweredQuery = query; });
}

VEMU_API int32_t vemu_wire(uint32_t adapter, uint32_t channel, const char* bus) {
    World world;
    if (!world.enter()) return 0;
    return result(bus && world->wire(adapter, channel, bus));
}

// Returns the number that vemu_remove_generator and vemu_generator_sent take, or 0 when the
// generator is refused.
VEMU_API uint32_t vemu_add_generator(const char* bus, uint32_t identifier, uint32_t extended, uint32_t identifierSpan,
                                     uint32_t dataLength, const uint8_t* pattern, uint32_t framesPerSecond,
                                     uint32_t count, uint32_t bitrate) {
    World world;
    if (!world.enter()) return 0;
    // The identifier's limit depends on the frame format: 0x800 is refused as standard but
    // accepted as extended. A bitrate of 0 is turned away before a bit time is derived from it;
    // the range of 1000 to 1000000 that the "gen" item enforces does not apply here.
    if (!bus || bitrate == 0 || dataLength > 8 || identifier > (extended ? vemu::kCodeIdentifierMask : 0x7FFu))
        return 0;
    vemu::Generator settings;
    settings.identifier = identifier;
    settings.extended = extended != 0;
    settings.identifierSpan = identifierSpan;
    settings.dataLength = uint8_t(dataLength);
    // All 8 bytes are copied whatever dataLength says, so a pattern that is not null must point to
    // 8 readable bytes, even for frames of 2. A null pattern keeps the Generator's default.
    if (pattern) std::memcpy(settings.pattern, pattern, 8);
    settings.framesPerSecond = framesPerSecond;
    settings.count = count;
    settings.bitTimeNs = vemu::bitTimeForRate(bitrate);
    return world->addGenerator(settings, bus);
}

VEMU_API int32_t vemu_remove_generator(uint32_t generator) {
    World world;
    if (!world.enter()) return 0;
    return result(world->removeGenerator(generator));
}

// A 0 also stands for a world that could not be entered, so it does not prove that nothing was
// sent.
VEMU_API uint64_t vemu_generator_sent(uint32_t generator) {
    World world;
    if (!world.enter()) return 0;
    return world->generatorSent(generator);
}

// Any nonzero value selects virtual time, which a shared world refuses.
VEMU_API int32_t vemu_set_virtual_time(int32_t enabled) {
    World world;
    if (!world.enter()) return 0;
    return result(world->setVirtualTime(enabled != 0));
}

// Returns 0 on the wall clock, where nothing moves. The step is relative to the present virtual
// time, and the emulator catches up with the new time before the call returns.
VEMU_API int32_t vemu_advance_time_us(uint64_t microseconds) {
    World world;
    if (!world.enter()) return 0;
    return result(world->advanceVirtualTime(microseconds));
}

VEMU_API uint64_t vemu_now_us(void) {
    World world;
    if (!world.enter()) return 0;
    // Rounds down to whole microseconds: 1999 ns reads as 1.
    return world->clock().nowNs() / 1000;
}

VEMU_API uint64_t vemu_adapter_time_us(uint32_t adapter) {
    World world;
    if (!world.enter()) return 0;
    const Adapter* slot = world->attached(adapter);
    // An adapter has a time of its own, worked out from the world's clock reading. 0 is also the
    // answer for an index without an attached adapter.
    return slot ? world->adapterTimeUs(*slot, world->clock().nowNs()) : 0;
}

// Unlike the other changes this one calls back into the emulator, in a method that needs the lock.
// The lambda therefore states the requirement itself; changeAttached holds the lock when it runs.
VEMU_API int32_t vemu_set_adapter_time_us(uint32_t adapter, uint64_t timeUs) {
    return changeAttached(adapter, [&](Emulator& emulator, Adapter& slot)
                                       VEMU_REQUIRES(vemu::worldLock) { emulator.setAdapterTime(slot, timeUs); });
}

// The count overwrites what is left of an earlier one instead of adding to it: 3 followed by 2
// leaves 2. The same holds for the four fault switches below, and the configuration properties of
// the same names write the same fields.
VEMU_API int32_t vemu_fail_writes(uint32_t adapter, uint32_t count) {
    return changeAttached(adapter, [&](Emulator&, Adapter& slot) { slot.writing.fail = count; });
}

VEMU_API int32_t vemu_fail_reads(uint32_t adapter, uint32_t count) {
    return changeAttached(adapter, [&](Emulator&, Adapter& slot) { slot.reading.fail = count; });
}

VEMU_API int32_t vemu_hang_writes(uint32_t adapter, uint32_t count) {
    return changeAttached(adapter, [&](Emulator&, Adapter& slot) { slot.writing.hang = count; });
}

VEMU_API int32_t vemu_hang_reads(uint32_t adapter, uint32_t count) {
    return changeAttached(adapter, [&](Emulator&, Adapter& slot) { slot.reading.hang = count; });
}

VEMU_API int32_t vemu_overreport_reads(uint32_t adapter, uint32_t count) {
    return changeAttached(adapter, [&](Emulator&, Adapter& slot) { slot.overreportReads = count; });
}

VEMU_API int32_t vemu_unplug(uint32_t adapter) {
    World world;
    if (!world.enter()) return 0;
    return result(world->unplug(adapter));
}

VEMU_API int32_t vemu_replug(uint32_t adapter) {
    World world;
    if (!world.enter()) return 0;
    return result(world->replug(adapter));
}

VEMU_API int32_t vemu_inject_upload(uint32_t adapter, const uint8_t* bytes, uint32_t length) {
    World world;
    if (!world.enter()) return 0;
    return result(world->injectUpload(adapter, bytes, length));
}

VEMU_API int32_t vemu_send_response(uint32_t adapter, uint32_t channel, uint32_t code, const uint8_t* data) {
    World world;
    if (!world.enter()) return 0;
    return result(world->sendResponse(adapter, channel, code, data));
}

// The exception to the pattern: it takes no LockedWorld and calls the Emulator instance directly.
VEMU_API int32_t vemu_stop_at(uint32_t point) { return result(Emulator::instance().stopAt(point)); }

VEMU_API int32_t vemu_bus_off(uint32_t adapter, uint32_t channel) {
    World world;
    if (!world.enter()) return 0;
    return result(world->busOff(adapter, channel));
}

VEMU_API int32_t vemu_adapter_state(uint32_t adapter, VemuAdapterState* state) {
    World world;
    if (!world.enter()) return 0;
    // Uses slot() instead of attached(), because whether the adapter is attached is itself one of
    // the answers. A detached adapter can so be told from a failed call, which returns 0 and
    // leaves state unwritten.
    const Adapter* slot = world->slot(adapter);
    if (!slot || !state) return 0;
    *state = VemuAdapterState{};
    state->attached = slot->attached;
    state->plugged = slot->plugged;
    state->open = slot->open;
    state->exclusive = slot->exclusive;
    state->buffered_upload = slot->bufferedUpload;
    state->buffered_download = slot->bufferedDownload;
    state->queries = slot->queries;
    state->answers = slot->answers;
    state->first_answered_query = slot->firstAnsweredQuery;
    state->presence = slot->presence;
    std::memcpy(state->identity, slot->identity, VEMU_IDENTITY_SIZE);
    state->upload_pending = uint32_t(slot->upload.size());
    // Waiting calls are counted apart from the adapter's own fields, so they are looked up by
    // index through waitsOf.
    state->blocked_writes = world->waitsOf(adapter).blockedWrites.count();
    state->writes = slot->writes;
    state->reads = slot->reads;
    state->malformed_packets = slot->malformedPackets;
    state->unknown_commands = slot->unknownCommands;
    state->upload_dropped = slot->upload.dropped();
    state->time_syncs = slot->upload.timeSyncs();
    state->log_lost = slot->log.lost();
    state->hung_reads = world->waitsOf(adapter).hungReads.count();
    state->hung_writes = world->waitsOf(adapter).hungWrites.count();
    state->overreported_reads = slot->overreportedReads;
    return 1;
}

VEMU_API int32_t vemu_channel_state(uint32_t adapter, uint32_t channel, VemuChannelState* state) {
    World world;
    if (!world.enter()) return 0;
    // channelOf accepts attached adapters only, so this call returns 0 for a detached one, where
    // vemu_adapter_state can still answer.
    const Channel* slot = channelOf(world, adapter, channel);
    if (!slot || !state) return 0;
    *state = VemuChannelState{};
    state->on_bus = slot->onBus();
    state->bitrate = slot->timing.bitsPerSecond();
    state->bit_time_ns = slot->timing.bitTimeNs;
    state->bitrate_param = slot->bitrateParam;
    state->timing0 = slot->timing.timing0;
    state->timing1 = slot->timing.timing1;
    state->has_mode = slot->hasMode;
    state->mode_param0 = slot->modeParam0;
    state->mode_param1 = slot->modeParam1;
    // The three mode flags are consulted only once a mode has been set; until then they read 0,
    // and has_mode tells the two cases apart.
    state->listen_only = slot->hasMode && slot->listenOnly();
    state->self_reception = slot->hasMode && slot->selfReception();
    state->single_shot = slot->hasMode && slot->singleShot();
    state->initialised = slot->initialised;
    state->bus_off = slot->busOff;
    state->receive_errors = slot->receiveErrors;
    state->transmit_errors = slot->transmitErrors;
    state->tx_queue_depth = uint32_t(slot->occupancy());
    return 1;
}

// The counters are copied as one block under the lock, so they all belong to the same moment.
VEMU_API int32_t vemu_channel_counters(uint32_t adapter, uint32_t channel, VemuChannelCounters* counters) {
    World world;
    if (!world.enter()) return 0;
    const Channel* slot = channelOf(world, adapter, channel);
    if (!slot || !counters) return 0;
    *counters = slot->counters;
    return 1;
}

VEMU_API int32_t vemu_channel_bus(uint32_t adapter, uint32_t channel, char* name, uint32_t capacity) {
    World world;
    if (!world.enter()) return 0;
    const Channel* slot = channelOf(world, adapter, channel);
    if (!slot || !name || capacity == 0) return 0;
    const std::string_view bus = world->busName(*slot);
    // A name that does not fit is still written, cut and terminated, but the result is 0: "engine"
    // with a capacity of 4 gives "eng", and it takes 7 to return 1. When the channel or the buffer
    // is missing, name is not touched.
    const size_t length = std::min<size_t>(bus.size(), capacity - 1);
    bus.copy(name, length);
    name[length] = '\0';
    return result(length == bus.size());
}

VEMU_API uint32_t vemu_log_count(uint32_t adapter) {
    World world;
    if (!world.enter()) return 0;
    const Adapter* slot = world->slot(adapter);
    // Goes through slot() like vemu_adapter_state, so the log does not depend on the adapter being
    // attached.
    return slot ? slot->log.count() : 0;
}

VEMU_API uint32_t vemu_log_read(uint32_t adapter, uint32_t first, VemuLogEntry* entries, uint32_t capacity) {
    World world;
    if (!world.enter()) return 0;
    const Adapter* slot = world->slot(adapter);
    return slot && entries ? slot->log.copy(first, entries, capacity) : 0;
}

VEMU_API int32_t vemu_log_clear(uint32_t adapter) {
    World world;
    if (!world.enter()) return 0;
    Adapter* slot = world->slot(adapter);
    if (slot) slot->log.clear();
    // Tells whether the index has a slot, not whether there was anything to clear.
    return result(slot);
}

}  // extern "C"

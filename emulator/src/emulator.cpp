// SPDX-License-Identifier: MIT
#include "emulator.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include "config_text.h"

namespace vemu {
namespace {

// Stands for "no event pending". As the largest value it loses every std::min, and the strict
// comparison in advanceTo() never selects a bus that reports it.
constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();
constexpr uint8_t kDefaultPresence = 0x03;
// Info byte of the records the adapter makes itself: a length of eight, matching the eight data
// bytes pushTimed() copies.
constexpr uint8_t kResponseInfo = 8;
// A write that finds no room in the transmit queue for this long fails, as a
// USB write to a device that stopped taking data times out.
constexpr uint64_t kWriteTimeoutNs = 5000000000ull;

// Error counters as the controller keeps them: a transmitter's counter rises
// by 8 per error and stops rising once it is error passive; a receiver's by 1.
constexpr uint32_t kErrorWarningLevel = 96;
constexpr uint32_t kErrorPassiveLevel = 128;
constexpr uint32_t kTransmitErrorStep = 8;
// One more than a byte can hold, so reportBusError() has to clamp it to 255.
constexpr uint32_t kBusOffErrors = 256;

// Mode parameters of CMD_SET_MODE.
constexpr uint32_t kModeNormal = 0;
constexpr uint32_t kModeListenOnly = 2;
constexpr uint32_t kModeSelfReception = 4;
constexpr uint32_t kModeSingleShotBit = 0x02;
constexpr uint32_t kModeBases[] = {0x21, 0x30};

// Bits of one channel's four bytes in a bus error report.
constexpr uint8_t kReportOverrun = 0x80;       // byte A: received frames were lost
constexpr uint8_t kReportWarning = 0x40;       // byte A: an error counter reached 96
constexpr uint8_t kReportBusOff = 0x20;        // byte B
constexpr uint8_t kReportErrorPassive = 0x08;  // byte B: an error counter reached 128
constexpr uint8_t kReportBusError = 0x01;      // byte B: this report is about an error just seen

// Both parameters are compared as whole values once the single-shot bit is masked out of param1:
// 0x23 becomes 0x21 and passes, 0x22 becomes 0x20 and is refused, and a param0 of 6 is refused
// although 2 and 4 are each valid.
bool validMode(uint32_t param0, uint32_t param1) {
    const bool knownMode = param0 == kModeNormal || param0 == kModeListenOnly || param0 == kModeSelfReception;
    const uint32_t base = param1 & ~kModeSingleShotBit;
    return knownMode && std::find(std::begin(kModeBases), std::end(kModeBases), base) != std::end(kModeBases);
}

// Needs a full slot behind the pointer, since eight data bytes are copied whatever the length code
// says. The unused ones are left out later, when deliverFrame() copies only dataBytes().
CanFrame frameFromSlot(const uint8_t* slot) {
    const uint32_t codeWord = loadLe32(slot + DataLayout::kSlotCodeWord);
    const uint8_t info = slot[DataLayout::kSlotInfo];
    CanFrame frame;
    frame.extended = (codeWord & kExtendedBit) != 0;
    // A standard identifier has 11 bits; higher bits in the code word are dropped, not treated as
    // an error.
    frame.identifier = codeWord & (frame.extended ? kIdentifierMask : 0x7FFu);
    frame.remote = (info & kRemoteBit) != 0;
    frame.lengthCode = info & kLengthMask;
    std::memcpy(frame.data, slot + DataLayout::kSlotData, 8);
    return frame;
}

}  // namespace

// ---- Clock ----

uint64_t Clock::nowNs() const {
    if (virtual_) return virtualNs_;
    return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now() - origin_).count());
}

// Time runs on without a jump in either direction of the switch.
void Clock::setVirtual(bool enabled) {
    // Needed when the wall clock is already running: virtualNs_ is then stale, and rebuilding
    // origin_ from it would set the time back.
    if (enabled == virtual_) return;
    if (enabled) {
        virtualNs_ = nowNs();
    } else {
        // Moves the origin into the past by the virtual time reached: at 5 ms virtual the origin
        // lies 5 ms ago, so nowNs() continues from 5 ms.
        origin_ = Steady::now() - std::chrono::nanoseconds(virtualNs_);
    }
    // Set last, because nowNs() above must still read the wall clock while virtual time is being
    // switched on.
    virtual_ = enabled;
}

void Clock::restart(bool virtualTime) {
    virtual_ = virtualTime;
    virtualNs_ = 0;
    origin_ = Steady::now();
}

// ---- Lifecycle and configuration ----

Emulator& Emulator::instance() {
    // Never destroyed: the host's poll thread may still read while the
    // process exits.
    static Emulator* const world = new Emulator;
    return *world;
}

// The environment variable holds the same text that reset() takes; an unset one counts as an empty
// configuration.
Emulator::Emulator() {
    const char* text = std::getenv("VELMORA_EMULATOR");
    reset(text ? text : "");
}

// Adapter 0 is attached before the text is applied, so it exists whatever the configuration says.
// The result tells whether the text was applied.
bool Emulator::reset(std::string_view config) {
    for (Adapter& adapter : adapters_) renew(adapter);
    // Channels and generators refer to buses by index, and generator ids are positions in
    // generators_, so both lists start again together with the adapters.
    buses_.clear();
    generators_.clear();
    waitersWake_.notify_all();
    // The clock stands at 0 while the configuration is applied, so that a
    // virtual clock and everything configured start at exactly 0.
    clock_.restart(true);
    // Cleared before the configuration runs, because a setVirtualTime() call made by it sets the
    // flag again.
    virtualTimeChosen_ = false;
    attach(0, nullptr, kDefaultPresence);
    const bool applied = applyConfiguration(*this, config);
    // Without a choice of virtual time the wall clock takes over, continuing from the 0 at which
    // everything was set up.
    if (!virtualTimeChosen_) clock_.setVirtual(false);
    return applied;
}

// Rebuilds the adapter in place while calls may still be blocked on it. hang() and waitForRoom()
// hold references into this object, so its address, its waiting counters and its epochs have to
// carry over.
void Emulator::renew(Adapter& adapter) {
    // Each blocked call decrements its counter on the way out. Starting again at 0 would make that
    // decrement wrap to 4294967295.
    const uint32_t blockedWrites = adapter.blockedWrites, hungWrites = adapter.hungWrites,
                   hungReads = adapter.hungReads;
    // The step of one tells a blocked call that its wait is over; epochs starting again at their
    // initial value could match the one it remembers.
    const uint64_t writeEpoch = adapter.writeEpoch + 1, readEpoch = adapter.readEpoch + 1;
    std::destroy_at(&adapter);
    std::construct_at(&adapter);
    adapter.blockedWrites = blockedWrites;
    adapter.hungWrites = hungWrites;
    adapter.hungReads = hungReads;
    adapter.writeEpoch = writeEpoch;
    adapter.readEpoch = readEpoch;
    waitersWake_.notify_all();
}

// Seven fixed characters and nine digits make 16: adapter 3 becomes VM2CH16100000003. The extra
// byte of text takes the terminator, which is not copied.
void Emulator::setDefaultIdentity(unsigned adapter, uint8_t* identity) const {
    char text[VEMU_IDENTITY_SIZE + 1];
    std::snprintf(text, sizeof text, "VM2CH16%09u", 100000000u + adapter);
    std::memcpy(identity, text, VEMU_IDENTITY_SIZE);
}

// On an adapter already attached this changes only identity and presence; its wiring, link and
// queues stay. A null identity selects the default one.
bool Emulator::attach(unsigned index, const uint8_t* identity, uint8_t presence) {
    Adapter* adapter = slot(index);
    if (!adapter) return false;
    if (!adapter->attached) {
        // Clears what an earlier attachment left behind, such as its log, counters and pending
        // faults.
        renew(*adapter);
        adapter->attached = adapter->plugged = true;
        char ownBus[8];
        std::snprintf(ownBus, sizeof ownBus, "a%u", index);
        // Both channels start on one private bus, a0 for adapter 0, so they can reach each other
        // before any wire() call. Other channels can join it by that name.
        const size_t bus = busIndex(ownBus);
        for (uint8_t channel = 0; channel < kChannelCount; ++channel) {
            adapter->channels[channel].bus = bus;
            buses_[bus].members.push_back({uint8_t(index), channel});
        }
    }
    if (identity) {
        std::memcpy(adapter->identity, identity, VEMU_IDENTITY_SIZE);
    } else {
        setDefaultIdentity(index, adapter->identity);
    }
    adapter->presence = presence;
    return true;
}

bool Emulator::detach(unsigned index) {
    Adapter* adapter = attached(index);
    if (!adapter) return false;
    // Has to run while the adapter still counts as attached, since unplug() refuses others. It
    // also ends blocked calls before the channels leave their buses.
    unplug(index);
    for (uint8_t channel = 0; channel < kChannelCount; ++channel) leaveBus({uint8_t(index), channel});
    adapter->attached = false;
    return true;
}

// Null for an index out of range or an adapter not attached. The link calls use slot() instead, so
// that a call to an absent adapter still gets its log entry.
Adapter* Emulator::attached(unsigned index) {
    Adapter* adapter = slot(index);
    return adapter && adapter->attached ? adapter : nullptr;
}

// All checks come before the first change, so a refused call leaves the channel on its old bus.
// Queued frames move along to the new one.
bool Emulator::wire(unsigned index, unsigned channel, std::string_view bus) {
    Adapter* adapter = attached(index);
    if (!adapter || channel >= kChannelCount || bus.empty() || bus.size() > VEMU_BUS_NAME_MAX) return false;
    const ChannelRef ref{uint8_t(index), uint8_t(channel)};
    // A channel may be a member once only; a second entry would let it contend twice and receive
    // each frame twice.
    leaveBus(ref);
    const size_t target = busIndex(bus);
    adapter->channels[channel].bus = target;
    buses_[target].members.push_back(ref);
    return true;
}

// Returns the position plus one, which leaves 0 free to mean failure. A bit time of 0 is refused
// because frames would take no time, and advanceTo() would never get past an unlimited generator.
uint32_t Emulator::addGenerator(const Generator& settings, std::string_view bus) {
    if (bus.empty() || bus.size() > VEMU_BUS_NAME_MAX || settings.dataLength > 8 || settings.bitTimeNs == 0) return 0;
    Generator generator = settings;
    generator.bus = busIndex(bus);
    generator.active = true;
    // generatorFrame() takes a remainder by the span, so 0 must not get through.
    generator.identifierSpan = std::max<uint32_t>(settings.identifierSpan, 1);
    generator.startNs = clock_.nowNs();
    generator.sent = 0;
    generators_.push_back(generator);
    buses_[generator.bus].generators.push_back(generators_.size() - 1);
    return uint32_t(generators_.size());
}

// The entry stays in the list, only inactive: later ids keep their meaning, and a frame already on
// the bus can still be finished and counted.
bool Emulator::removeGenerator(uint32_t id) {
    if (id == 0 || id > generators_.size() || !generators_[id - 1].active) return false;
    Generator& generator = generators_[id - 1];
    generator.active = false;
    std::erase(buses_[generator.bus].generators, size_t(id - 1));
    return true;
}

// Still answers for a removed generator, whose entry and count remain.
uint64_t Emulator::generatorSent(uint32_t id) const {
    return id == 0 || id > generators_.size() ? 0 : generators_[id - 1].sent;
}

// ---- Time ----

void Emulator::setVirtualTime(bool enabled) {
    clock_.setVirtual(enabled);
    // Tells reset() that the configuration asked for virtual time and the clock must not go back
    // to wall time.
    virtualTimeChosen_ = enabled;
    // A writer waiting for a wall-clock moment has to work out its next step under the new clock.
    waitersWake_.notify_all();
}

// Refused on the wall clock, which cannot be moved by hand. An advance of 250 adds 250000 ns, and
// then the buses catch up.
bool Emulator::advanceVirtualTime(uint64_t microseconds) {
    if (!clock_.isVirtual()) return false;
    clock_.setVirtualNs(clock_.nowNs() + microseconds * 1000);
    catchUp();
    return true;
}

// ---- Faults ----

bool Emulator::unplug(unsigned index) {
    Adapter* adapter = attached(index);
    if (!adapter) return false;
    // The link closes along with the plug, so after replug() the host must open it again.
    adapter->plugged = adapter->open = false;
    ++adapter->writeEpoch;
    ++adapter->readEpoch;
    // Mode and bit rate are lost here, but the channel's place on its bus is kept.
    for (Channel& channel : adapter->channels) resetChannel(channel);
    adapter->upload.clear();
    waitersWake_.notify_all();
    return true;
}

bool Emulator::replug(unsigned index) {
    Adapter* adapter = attached(index);
    if (!adapter) return false;
    // An adapter that is already plugged in is left alone, so its open link and queued records
    // survive the call.
    if (!adapter->plugged) powerUp(*adapter);
    return true;
}

void Emulator::powerUp(Adapter& adapter) {
    adapter.plugged = true;
    adapter.open = false;
    // The count towards firstAnsweredQuery begins again with each power-up, as it does with each
    // open().
    adapter.queries = adapter.answers = 0;
    for (Channel& channel : adapter.channels) resetChannel(channel);
    adapter.upload.clear();
}

// Takes whole records only; a length of 0 is accepted and does nothing, even with a null pointer.
// read() hands raw records out byte for byte, without setting their timing.
bool Emulator::injectUpload(unsigned index, const uint8_t* bytes, uint32_t length) {
    Adapter* adapter = attached(index);
    if (!adapter || length % RecordLayout::kSize != 0 || (length && !bytes)) return false;
    for (uint32_t offset = 0; offset < length; offset += RecordLayout::kSize) {
        UploadEntry entry{0, {}, 0, UploadKind::Raw};
        std::memcpy(entry.record.bytes, bytes + offset, RecordLayout::kSize);
        pushEntry(*adapter, entry, nullptr);
    }
    return true;
}

// The data must hold eight bytes, as pushTimed() copies that many.
bool Emulator::sendResponse(unsigned index, unsigned channel, uint32_t code, const uint8_t* data) {
    if (!attached(index) || channel >= kChannelCount || !data) return false;
    pushTimed(index, channel, code, kResponseInfo, data, clock_.nowNs());
    return true;
}

bool Emulator::busOff(unsigned index, unsigned channelIndex) {
    Adapter* adapter = attached(index);
    if (!adapter || channelIndex >= kChannelCount) return false;
    Channel& channel = adapter->channels[channelIndex];
    channel.counters.tx_dropped += channel.occupancy();
    channel.txQueue.clear();
    // Gives up the frame on the wire too: finishTransmission() ignores a sender whose flag is
    // down.
    channel.transmitting = false;
    channel.busOff = true;
    channel.transmitErrors = kBusOffErrors;
    // The channel's state has to be set first, because the report is built from it. With -1 as the
    // channel, neither half is marked as having just seen an error.
    reportBusError(index, -1, clock_.nowNs());
    // A writer waiting for room has to check again whether the channel is still on its bus.
    waitersWake_.notify_all();
    return true;
}

// ---- Link ----

void Emulator::logCall(Adapter& adapter, uint32_t call, uint32_t argument, int32_t result, uint32_t length,
                       uint32_t packet, const uint8_t* bytes) {
    VemuLogEntry entry{};
    entry.time_us = adapterTimeUs(adapter, clock_.nowNs());
    entry.call = call;
    entry.argument = argument;
    entry.result = result;
    entry.length = length;
    entry.packet = packet;
    // Long packets are cut to the entry's space while entry.length keeps the full size; short ones
    // leave the rest zero.
    if (bytes) std::memcpy(entry.bytes, bytes, std::min<uint32_t>(length, VEMU_LOG_PACKET_BYTES));
    adapter.log.append(entry);
}

bool Emulator::open(uint32_t link) {
    Adapter* adapter = slot(link);
    if (!adapter) return false;
    // Runs before the upload queue is cleared, so records that were due before the open are thrown
    // away and do not reach the new session.
    catchUp();
    const bool ok = adapter->attached && adapter->plugged;
    if (ok) {
        adapter->open = true;
        adapter->queries = adapter->answers = 0;
        adapter->upload.clear();
    }
    logCall(*adapter, VEMU_CALL_OPEN, link, ok ? 1 : 0);
    return ok;
}

// The channels keep mode, bit rate and queued frames, so they go on sending after the link is
// closed. The raised epochs end a read or write blocked in another thread.
void Emulator::close(uint32_t link) {
    Adapter* adapter = slot(link);
    if (!adapter) return;
    catchUp();
    adapter->open = false;
    ++adapter->writeEpoch;
    ++adapter->readEpoch;
    waitersWake_.notify_all();
    logCall(*adapter, VEMU_CALL_CLOSE, link, 0);
}

int32_t Emulator::setFlag(uint32_t call, uint32_t link, uint32_t value) {
    Adapter* adapter = slot(link);
    if (!adapter) return 0;
    catchUp();
    const int32_t result = adapter->attached && adapter->plugged ? 1 : 0;
    if (result) {
        // Every code other than the first two selects bufferedDownload, so callers must pass one
        // of the three flag calls.
        uint32_t& flag = call == VEMU_CALL_SET_EXCLUSIVE    ? adapter->exclusive
                         : call == VEMU_CALL_SET_BUF_UPLOAD ? adapter->bufferedUpload
                                                            : adapter->bufferedDownload;
        flag = value;
    }
    logCall(*adapter, call, value, result);
    return result;
}

int32_t Emulator::abort(uint32_t call, uint32_t link) {
    Adapter* adapter = slot(link);
    if (!adapter) return 0;
    catchUp();
    const int32_t result = adapter->attached && adapter->plugged ? 1 : 0;
    // The epoch rises even when the adapter is unplugged and the result is 0. A call code that
    // matches neither direction only wakes the waiters and is logged.
    if (call == VEMU_CALL_ABORT_WRITE) ++adapter->writeEpoch;
    if (call == VEMU_CALL_ABORT_READ) ++adapter->readEpoch;
    waitersWake_.notify_all();
    logCall(*adapter, call, 0, result);
    return result;
}

// Success means the link took the bytes, not that they made sense: malformed and unknown packets
// return 1 and show up only in the log and the adapter's counters.
int32_t Emulator::write(std::unique_lock<std::mutex>& lock, uint32_t link, const uint8_t* bytes, uint32_t* length) {
    Adapter* adapter = slot(link);
    if (!adapter) return 0;
    catchUp();
    const uint32_t size = length ? *length : 0;
    const bool linkUp = adapter->attached && adapter->plugged && adapter->open && length && (bytes || size == 0);
    // Faults apply only while the link is up, and failing goes before hanging. With failWrites at
    // 2 the next two writes fail and the third is handled normally; VEMU_ALWAYS is never counted
    // down.
    if (!linkUp || adapter->failWrites || adapter->hangWrites) {
        if (linkUp && adapter->failWrites) {
            if (adapter->failWrites != VEMU_ALWAYS) --adapter->failWrites;
        } else if (linkUp) {
            // Counted before the wait, which releases the lock; another write arriving meanwhile
            // must not use up the same fault.
            if (adapter->hangWrites != VEMU_ALWAYS) --adapter->hangWrites;
            hang(lock, adapter->writeEpoch, adapter->hungWrites);
        }
        logCall(*adapter, VEMU_CALL_WRITE, size, 0, size, VEMU_PACKET_NONE, bytes);
        return 0;
    }
    uint32_t packet;
    bool failed = false;
    // An empty packet has no first byte to test and goes to handleData(), which counts it as
    // malformed.
    if (size > 0 && (bytes[0] & kCommandBit)) {
        packet = handleCommand(link, bytes, size);
    } else {
        packet = handleData(lock, link, bytes, size, failed);
    }
    if (failed) {
        logCall(*adapter, VEMU_CALL_WRITE, size, 0, size, VEMU_PACKET_NONE, bytes);
        return 0;
    }
    ++adapter->writes;
    logCall(*adapter, VEMU_CALL_WRITE, size, 1, size, packet, bytes);
    return 1;
}

// Carries out one command and returns how the log should class it. A command with unusable
// parameters counts as unknown and leaves the channel's settings as they were.
uint32_t Emulator::handleCommand(unsigned index, const uint8_t* packet, uint32_t length) {
    Adapter& adapter = adapters_[index];
    const uint8_t selector = packet[CommandLayout::kSelector];
    if (length != CommandLayout::kSize || (selector != kSelectorChannel0 && selector != kSelectorChannel1) ||
        packet[CommandLayout::kParamCount] != kParamCount) {
        ++adapter.malformedPackets;
        return VEMU_PACKET_MALFORMED;
    }
    Channel& channel = adapter.channels[selector == kSelectorChannel1 ? 1 : 0];
    const uint32_t code = loadLe32(packet + CommandLayout::kCode);
    const uint32_t param0 = loadLe32(packet + CommandLayout::kParam0);
    const uint32_t param1 = loadLe32(packet + CommandLayout::kParam1);
    switch (code) {
    case kCmdQueryInfo:
        answerQuery(index);
        return VEMU_PACKET_COMMAND;
    case kCmdShutdown:
        // Shutdown resets both channels, whichever one the selector names.
        for (Channel& each : adapter.channels) resetChannel(each);
        return VEMU_PACKET_COMMAND;
    case kCmdInitChannel:
        // Initialising wipes mode and bit rate, so the host has to send those after this command,
        // not before.
        resetChannel(channel);
        channel.initialised = true;
        return VEMU_PACKET_COMMAND;
    case kCmdResetChannel:
        resetChannel(channel);
        return VEMU_PACKET_COMMAND;
    case kCmdSetMode:
        if (!validMode(param0, param1)) break;
        channel.hasMode = true;
        channel.modeParam0 = param0;
        channel.modeParam1 = param1;
        // Asks about the mode just stored, so the parameters must be assigned first. Queued frames
        // can no longer go out, but one already on the wire is left to finish.
        if (channel.listenOnly()) {
            channel.counters.tx_dropped += channel.txQueue.size();
            channel.txQueue.clear();
        }
        return VEMU_PACKET_COMMAND;
    case kCmdSetBitrate:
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
    ++adapter.unknownCommands;
    return VEMU_PACKET_UNKNOWN_COMMAND;
}

// Queues all frames of the packet or none. The failed flag is raised only when waiting for room
// ends without any; a malformed packet is reported through the return value.
uint32_t Emulator::handleData(std::unique_lock<std::mutex>& lock, unsigned index, const uint8_t* packet,
                              uint32_t length, bool& failed) {
    Adapter& adapter = adapters_[index];
    const uint8_t header = length ? packet[DataLayout::kHeader] : 0;
    const unsigned frames = header & kDataFrameCountMask;
    // The length must match the frame count in the header exactly, so the slot loop below cannot
    // run past the packet.
    if (length == 0 || (header & kDataReservedBits) || frames == 0 || frames > DataLayout::kMaxFrames ||
        length != DataLayout::kFirstSlot + frames * DataLayout::kSlotSize) {
        ++adapter.malformedPackets;
        return VEMU_PACKET_MALFORMED;
    }
    Channel& channel = adapter.channels[(header & kDataChannel1) ? 1 : 0];
    if (channel.onBus() && !channel.listenOnly() && channel.occupancy() + frames > VEMU_TX_QUEUE_FRAMES &&
        !waitForRoom(lock, adapter, channel, frames)) {
        failed = true;
        return VEMU_PACKET_NONE;
    }
    // Checked again after the wait, during which the lock may have been released and the channel
    // reset. The frames are then counted as dropped while the write itself succeeds.
    if (!channel.onBus() || channel.listenOnly()) {
        channel.counters.tx_dropped += frames;
        return VEMU_PACKET_DATA;
    }
    // Read after any wait, so frames become ready when they enter the queue, not when the call
    // began.
    const uint64_t now = clock_.nowNs();
    for (unsigned k = 0; k < frames; ++k) {
        channel.txQueue.pushBack({frameFromSlot(packet + DataLayout::kFirstSlot + k * DataLayout::kSlotSize), now});
    }
    return VEMU_PACKET_DATA;
}

// Returns false on an abort or when the time runs out. If the channel leaves the bus the result is
// true, and handleData() then drops the frames.
bool Emulator::waitForRoom(std::unique_lock<std::mutex>& lock, Adapter& adapter, Channel& channel, size_t frames) {
    const uint64_t epoch = adapter.writeEpoch;
    const uint64_t deadline = clock_.nowNs() + kWriteTimeoutNs;
    ++adapter.blockedWrites;
    bool room = true;
    while (channel.onBus() && channel.occupancy() + frames > VEMU_TX_QUEUE_FRAMES) {
        const uint64_t next = std::min(nextEventNs(buses_[channel.bus]), deadline);
        if (clock_.isVirtual()) {
            // On a virtual clock the write itself moves time to the next bus event, so it need not
            // wait for another thread to do so. The maximum keeps an event already past from
            // turning the clock back.
            clock_.setVirtualNs(std::max(next, clock_.nowNs()));
        } else {
            // Releases the lock until the next bus event or a notification, so other calls can run
            // and change the state checked below.
            waitersWake_.wait_until(lock, clock_.wallTimeOf(next));
        }
        catchUp();
        if (adapter.writeEpoch != epoch || clock_.nowNs() >= deadline) {
            // The queue gets one last look at the deadline, since the catch-up just done may have
            // freed the space. An abort fails regardless of room.
            room = adapter.writeEpoch == epoch && channel.occupancy() + frames <= VEMU_TX_QUEUE_FRAMES;
            break;
        }
    }
    --adapter.blockedWrites;
    return room;
}

// Takes the epoch by reference, so the wait sees it change in the adapter. There is no timeout:
// only an abort, close, unplug or renewal ends it.
void Emulator::hang(std::unique_lock<std::mutex>& lock, const uint64_t& epoch, uint32_t& hung) {
    const uint64_t start = epoch;
    ++hung;
    waitersWake_.wait(lock, [&] { return epoch != start; });
    --hung;
    // Time may have passed during the wait, and the caller logs and returns with the buses up to
    // date.
    catchUp();
}

void Emulator::answerQuery(unsigned index) {
    Adapter& adapter = adapters_[index];
    ++adapter.queries;
    // With firstAnsweredQuery at 3, queries 1 and 2 get no answer and query 3 gets the first.
    if (adapter.firstAnsweredQuery == VEMU_NEVER_ANSWER || adapter.queries < adapter.firstAnsweredQuery) return;
    ++adapter.answers;
    const uint64_t now = clock_.nowNs();
    const uint8_t presence[8] = {0, adapter.presence, 0, 0, 0, 0, 0, 0};
    // The identity does not fit one record and travels as two halves of eight bytes. All answers
    // go out on channel 0 with the same time, followed by a time sync.
    pushTimed(index, 0, kRspInfoLow, kResponseInfo, adapter.identity, now);
    pushTimed(index, 0, kRspInfoHigh, kResponseInfo, adapter.identity + 8, now);
    pushTimed(index, 0, kRspPresence, kResponseInfo, presence, now);
    pushEntry(adapter, UploadEntry{adapterTimeUs(adapter, now), {}, 0, UploadKind::TimeSync}, nullptr);
}

// Returns the channel to its state before initialisation; its bus and its counters survive.
void Emulator::resetChannel(Channel& channel) {
    // Must come before the queue is cleared, or the lost frames would go uncounted.
    channel.counters.tx_dropped += channel.occupancy();
    channel.txQueue.clear();
    channel.transmitting = false;
    channel.hasMode = channel.hasBitrate = channel.initialised = channel.busOff = channel.overrun = false;
    channel.modeParam0 = channel.modeParam1 = channel.bitrateParam = 0;
    channel.timing = {};
    channel.receiveErrors = channel.transmitErrors = 0;
    waitersWake_.notify_all();
}

// Does not wait for data: an empty queue gives success with a length of 0. Record timing is
// settled here and not when a record is queued, because it depends on what the host has been
// handed so far.
int32_t Emulator::read(std::unique_lock<std::mutex>& lock, uint32_t link, uint8_t* buffer, uint32_t* length) {
    Adapter* adapter = slot(link);
    if (!adapter) return 0;
    catchUp();
    const uint32_t asked = length ? *length : 0;
    const bool linkUp = adapter->attached && adapter->plugged && adapter->open && length && (buffer || asked == 0);
    if (!linkUp || adapter->failReads || adapter->hangReads) {
        if (linkUp && adapter->failReads) {
            if (adapter->failReads != VEMU_ALWAYS) --adapter->failReads;
        } else if (linkUp) {
            if (adapter->hangReads != VEMU_ALWAYS) --adapter->hangReads;
            hang(lock, adapter->readEpoch, adapter->hungReads);
        }
        logCall(*adapter, VEMU_CALL_READ, asked, 0);
        return 0;
    }
    // Only whole records are handed out, from at most 4096 bytes of the buffer; a buffer smaller
    // than one record gets none.
    const uint32_t room = std::min<uint32_t>(asked, 4096) / RecordLayout::kSize;
    HostTimeModel& host = adapter->host;
    uint32_t count = 0;
    // Each record handed out also passes through the host model, so that the next plan starts from
    // what the host has seen. The result tells whether the read must stop after this record.
    const auto handOut = [&](const UploadRecord& record) {
        std::memcpy(buffer + count * RecordLayout::kSize, record.bytes, RecordLayout::kSize);
        ++count;
        return host.observe(record);
    };
    bool modeChanged = false;
    while (count < room && !adapter->upload.empty() && !modeChanged) {
        const UploadEntry& entry = adapter->upload.front();
        if (entry.kind == UploadKind::Raw) {
            modeChanged = handOut(entry.record);
        } else if (entry.kind == UploadKind::TimeSync) {
            handOut(timeSyncRecord(entry.timeUs));
            ++adapter->timeSyncs;
        } else {
            const bool response = (recordCode(entry.record) & kResponseBit) != 0;
            const HostTimeModel::Plan plan = host.plan(response, entry.timeUs);
            // The plan may call for a time sync ahead of the record, which takes up a place in the
            // buffer.
            if (plan.syncFirst) {
                handOut(timeSyncRecord(plan.syncTimeUs));
                ++adapter->timeSyncs;
                // Leaves before popFront(), so the record stays at the head of the queue and is
                // planned afresh by the next read. With room for one record, this read returns the
                // sync alone.
                if (count == room) break;
            }
            // The timing goes into a copy, as the queued entry is read-only here.
            UploadRecord record = entry.record;
            setRecordTiming(record, entry.channel, plan.delta);
            modeChanged = handOut(record);
        }
        // Removed only now, because entry refers to the front of the queue.
        adapter->upload.popFront();
    }
    host.endOfRead();
    *length = count * RecordLayout::kSize;
    // Claims the full size asked for although fewer bytes were written. A read that filled the
    // buffer does not use up the fault.
    if (adapter->overreportReads && *length < asked) {
        if (adapter->overreportReads != VEMU_ALWAYS) --adapter->overreportReads;
        ++adapter->overreportedReads;
        *length = asked;
    }
    ++adapter->reads;
    logCall(*adapter, VEMU_CALL_READ, asked, 1, *length);
    return 1;
}

// ---- Upload ----

void Emulator::pushEntry(Adapter& adapter, const UploadEntry& entry, Channel* receiver) {
    if (adapter.upload.pushBack(entry)) {
        if (receiver) ++receiver->counters.frames_received;
        return;
    }
    ++adapter.uploadDropped;
    if (receiver) {
        ++receiver->counters.rx_dropped;
        // Stays set until the next bus error report carries it to the host.
        receiver->overrun = true;
    }
}

void Emulator::pushTimed(unsigned index, unsigned channel, uint32_t code, uint8_t info, const uint8_t* data,
                         uint64_t ns) {
    Adapter& adapter = adapters_[index];
    UploadEntry entry{adapterTimeUs(adapter, ns), {}, uint8_t(channel), UploadKind::Timed};
    storeLe32(entry.record.bytes + RecordLayout::kCodeWord, code);
    entry.record.bytes[RecordLayout::kInfo] = info;
    std::memcpy(entry.record.bytes + RecordLayout::kData, data, 8);
    pushEntry(adapter, entry, nullptr);
}

// One record covers both channels, four bytes each, whichever had the error. A transmit counter of
// 128 on the event channel gives 0x40, 0x09, the receive counter and 0x80.
void Emulator::reportBusError(unsigned index, int eventChannel, uint64_t ns) {
    Adapter& adapter = adapters_[index];
    uint8_t data[8];
    for (unsigned c = 0; c < kChannelCount; ++c) {
        Channel& channel = adapter.channels[c];
        // The flags follow the higher of the two counters.
        const uint32_t worst = std::max(channel.receiveErrors, channel.transmitErrors);
        uint8_t* bytes = data + 4 * c;
        bytes[0] = uint8_t((channel.overrun ? kReportOverrun : 0) | (worst >= kErrorWarningLevel ? kReportWarning : 0));
        bytes[1] =
            uint8_t((channel.busOff ? kReportBusOff : 0) | (worst >= kErrorPassiveLevel ? kReportErrorPassive : 0) |
                    (int(c) == eventChannel ? kReportBusError : 0));
        bytes[2] = uint8_t(std::min<uint32_t>(channel.receiveErrors, 255));
        // A plain cast would turn the bus-off value of 256 into 0.
        bytes[3] = uint8_t(std::min<uint32_t>(channel.transmitErrors, 255));
        channel.overrun = false;
    }
    pushTimed(index, 0, kRspBusError, kResponseInfo, data, ns);
}

void Emulator::reportLostArbitration(ChannelRef ref, uint32_t bitPosition, uint64_t ns) {
    const uint8_t data[8] = {uint8_t(bitPosition), 0, 0, 0, 0, 0, 0, 0};
    pushTimed(ref.adapter, ref.channel, kRspLostDetail, kResponseInfo, data, ns);
}

// Turns a frame into an upload record for one channel. Data bytes beyond the frame's length stay
// zero.
void Emulator::deliverFrame(ChannelRef ref, const CanFrame& frame, uint64_t ns) {
    Adapter& adapter = adapters_[ref.adapter];
    Channel& channel = adapter.channels[ref.channel];
    UploadEntry entry{adapterTimeUs(adapter, ns), {}, ref.channel, UploadKind::Timed};
    storeLe32(entry.record.bytes + RecordLayout::kCodeWord, frame.identifier | (frame.extended ? kExtendedBit : 0));
    entry.record.bytes[RecordLayout::kInfo] = uint8_t(frame.lengthCode | (frame.remote ? kRemoteBit : 0));
    std::memcpy(entry.record.bytes + RecordLayout::kData, frame.data, frame.dataBytes());
    pushEntry(adapter, entry, &channel);
    // A good frame lowers the receive counter by one, even when the upload queue had no space for
    // it.
    if (channel.receiveErrors) --channel.receiveErrors;
}

// ---- Buses ----

size_t Emulator::busIndex(std::string_view name) {
    for (size_t i = 0; i < buses_.size(); ++i)
        if (buses_[i].name == name) return i;
    buses_.push_back(Bus{std::string(name), {}, {}, 0, {}});
    return buses_.size() - 1;
}

void Emulator::leaveBus(ChannelRef ref) {
    Channel& channel = channelOf(ref);
    // A channel without a valid bus has nothing to leave.
    if (channel.bus >= buses_.size()) return;
    std::erase_if(buses_[channel.bus].members,
                  [&](ChannelRef member) { return member.adapter == ref.adapter && member.channel == ref.channel; });
    // A frame it had on the wire is abandoned: finishTransmission() delivers it to nobody.
    channel.transmitting = false;
}

uint64_t Emulator::generatorReadyNs(const Generator& generator) const {
    // A rate of 0 means as fast as the bus allows: the generator is ready from its start.
    if (generator.framesPerSecond == 0) return generator.startNs;
    // Computed from the count and not from the previous frame, so rounding and bus delays do not
    // add up: at 3 frames per second frames fall due at 0, 333333333, 666666666 and 1000000000 ns.
    return generator.startNs + generator.sent * 1000000000ull / generator.framesPerSecond;
}

// Depends only on the settings and the sent count, so arbitration and the start of sending see the
// same frame. Base identifier 0x100 with span 4 runs through 0x100 to 0x103 and repeats.
CanFrame Emulator::generatorFrame(const Generator& generator) const {
    CanFrame frame;
    frame.extended = generator.extended;
    frame.identifier = (generator.identifier + uint32_t(generator.sent % generator.identifierSpan)) &
                       (generator.extended ? kIdentifierMask : 0x7FFu);
    frame.lengthCode = generator.dataLength;
    std::memcpy(frame.data, generator.pattern, 8);
    const unsigned sequenceBytes = std::min<unsigned>(generator.dataLength, 4);
    // Overwrites the start of the pattern with the sent count, lowest byte first: 258 becomes 02
    // 01 00 00, or just 02 01 in a two-byte frame.
    for (unsigned i = 0; i < sequenceBytes; ++i) frame.data[i] = uint8_t(generator.sent >> (8 * i));
    return frame;
}

uint64_t Emulator::nextStartNs(const Bus& bus) const {
    uint64_t ready = kNever;
    for (ChannelRef ref : bus.members) {
        const Channel& channel = adapters_[ref.adapter].channels[ref.channel];
        if (contends(channel)) ready = std::min(ready, channel.txQueue.front().readyNs);
    }
    for (size_t index : bus.generators) {
        const Generator& generator = generators_[index];
        if (generator.hasFramesLeft()) ready = std::min(ready, generatorReadyNs(generator));
    }
    // A ready frame still waits for the gap after the previous one.
    return ready == kNever ? kNever : std::max(ready, bus.idleAtNs);
}

uint64_t Emulator::nextEventNs(const Bus& bus) const {
    // While a frame is on the wire its end is the only event; nothing else can start on that bus.
    return bus.current.active ? bus.current.endNs : nextStartNs(bus);
}

// Plays events of all buses in order of time, not bus by bus, so an adapter wired to two buses
// gets its records in the right order. Events exactly at ns are included.
void Emulator::advanceTo(uint64_t ns) {
    for (;;) {
        Bus* earliest = nullptr;
        uint64_t earliestNs = kNever;
        for (Bus& bus : buses_) {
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
            // Starts at the moment the event was due, not at ns, so a late catch-up gives the same
            // timing as a prompt one.
            startTransmission(*earliest, earliestNs);
        }
    }
}

// Picks the winner among the frames ready at startNs and puts it on the wire. The caller must pass
// a time from nextStartNs(), which ensures at least one contender.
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
    for (ChannelRef ref : bus.members) {
        const Channel& channel = channelOf(ref);
        if (count < std::size(contenders) && contends(channel) && channel.txQueue.front().readyNs <= startNs)
            contenders[count++] = {arbitrationKey(channel.txQueue.front().frame), false, ref, 0};
    }
    for (size_t index : bus.generators) {
        const Generator& generator = generators_[index];
        if (count < std::size(contenders) && generator.hasFramesLeft() && generatorReadyNs(generator) <= startNs)
            contenders[count++] = {arbitrationKey(generatorFrame(generator)), true, {}, index};
    }
    // The lowest key wins. On a tie the first entry is taken, so channels go before generators.
    const Contender* winner = std::min_element(contenders, contenders + count,
                                               [](const Contender& a, const Contender& b) { return a.key < b.key; });
    for (const Contender* loser = contenders; loser != contenders + count; ++loser) {
        // An equal key does not count as lost arbitration; that frame just stays queued.
        if (loser == winner || loser->generator || loser->key == winner->key) continue;
        Channel& channel = channelOf(loser->ref);
        ++channel.counters.arbitration_lost;
        // Without single shot the losing frame stays at the head of its queue and contends again
        // when the bus is free.
        if (channel.singleShot()) {
            channel.txQueue.popFront();
            ++channel.counters.tx_dropped;
            // The position is the number of leading bits the two keys share: a difference of
            // 0x00100000 gives 11.
            reportLostArbitration(loser->ref, uint32_t(std::countl_zero(loser->key ^ winner->key)), startNs);
        }
    }
    Transmission& current = bus.current;
    current.active = true;
    current.fromGenerator = winner->generator;
    if (winner->generator) {
        const Generator& generator = generators_[winner->generatorIndex];
        current.generator = winner->generatorIndex;
        current.frame = generatorFrame(generator);
        current.bitTimeNs = generator.bitTimeNs;
    } else {
        Channel& channel = channelOf(winner->ref);
        current.source = winner->ref;
        current.frame = channel.txQueue.front().frame;
        current.bitTimeNs = channel.timing.bitTimeNs;
        channel.txQueue.popFront();
        // Marks the frame as still belonging to the channel after it left the queue. A reset,
        // bus-off or rewiring clears the flag to disown it.
        channel.transmitting = true;
    }
    // A frame of 100 bits at 2000 ns per bit ends 200000 ns after its start.
    current.endNs = startNs + uint64_t(frameBits(current.frame)) * current.bitTimeNs;
}

void Emulator::finishTransmission(Bus& bus) {
    const Transmission done = bus.current;
    bus.current.active = false;
    // Set before the early return below, so an abandoned frame still takes up its time on the bus.
    bus.idleAtNs = done.endNs + uint64_t(kInterframeBits) * done.bitTimeNs;
    Channel* sender = done.fromGenerator ? nullptr : &channelOf(done.source);
    if (sender && !sender->transmitting) return;  // reset or rewired while its frame was on the bus
    const auto isSender = [&](ChannelRef ref) {
        return sender && ref.adapter == done.source.adapter && ref.channel == done.source.channel;
    };
    const bool selfReception = sender && sender->selfReception();
    // A generator's frame needs no other node to acknowledge it, nor does one sent in
    // self-reception mode.
    bool acknowledged = done.fromGenerator || selfReception;
    for (ChannelRef ref : bus.members) {
        const Channel& channel = channelOf(ref);
        // Only another channel that is on the bus, not just listening, and at the same bit time
        // can acknowledge.
        if (!isSender(ref) && channel.onBus() && !channel.listenOnly() && channel.timing.bitTimeNs == done.bitTimeNs)
            acknowledged = true;
    }
    for (size_t index : bus.generators) {
        // Other generators on the bus count as nodes too and acknowledge at a matching bit time.
        if ((!done.fromGenerator || index != done.generator) && generators_[index].bitTimeNs == done.bitTimeNs)
            acknowledged = true;
    }
    // A second pass, because no frame may be delivered before every member has been asked for an
    // acknowledgement. Without one, even a listen-only channel receives nothing.
    for (ChannelRef ref : bus.members) {
        Channel& channel = channelOf(ref);
        if (isSender(ref) || !channel.onBus()) continue;
        if (channel.timing.bitTimeNs != done.bitTimeNs) {
            // A channel at another bit time sees an error instead of the frame; its counter stops
            // at 128.
            channel.receiveErrors = std::min(channel.receiveErrors + 1, kErrorPassiveLevel);
            ++channel.counters.bus_errors;
            reportBusError(ref.adapter, ref.channel, done.endNs);
        } else if (acknowledged) {
            deliverFrame(ref, done.frame, done.endNs);
        }
    }
    if (done.fromGenerator) {
        // Raised only at the end, so generatorFrame() gives the same frame for as long as it is on
        // the wire.
        ++generators_[done.generator].sent;
        return;
    }
    sender->transmitting = false;
    if (selfReception) deliverFrame(done.source, done.frame, done.endNs);
    if (acknowledged) {
        ++sender->counters.frames_sent;
        if (sender->transmitErrors) --sender->transmitErrors;
        return;
    }
    // Nobody acknowledged: an error frame, and a retry unless the channel is
    // in single shot or already error passive.
    const bool passive = sender->transmitErrors >= kErrorPassiveLevel;
    // From 0, sixteen unacknowledged attempts bring the counter to 128; the seventeenth finds the
    // channel passive, and the frame is dropped. Later frames then get one attempt each until a
    // success lowers the counter.
    if (!passive) sender->transmitErrors += kTransmitErrorStep;
    ++sender->counters.bus_errors;
    reportBusError(done.source.adapter, done.source.channel, done.endNs);
    if (sender->singleShot() || passive) {
        ++sender->counters.tx_dropped;
    } else {
        // Goes back to the head of the queue, so the order of frames is kept. It is ready at once,
        // but nextStartNs() still holds it until the bus is idle.
        sender->txQueue.pushFront({done.frame, done.endNs});
    }
}

}  // namespace vemu

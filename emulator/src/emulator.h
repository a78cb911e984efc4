// SPDX-License-Identifier: MIT
// The emulated world: sixteen adapter slots, the simulated CAN buses their
// channels sit on, the traffic generators and the clock.
//
// The simulation is lazy: every driver call and control call first runs the
// buses up to the clock's present, event by event in time order, so nothing
// needs a thread of its own and virtual time is exact. One lock guards it
// all; every method below expects the caller to hold it. The methods live
// in the room of their concern, named beside each group.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bus.h"
#include "call_log.h"
#include "channel.h"
#include "clock.h"
#include "host_time_model.h"
#include "ring.h"
#include "thread_annotations.h"
#include "upload.h"
#include "velmora_emulator.h"
#include "wire_format.h"
#include "world_layout.h"

namespace vemu {

constexpr unsigned kAdapterCount = VEMU_MAX_ADAPTERS;
constexpr unsigned kChannelCount = VEMU_CHANNELS;

class SharedWorld;

enum class Direction : uint8_t { Read, Write };

// One direction of an adapter's link: its fault switches and the epoch its
// waiting calls watch.
struct LinkDirection {
    uint32_t fail = 0;   // the next calls fail at once
    uint32_t hang = 0;   // the next calls hang until aborted
    uint64_t epoch = 0;  // moves on its abort, close, unplug and reset: waiting calls give up
};

VEMU_LAYOUT(LinkDirection, VEMU_FIELD(LinkDirection, fail), VEMU_FIELD(LinkDirection, hang),
            VEMU_FIELD(LinkDirection, epoch));

// The calls of one kind now waiting with the world unlocked (hung transfers,
// writes waiting for room). Changed only atomically, so that a waiting call
// that gives up without having the world again still takes itself off, and
// kept apart from the adapter's slot, which a reset renews under waiting
// calls. Releasing the link of a member clears it and moves its generation
// on: the calls counted before then take nothing off.
class WaitCount {
public:
    // Counts a call in; its ticket goes back to leave.
    uint32_t join() { return uint32_t(word().fetch_add(1) >> 32); }
    void leave(uint32_t ticket);
    void clear();
    uint32_t count() { return uint32_t(word().load()); }

private:
    friend struct Layout<WaitCount>;

    std::atomic_ref<uint64_t> word() { return std::atomic_ref<uint64_t>(word_); }

    alignas(std::atomic_ref<uint64_t>::required_alignment) uint64_t word_ = 0;  // generation << 32 | count
};

VEMU_LAYOUT(WaitCount, VEMU_FIELD(WaitCount, word_));

struct AdapterWaits {
    WaitCount hungReads;
    WaitCount hungWrites;
    WaitCount blockedWrites;  // writes waiting for transmit-queue room

    WaitCount& hung(Direction direction) { return direction == Direction::Read ? hungReads : hungWrites; }
    void clear() {
        hungReads.clear();
        hungWrites.clear();
        blockedWrites.clear();
    }
};

VEMU_LAYOUT(AdapterWaits, VEMU_FIELD(AdapterWaits, hungReads), VEMU_FIELD(AdapterWaits, hungWrites),
            VEMU_FIELD(AdapterWaits, blockedWrites));

struct Adapter {
    // Leaves the log's storage as it is: renewing a slot writes no more than
    // its fields.
    Adapter() {}

    bool attached = false;
    bool plugged = false;
    bool open = false;
    uint32_t exclusive = 0;
    uint32_t bufferedUpload = 0;
    uint32_t bufferedDownload = 0;
    uint8_t identity[VEMU_IDENTITY_SIZE] = {};
    uint8_t presence = 0x03;
    uint32_t firstAnsweredQuery = 1;
    uint32_t queries = 0;
    uint32_t answers = 0;
    uint64_t clockOffsetUs = 0;
    uint32_t owner = 0;  // in a shared world: the member process whose link is open
    LinkDirection writing;
    LinkDirection reading;
    uint32_t overreportReads = 0;
    uint64_t writes = 0;
    uint64_t reads = 0;
    uint64_t overreportedReads = 0;
    uint64_t malformedPackets = 0;
    uint64_t unknownCommands = 0;
    UploadQueue upload;
    Channel channels[kChannelCount];
    CallLog log;

    bool present() const { return attached && plugged; }
    bool linkUp() const { return present() && open; }
    LinkDirection& direction(Direction which) { return which == Direction::Read ? reading : writing; }
};

VEMU_LAYOUT(Adapter, VEMU_FIELD(Adapter, attached), VEMU_FIELD(Adapter, plugged), VEMU_FIELD(Adapter, open),
            VEMU_FIELD(Adapter, exclusive), VEMU_FIELD(Adapter, bufferedUpload), VEMU_FIELD(Adapter, bufferedDownload),
            VEMU_FIELD(Adapter, identity), VEMU_FIELD(Adapter, presence), VEMU_FIELD(Adapter, firstAnsweredQuery),
            VEMU_FIELD(Adapter, queries), VEMU_FIELD(Adapter, answers), VEMU_FIELD(Adapter, clockOffsetUs),
            VEMU_FIELD(Adapter, owner), VEMU_FIELD(Adapter, writing), VEMU_FIELD(Adapter, reading),
            VEMU_FIELD(Adapter, overreportReads), VEMU_FIELD(Adapter, writes), VEMU_FIELD(Adapter, reads),
            VEMU_FIELD(Adapter, overreportedReads), VEMU_FIELD(Adapter, malformedPackets),
            VEMU_FIELD(Adapter, unknownCommands), VEMU_FIELD(Adapter, upload), VEMU_FIELD(Adapter, channels),
            VEMU_FIELD(Adapter, log));

// Everything the emulator simulates, in fixed storage with no pointers, so
// that the same bytes can be a process's own world or one in memory shared
// between processes.
struct WorldState {
    WorldState() {}

    Clock clock;
    bool virtualTimeChosen = false;
    Adapter adapters[kAdapterCount];
    AdapterWaits waits[kAdapterCount];
    BusSimulation buses;
};

VEMU_LAYOUT(WorldState, VEMU_FIELD(WorldState, clock), VEMU_FIELD(WorldState, virtualTimeChosen),
            VEMU_FIELD(WorldState, adapters), VEMU_FIELD(WorldState, waits), VEMU_FIELD(WorldState, buses));
// The same bytes mean the same world in every process that maps them, and a
// world is copied as bytes.
static_assert(std::is_trivially_copyable_v<WorldState> && std::is_standard_layout_v<WorldState>);

// A world's channels as its bus simulation's check sees them.
class WorldChannels final : public BusSimulation::Channels {
public:
    explicit WorldChannels(WorldState& world) : world_(world) {}
    Channel& channel(ChannelRef ref) override { return world_.adapters[ref.adapter].channels[ref.channel]; }
    bool attached(unsigned adapter) const override { return world_.adapters[adapter].attached; }

private:
    WorldState& world_;
};

class Emulator;
class WorldMutex;
extern WorldMutex worldLock;

// The adapters of the world in use as the bus simulation sees them: what
// happens on a bus becomes records in their upload queues (records.cpp).
class AdapterNodes final : public BusSimulation::Nodes {
public:
    explicit AdapterNodes(Emulator& emulator) : emulator_(emulator) {}
    // Called only from the simulation, which runs under the world's lock.
    Channel& channel(ChannelRef ref) override VEMU_REQUIRES(worldLock);
    bool attached(unsigned adapter) const override VEMU_REQUIRES(worldLock);
    void received(ChannelRef ref, const CanFrame& frame, uint64_t ns) override VEMU_REQUIRES(worldLock);
    void busError(ChannelRef ref, uint64_t ns) override VEMU_REQUIRES(worldLock);
    void lostArbitration(ChannelRef ref, uint32_t bitPosition, uint64_t ns) override VEMU_REQUIRES(worldLock);

private:
    Emulator& emulator_;
};

// What a call waiting for a shared world's lock gives up on besides the time
// it waited (SharedWorld::lock): a transfer also gives up once this process
// aborts its direction or closes its link, which is how an abort or a close
// reaches a call that has not got the world yet.
class Waiter {
public:
    Waiter() = default;
    Waiter(uint32_t link, Direction direction);
    bool abandoned() const { return aborts_ && aborts_->load(std::memory_order_acquire) != seen_; }
    // A read waits for the world as a driver read without a time-out waits
    // for data: until it is had, or the read is aborted or its link closed
    // in this process. The library takes a failed read for a broken link.
    bool patient() const { return patient_; }

private:
    const std::atomic<uint32_t>* aborts_ = nullptr;
    uint32_t seen_ = 0;
    bool patient_ = false;
};

// The lock of the world in use: the process's own mutex, or the lock of a
// shared world. A thread that finds the world changed while it waited for
// the old one's lock tries again with the new one. The one lock of the
// process is worldLock: the compiler checks that everything it guards is
// touched only with it held.
class VEMU_CAPABILITY("world") WorldMutex {
public:
    // The process's own world always comes; a shared one may be given up
    // (false) as SharedWorld::lock says.
    bool lock(const Waiter& waiter) VEMU_TRY_ACQUIRE(true);
    void unlock() VEMU_RELEASE();

private:
    friend class Emulator;
    std::mutex own_;
    std::atomic<SharedWorld*> shared_{nullptr};
    // The shared world whose lock this thread holds through worldLock, null
    // for the own world: unlock() releases what this thread took, also when
    // the process moved on meanwhile. Whoever moves the process between
    // worlds while holding the lock says what it holds now.
    static thread_local SharedWorld* heldByThisThread;
};

extern WorldMutex worldLock;

class LockedWorld;

class Emulator {
public:
    static Emulator& instance();

    // Driver entry points; link is the device index (driver_exports.cpp).
    bool open(uint32_t link) VEMU_REQUIRES(worldLock);
    void close(uint32_t link) VEMU_REQUIRES(worldLock);
    int32_t setFlag(uint32_t call, uint32_t link, uint32_t value) VEMU_REQUIRES(worldLock);
    int32_t write(LockedWorld& lock, uint32_t link, const uint8_t* bytes, uint32_t* length) VEMU_REQUIRES(worldLock);
    int32_t read(LockedWorld& lock, uint32_t link, uint8_t* buffer, uint32_t* length) VEMU_REQUIRES(worldLock);
    int32_t abort(uint32_t call, uint32_t link) VEMU_REQUIRES(worldLock);
    // Without the world: what an abort or a close does in this process first,
    // and all it does when the world cannot be had (a stopped member holds
    // it). Calls of this process waiting for the world on that link give up;
    // a close is done by the next call of this process that has the world.
    void abortInProcess(uint32_t link, Direction direction);
    void closeLater(uint32_t link);
    const std::atomic<uint32_t>& abortsInProcess(uint32_t link, Direction direction) const {
        return localAborts_[link % kAdapterCount][direction == Direction::Read ? 0 : 1];
    }

    // Construction (world.cpp). reset: back to the state at load with the
    // default configuration and then config applied; false when part was
    // ignored.
    bool reset(std::string_view config) VEMU_REQUIRES(worldLock);
    // Configuration text added to the world in use (config_text.cpp does the
    // items; a shared= item moves the process into that world first).
    bool configure(std::string_view config) VEMU_REQUIRES(worldLock);
    // The default shared world, unless VELMORA_EMULATOR chose the world.
    bool joinDefaultWorld() VEMU_REQUIRES(worldLock);
    bool attach(unsigned adapter, const uint8_t* identity, uint8_t presence) VEMU_REQUIRES(worldLock);
    bool detach(unsigned adapter) VEMU_REQUIRES(worldLock);
    Adapter* attached(unsigned adapter) VEMU_REQUIRES(worldLock);
    Adapter* slot(unsigned adapter) VEMU_REQUIRES(worldLock) {
        return adapter < kAdapterCount ? &state_->adapters[adapter] : nullptr;
    }
    AdapterWaits& waitsOf(unsigned adapter) VEMU_REQUIRES(worldLock) { return state_->waits[adapter]; }
    void leaveAtExit() VEMU_EXCLUDES(worldLock);
    // Why the shared world last asked for could not be entered; empty when
    // the world asked for last is the one in use.
    const std::string& worldError() const VEMU_REQUIRES(worldLock) { return worldError_; }

    // Wiring and generators (world.cpp; the buses themselves, bus.cpp).
    bool wire(unsigned adapter, unsigned channel, std::string_view bus) VEMU_REQUIRES(worldLock);
    uint32_t addGenerator(const Generator& settings, std::string_view bus) VEMU_REQUIRES(worldLock) {
        return state_->buses.addGenerator(settings, bus, state_->clock.nowNs());
    }
    bool removeGenerator(uint32_t id) VEMU_REQUIRES(worldLock) { return state_->buses.removeGenerator(id); }
    uint64_t generatorSent(uint32_t id) const VEMU_REQUIRES(worldLock) { return state_->buses.generatorSent(id); }
    std::string_view busName(const Channel& channel) const VEMU_REQUIRES(worldLock) {
        return state_->buses.busName(channel.bus);
    }
    // Runs the buses up to now; in a shared world it first releases what
    // members that died left behind.
    void catchUp() VEMU_REQUIRES(worldLock);

    // Time (clock.cpp).
    Clock& clock() VEMU_REQUIRES(worldLock) { return state_->clock; }
    // False in a shared world, which runs on the wall clock only.
    bool setVirtualTime(bool enabled) VEMU_REQUIRES(worldLock);
    bool advanceVirtualTime(uint64_t microseconds) VEMU_REQUIRES(worldLock);
    uint64_t adapterTimeUs(const Adapter& adapter, uint64_t ns) const { return ns / 1000 + adapter.clockOffsetUs; }
    // The adapter's clock reads timeUs now (modulo 2^64).
    void setAdapterTime(Adapter& adapter, uint64_t timeUs) VEMU_REQUIRES(worldLock) {
        adapter.clockOffsetUs = timeUs - state_->clock.nowNs() / 1000;
    }

    // Faults (faults.cpp).
    bool unplug(unsigned adapter) VEMU_REQUIRES(worldLock);
    bool replug(unsigned adapter) VEMU_REQUIRES(worldLock);
    bool injectUpload(unsigned adapter, const uint8_t* bytes, uint32_t length) VEMU_REQUIRES(worldLock);
    bool sendResponse(unsigned adapter, unsigned channel, uint32_t code, const uint8_t* data) VEMU_REQUIRES(worldLock);
    bool busOff(unsigned adapter, unsigned channel) VEMU_REQUIRES(worldLock);
    // A line for stderr, said once the call lets go of the world: a member
    // never writes while it holds the lock, as the write may block.
    static void say(const std::string& line);
    static void sayWhatWasSaid() VEMU_EXCLUDES(worldLock);

    // The process stops itself (as Ctrl-Z stops it) the next time it passes
    // point, holding the world's lock there; false where it cannot.
    bool stopAt(uint32_t point);
    void stopPoint(uint32_t point);

private:
    Emulator();

    // Construction (world.cpp): a slot as at load, keeping what calls that
    // still wait on it need.
    void renew(Adapter& adapter) VEMU_REQUIRES(worldLock);
    void setDefaultIdentity(unsigned adapter, uint8_t* identity) const;
    // The state at load: default configuration, then config; false when
    // part of config was ignored.
    bool build(std::string_view config) VEMU_REQUIRES(worldLock);
    // Moves this process into the shared world named in config, or back to
    // its own world when there is none; false, with a message, when the
    // world cannot be had. joined: an existing world was joined, so config
    // is not applied. The process's lock stays held throughout: it is the
    // own world's mutex before and the shared world's lock after, or the
    // other way round.
    bool enterWorld(std::string_view config, bool fromCurrent, bool& joined) VEMU_REQUIRES(worldLock);
    // Back to the process's own world, leaving the shared one.
    void leaveShared() VEMU_REQUIRES(worldLock);
    // Back to the process's own world, whose mutex the caller holds, without
    // touching the shared one: its memory is gone, or the process is a
    // forked child, which never belonged to it.
    void dropShared() VEMU_REQUIRES(worldLock);
    // Holding the own world's mutex: the process goes on in its own world,
    // the shared one's memory having been cut short.
    void leaveLostWorld() VEMU_NO_THREAD_SAFETY_ANALYSIS;
    // A joiner's one line on stderr about the items it did not apply.
    bool reportJoin(std::string_view config) const VEMU_REQUIRES(worldLock);
    // Closes given up on for want of the world, done now that it is had.
    void closeDeferred() VEMU_REQUIRES(worldLock);

    // Waiting with the world unlocked, until notifyWaiters or the wall-clock
    // deadline (in the clock's nanoseconds; 0: none). False when the world
    // could not be had again: the call returns at once, touching nothing.
    // The analysis does not follow a lock let go and had again inside one
    // call; the callers return at once on false.
    bool waitFor(LockedWorld& lock, uint64_t deadlineNs) VEMU_REQUIRES(worldLock) VEMU_NO_THREAD_SAFETY_ANALYSIS;
    void notifyWaiters() VEMU_REQUIRES(worldLock);
    // This process's member number in a shared world, 0 in its own.
    uint32_t me() const VEMU_REQUIRES(worldLock);

    // fork(): the child never waits for what its parent's threads held. The
    // handlers take and drop the own world's mutex itself, and the child,
    // with a single thread, touches the world without it.
    static void prepareFork();
    static void resumeParent();
    static void startChild() VEMU_NO_THREAD_SAFETY_ANALYSIS;

    // Link (driver_exports.cpp).
    void logCall(Adapter& adapter, uint32_t call, uint32_t argument, int32_t result, uint32_t length = 0,
                 uint32_t packet = VEMU_PACKET_NONE, const uint8_t* bytes = nullptr) VEMU_REQUIRES(worldLock);

    // Faults (faults.cpp). The guard both transfers open with: true when the
    // call may go ahead, false when the link is down or a fault of its
    // direction fails it (a hang returns only once the call is aborted, or
    // with the world not had again).
    bool transferAllowed(LockedWorld& lock, unsigned adapterIndex, Direction direction, bool argumentsValid)
        VEMU_REQUIRES(worldLock);
    uint32_t reportedLength(Adapter& adapter, uint32_t written, uint32_t asked);
    void powerUp(Adapter& adapter) VEMU_REQUIRES(worldLock);

    // Channels (channel.cpp): packets written to the adapter.
    uint32_t handleCommand(unsigned adapterIndex, const uint8_t* packet, uint32_t length) VEMU_REQUIRES(worldLock);
    uint32_t handleData(LockedWorld& lock, unsigned adapterIndex, const uint8_t* packet, uint32_t length, bool& failed)
        VEMU_REQUIRES(worldLock);
    bool waitForRoom(LockedWorld& lock, unsigned adapterIndex, unsigned channelIndex, size_t frames)
        VEMU_REQUIRES(worldLock);
    void resetChannel(Channel& channel) VEMU_REQUIRES(worldLock);

    // Records (records.cpp): what an adapter uploads, put in its queue and
    // counted on its channels.
    void answerQuery(unsigned adapterIndex) VEMU_REQUIRES(worldLock);
    void respond(unsigned adapterIndex, unsigned channel, uint32_t code, const uint8_t* data, uint64_t ns)
        VEMU_REQUIRES(worldLock);
    void reportBusError(unsigned adapterIndex, int eventChannel, uint64_t ns) VEMU_REQUIRES(worldLock);
    void reportLostArbitration(ChannelRef ref, uint32_t bitPosition, uint64_t ns) VEMU_REQUIRES(worldLock);
    void deliverFrame(ChannelRef ref, const CanFrame& frame, uint64_t ns) VEMU_REQUIRES(worldLock);

    // Wiring (world.cpp): the channel's record of its bus and the bus's list.
    bool joinBus(ChannelRef ref, std::string_view name) VEMU_REQUIRES(worldLock);
    void leaveBus(ChannelRef ref) VEMU_REQUIRES(worldLock);
    Channel& channelOf(ChannelRef ref) VEMU_REQUIRES(worldLock) {
        return state_->adapters[ref.adapter].channels[ref.channel];
    }

    friend class SharedWorld;
    friend class AdapterNodes;
    friend class WorldMutex;

    std::condition_variable waitersWake_;  // blocked and hung calls of the own world look at their epochs
    WorldState* const own_ VEMU_PT_GUARDED_BY(worldLock);  // the process's own world
    // The world in use, and the shared world in use if any.
    WorldState* state_ VEMU_GUARDED_BY(worldLock) VEMU_PT_GUARDED_BY(worldLock);
    SharedWorld* shared_ VEMU_GUARDED_BY(worldLock) = nullptr;
    std::vector<SharedWorld*> entered_ VEMU_GUARDED_BY(worldLock);  // every one entered, kept to the end
    bool fromEnvironment_ = false;                                  // VELMORA_EMULATOR was set at load
    std::string worldError_ VEMU_GUARDED_BY(worldLock);
    std::atomic<uint32_t> localAborts_[kAdapterCount][2] = {};
    std::atomic<uint32_t> deferredCloses_{0};  // one bit per link
    std::atomic<uint32_t> stopAt_{0};
};

// How every driver and control call begins: enter() has the world and runs
// its buses up to now; a call whose world cannot be had (enter() false)
// returns its failure result at once. The world is let go, and what the
// call said is said, at the end of the scope.
class VEMU_SCOPED_CAPABILITY LockedWorld {
public:
    LockedWorld() VEMU_EXCLUDES(worldLock) {}
    ~LockedWorld() VEMU_RELEASE() {
        if (held_) worldLock.unlock();
        Emulator::sayWhatWasSaid();
    }
    LockedWorld(const LockedWorld&) = delete;
    LockedWorld& operator=(const LockedWorld&) = delete;

    bool enter(Waiter waiter = {}) VEMU_TRY_ACQUIRE(true, worldLock) {
        // The instance first: the first call makes it, under the lock.
        Emulator& emulator = Emulator::instance();
        waiter_ = waiter;
        held_ = worldLock.lock(waiter_);
        if (held_) emulator.catchUp();
        return held_;
    }
    bool held() const { return held_; }
    // For a wait with the world let go (Emulator::waitFor).
    void unlock() VEMU_RELEASE(worldLock) {
        worldLock.unlock();
        held_ = false;
    }
    bool relock() VEMU_TRY_ACQUIRE(true, worldLock) { return held_ = worldLock.lock(waiter_); }

    Emulator& emulator() { return Emulator::instance(); }
    Emulator* operator->() { return &Emulator::instance(); }

private:
    Waiter waiter_;
    bool held_ = false;
};

}  // namespace vemu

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

// The adapters of the world in use as the bus simulation sees them: what
// happens on a bus becomes records in their upload queues (records.cpp).
class AdapterNodes final : public BusSimulation::Nodes {
public:
    explicit AdapterNodes(Emulator& emulator) : emulator_(emulator) {}
    Channel& channel(ChannelRef ref) override;
    bool attached(unsigned adapter) const override;
    void received(ChannelRef ref, const CanFrame& frame, uint64_t ns) override;
    void busError(ChannelRef ref, uint64_t ns) override;
    void lostArbitration(ChannelRef ref, uint32_t bitPosition, uint64_t ns) override;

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

private:
    const std::atomic<uint32_t>* aborts_ = nullptr;
    uint32_t seen_ = 0;
};

// The lock of the world in use: the process's own mutex, or the robust lock
// of a shared world. A thread that finds the world changed while it waited
// for the old one's lock tries again with the new one.
class WorldMutex {
public:
    // The process's own world always comes; a shared one may be given up
    // (false) as SharedWorld::lock says.
    bool lock(const Waiter& waiter);
    void unlock();

private:
    friend class Emulator;
    std::mutex own_;
    std::atomic<SharedWorld*> shared_{nullptr};
};

// The world locked for one call; held() is false when it could not be had.
class WorldLock {
public:
    WorldLock(WorldMutex& mutex, Waiter waiter) : mutex_(mutex), waiter_(waiter), held_(mutex.lock(waiter_)) {}
    ~WorldLock() {
        if (held_) mutex_.unlock();
    }
    WorldLock(const WorldLock&) = delete;
    WorldLock& operator=(const WorldLock&) = delete;

    bool held() const { return held_; }
    void unlock() {
        mutex_.unlock();
        held_ = false;
    }
    bool relock() { return held_ = mutex_.lock(waiter_); }

private:
    WorldMutex& mutex_;
    Waiter waiter_;
    bool held_;
};

class Emulator {
public:
    static Emulator& instance();

    WorldMutex& mutex() { return mutex_; }

    // Driver entry points; link is the device index (driver_exports.cpp).
    bool open(uint32_t link);
    void close(uint32_t link);
    int32_t setFlag(uint32_t call, uint32_t link, uint32_t value);
    int32_t write(WorldLock& lock, uint32_t link, const uint8_t* bytes, uint32_t* length);
    int32_t read(WorldLock& lock, uint32_t link, uint8_t* buffer, uint32_t* length);
    int32_t abort(uint32_t call, uint32_t link);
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
    bool reset(std::string_view config);
    // Configuration text added to the world in use (config_text.cpp does the
    // items; a shared= item moves the process into that world first).
    bool configure(std::string_view config);
    // The default shared world, unless VELMORA_EMULATOR chose the world.
    bool joinDefaultWorld();
    bool attach(unsigned adapter, const uint8_t* identity, uint8_t presence);
    bool detach(unsigned adapter);
    Adapter* attached(unsigned adapter);
    Adapter* slot(unsigned adapter) { return adapter < kAdapterCount ? &state_->adapters[adapter] : nullptr; }
    AdapterWaits& waitsOf(unsigned adapter) { return state_->waits[adapter]; }
    bool isShared() const { return shared_ != nullptr; }
    void leaveAtExit();
    // Why the shared world last asked for could not be entered; empty when
    // the world asked for last is the one in use.
    const std::string& worldError() const { return worldError_; }

    // Wiring and generators (world.cpp; the buses themselves, bus.cpp).
    bool wire(unsigned adapter, unsigned channel, std::string_view bus);
    uint32_t addGenerator(const Generator& settings, std::string_view bus) {
        return state_->buses.addGenerator(settings, bus, state_->clock.nowNs());
    }
    bool removeGenerator(uint32_t id) { return state_->buses.removeGenerator(id); }
    uint64_t generatorSent(uint32_t id) const { return state_->buses.generatorSent(id); }
    std::string_view busName(const Channel& channel) const { return state_->buses.busName(channel.bus); }
    // Runs the buses up to now; in a shared world it first releases what
    // members that died left behind.
    void catchUp();

    // Time (clock.cpp).
    Clock& clock() { return state_->clock; }
    // False in a shared world, which runs on the wall clock only.
    bool setVirtualTime(bool enabled);
    bool advanceVirtualTime(uint64_t microseconds);
    uint64_t adapterTimeUs(const Adapter& adapter, uint64_t ns) const { return ns / 1000 + adapter.clockOffsetUs; }
    // The adapter's clock reads timeUs now (modulo 2^64).
    void setAdapterTime(Adapter& adapter, uint64_t timeUs) {
        adapter.clockOffsetUs = timeUs - state_->clock.nowNs() / 1000;
    }

    // Faults (faults.cpp).
    bool unplug(unsigned adapter);
    bool replug(unsigned adapter);
    bool injectUpload(unsigned adapter, const uint8_t* bytes, uint32_t length);
    bool sendResponse(unsigned adapter, unsigned channel, uint32_t code, const uint8_t* data);
    bool busOff(unsigned adapter, unsigned channel);
    // A line for stderr, said once the call lets go of the world: a member
    // never writes while it holds the lock, as the write may block.
    static void say(const std::string& line);
    static void sayWhatWasSaid();

    // The process stops itself (as Ctrl-Z stops it) the next time it passes
    // point, holding the world's lock there; false where it cannot.
    bool stopAt(uint32_t point);
    void stopPoint(uint32_t point);

private:
    Emulator();

    // Construction (world.cpp): a slot as at load, keeping what calls that
    // still wait on it need.
    void renew(Adapter& adapter);
    void setDefaultIdentity(unsigned adapter, uint8_t* identity) const;
    // The state at load: default configuration, then config; false when
    // part of config was ignored.
    bool build(std::string_view config);
    // Moves this process into the shared world named in config, or back to
    // its own world when there is none; false, with a message, when the
    // world cannot be had. joined: an existing world was joined, so config
    // is not applied.
    bool enterWorld(std::string_view config, bool fromCurrent, bool& joined);
    // Back to the process's own world, leaving the shared one.
    void leaveShared();
    // Back to the process's own world, whose mutex the caller holds, without
    // touching the shared one: its memory is gone, or the process is a
    // forked child, which never belonged to it.
    void dropShared();
    // A joiner's one line on stderr about the items it did not apply.
    bool reportJoin(std::string_view config) const;
    // Closes given up on for want of the world, done now that it is had.
    void closeDeferred();

    // Waiting with the world unlocked, until notifyWaiters or the wall-clock
    // deadline (in the clock's nanoseconds; 0: none). False when the world
    // could not be had again: the call returns at once, touching nothing.
    bool waitFor(WorldLock& lock, uint64_t deadlineNs);
    void notifyWaiters();
    uint32_t me() const;  // this process's member number in a shared world, 0 in its own

    // fork(): the child never waits for what its parent's threads held.
    static void prepareFork();
    static void resumeParent();
    static void startChild();

    // Link (driver_exports.cpp).
    void logCall(Adapter& adapter, uint32_t call, uint32_t argument, int32_t result, uint32_t length = 0,
                 uint32_t packet = VEMU_PACKET_NONE, const uint8_t* bytes = nullptr);

    // Faults (faults.cpp). The guard both transfers open with: true when the
    // call may go ahead, false when the link is down or a fault of its
    // direction fails it (a hang returns only once the call is aborted, or
    // with the world not had again).
    bool transferAllowed(WorldLock& lock, unsigned adapterIndex, Direction direction, bool argumentsValid);
    uint32_t reportedLength(Adapter& adapter, uint32_t written, uint32_t asked);
    void powerUp(Adapter& adapter);

    // Channels (channel.cpp): packets written to the adapter.
    uint32_t handleCommand(unsigned adapterIndex, const uint8_t* packet, uint32_t length);
    uint32_t handleData(WorldLock& lock, unsigned adapterIndex, const uint8_t* packet, uint32_t length, bool& failed);
    bool waitForRoom(WorldLock& lock, unsigned adapterIndex, unsigned channelIndex, size_t frames);
    void resetChannel(Channel& channel);

    // Records (records.cpp): what an adapter uploads, put in its queue and
    // counted on its channels.
    void answerQuery(unsigned adapterIndex);
    void respond(unsigned adapterIndex, unsigned channel, uint32_t code, const uint8_t* data, uint64_t ns);
    void reportBusError(unsigned adapterIndex, int eventChannel, uint64_t ns);
    void reportLostArbitration(ChannelRef ref, uint32_t bitPosition, uint64_t ns);
    void deliverFrame(ChannelRef ref, const CanFrame& frame, uint64_t ns);

    // Wiring (world.cpp): the channel's record of its bus and the bus's list.
    bool joinBus(ChannelRef ref, std::string_view name);
    void leaveBus(ChannelRef ref);
    Channel& channelOf(ChannelRef ref) { return state_->adapters[ref.adapter].channels[ref.channel]; }

    friend class SharedWorld;
    friend class AdapterNodes;

    WorldMutex mutex_;
    std::condition_variable waitersWake_;  // blocked and hung calls of the own world look at their epochs
    WorldState* const own_;                // the process's own world
    WorldState* state_;                    // the world in use
    SharedWorld* shared_ = nullptr;        // the shared world in use, if any
    std::vector<SharedWorld*> entered_;    // every one entered, kept to the end
    bool fromEnvironment_ = false;         // VELMORA_EMULATOR was set at load
    std::string worldError_;
    std::atomic<uint32_t> localAborts_[kAdapterCount][2] = {};
    std::atomic<uint32_t> deferredCloses_{0};  // one bit per link
    std::atomic<uint32_t> stopAt_{0};
};

// How every driver and control call begins: the world locked and its buses
// run up to now. A call whose world could not be had (held() false) returns
// its failure result at once.
class LockedWorld {
public:
    explicit LockedWorld(Waiter waiter = {}) : lock_(Emulator::instance().mutex(), waiter) {
        if (lock_.held()) Emulator::instance().catchUp();
    }
    ~LockedWorld() {
        if (lock_.held()) lock_.unlock();
        Emulator::sayWhatWasSaid();
    }
    LockedWorld(const LockedWorld&) = delete;
    LockedWorld& operator=(const LockedWorld&) = delete;
    bool held() const { return lock_.held(); }
    Emulator& emulator() { return Emulator::instance(); }
    Emulator* operator->() { return &Emulator::instance(); }
    WorldLock& lock() { return lock_; }

private:
    WorldLock lock_;
};

}  // namespace vemu

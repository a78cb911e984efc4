// SPDX-License-Identifier: MIT
// Construction of the world: the one instance, the lock of the world in use
// and the waits under it, reset to the state at load, the world a forked
// child keeps, and adapters attached into and detached from their slots.
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>

#include "config_text.h"
#include "emulator.h"
#include "process.h"
#include "shared_world.h"

namespace vemu {
namespace {

constexpr uint8_t kDefaultPresence = 0x03;
// A waiter in a shared world looks around at least this often, so that a
// wake-up lost with a dead process delays it, never strands it.
constexpr uint64_t kLongestSharedWaitNs = 100000000;

std::atomic<Emulator*> constructed{nullptr};

// Lines waiting to be said; their own lock, never held across anything else.
std::mutex saidLock;
std::string said;
std::atomic<bool> anythingSaid{false};

// A process leaves its shared world when it exits or unloads the emulator.
struct LeaveAtExit {
    ~LeaveAtExit() {
        if (Emulator* emulator = constructed.load()) emulator->leaveAtExit();
    }
} leaveAtExit;

// The default world is the user's: another user's processes can neither
// name it nor plant a world under its name.
std::string defaultWorldText() {
    const std::string tag = process::userTag();
    return "shared=velmora" + (tag.empty() ? "" : "-" + tag) + "; adapters=2; bus.velmora=0:0,0:1,1:0,1:1";
}

}  // namespace

WorldMutex worldLock;

void WaitCount::leave(uint32_t ticket) {
    uint64_t seen = word().load();
    while (uint32_t(seen >> 32) == ticket && uint32_t(seen) != 0 && !word().compare_exchange_weak(seen, seen - 1)) {}
}

void WaitCount::clear() {
    uint64_t seen = word().load();
    while (!word().compare_exchange_weak(seen, ((seen >> 32) + 1) << 32)) {}
}

Waiter::Waiter(uint32_t link, Direction direction)
    : aborts_(&Emulator::instance().abortsInProcess(link, direction)),
      seen_(aborts_->load(std::memory_order_acquire)),
      patient_(direction == Direction::Read) {}

thread_local SharedWorld* WorldMutex::heldByThisThread = nullptr;

bool WorldMutex::lock(const Waiter& waiter) {
    for (;;) {
        SharedWorld* target = shared_.load(std::memory_order_acquire);
        if (target && target->lost()) {
            // Its lock excludes nobody any more. Once no thread of this
            // process is inside it, the first to have the own mutex moves the
            // process to its own world; the others find it moved.
            target->waitForHoldersHere();
            own_.lock();
            if (shared_.load(std::memory_order_acquire) == target) Emulator::instance().leaveLostWorld();
            if (shared_.load(std::memory_order_acquire) == nullptr) {
                heldByThisThread = nullptr;
                return true;
            }
            own_.unlock();
            continue;
        }
        if (target) {
            if (!target->lock(waiter)) {
                if (target->lost()) continue;
                return false;
            }
            if (target->lost()) {
                // Had on the zero word of memory cut short meanwhile.
                target->unlock();
                continue;
            }
        } else {
            own_.lock();
        }
        if (shared_.load(std::memory_order_acquire) == target) {
            heldByThisThread = target;
            return true;
        }
        // The process moved to another world while this thread waited.
        if (target) {
            target->unlock();
        } else {
            own_.unlock();
        }
    }
}

void WorldMutex::unlock() {
    SharedWorld* const held = heldByThisThread;
    heldByThisThread = nullptr;
    if (held) {
        held->unlock();
    } else {
        own_.unlock();
    }
}

Emulator& Emulator::instance() {
    // Never destroyed: the host's poll thread may still read while the
    // process exits.
    static Emulator* const world = new Emulator;
    return *world;
}

Emulator::Emulator() : own_(new WorldState), state_(own_) {
    const char* text = std::getenv("VELMORA_EMULATOR");
    fromEnvironment_ = text != nullptr;
    process::atFork(prepareFork, resumeParent, startChild);
    // Not through LockedWorld, which asks for the instance being made here;
    // the own world's lock always comes.
    if (worldLock.lock(Waiter{})) {
        reset(text ? text : "");
        worldLock.unlock();
    }
    sayWhatWasSaid();
    constructed.store(this);
}

void Emulator::say(const std::string& line) {
    const std::lock_guard<std::mutex> guard(saidLock);
    said += "velmora emulator: " + line + "\n";
    anythingSaid.store(true, std::memory_order_release);
}

void Emulator::sayWhatWasSaid() {
    if (!anythingSaid.load(std::memory_order_acquire)) return;
    std::string lines;
    {
        const std::lock_guard<std::mutex> guard(saidLock);
        lines.swap(said);
        anythingSaid.store(false, std::memory_order_relaxed);
    }
    if (!lines.empty()) std::fputs(lines.c_str(), stderr);
}

void Emulator::prepareFork() {
    // The child gets the process's own world whole: no thread of the parent
    // is inside it at the fork, and none is moving the process between worlds.
    if (constructed.load()) worldLock.own_.lock();
    saidLock.lock();
}

void Emulator::resumeParent() {
    saidLock.unlock();
    if (constructed.load()) worldLock.own_.unlock();
}

void Emulator::startChild() {
    said.clear();  // the parent's to say
    anythingSaid.store(false);
    saidLock.unlock();
    Emulator* emulator = constructed.load();
    if (!emulator) return;
    // The parent's threads are not in the child: nothing waits on the
    // condition, and nothing the child does may wait for them. A child of a
    // member is no member; it goes on in its own world.
    new (&emulator->waitersWake_) std::condition_variable;
    if (emulator->shared_) emulator->dropShared();
    for (AdapterWaits& waits : emulator->own_->waits) waits.clear();
    emulator->deferredCloses_.store(0);
    worldLock.own_.unlock();
}

void Emulator::leaveAtExit() {
    LockedWorld world;
    // A world held by a stopped member is left to the others to clean up
    // once this process is gone.
    if (!world.enter()) return;
    leaveShared();
}

void Emulator::catchUp() {
    stopPoint(VEMU_STOP_LOCKED);
    if (shared_) shared_->maintain();
    closeDeferred();
    AdapterNodes nodes(*this);
    state_->buses.advanceTo(state_->clock.nowNs(), nodes);
}

uint32_t Emulator::me() const { return shared_ ? shared_->me() : 0; }

bool Emulator::waitFor(LockedWorld& lock, uint64_t deadlineNs) {
    if (!shared_) {
        // The own world's lock is worldLock.own_ itself.
        std::unique_lock<std::mutex> own(worldLock.own_, std::adopt_lock);
        if (deadlineNs) {
            waitersWake_.wait_until(own, state_->clock.wallTimeOf(deadlineNs));
        } else {
            waitersWake_.wait(own);
        }
        own.release();
        if (worldLock.shared_.load(std::memory_order_acquire) != nullptr) {
            // The process moved to a shared world meanwhile: its lock instead.
            worldLock.own_.unlock();
            if (!lock.relock()) return false;
        }
    } else {
        SharedWorld* world = shared_;
        const uint32_t seen = world->wakeWord();
        const uint64_t now = state_->clock.nowNs();
        const uint64_t left = deadlineNs == 0 ? kLongestSharedWaitNs : deadlineNs > now ? deadlineNs - now : 0;
        lock.unlock();
        world->wait(seen, std::min(left, kLongestSharedWaitNs));
        if (!lock.relock()) return false;
    }
    catchUp();
    return true;
}

void Emulator::notifyWaiters() {
    if (shared_) {
        shared_->wakeAfterUnlock();
    } else {
        waitersWake_.notify_all();
    }
}

void Emulator::abortInProcess(uint32_t link, Direction direction) {
    if (link < kAdapterCount) localAborts_[link][direction == Direction::Read ? 0 : 1].fetch_add(1);
}

void Emulator::closeLater(uint32_t link) {
    if (link >= kAdapterCount) return;
    abortInProcess(link, Direction::Read);
    abortInProcess(link, Direction::Write);
    deferredCloses_.fetch_or(1u << link);
}

void Emulator::closeDeferred() {
    if (deferredCloses_.load(std::memory_order_relaxed) == 0) return;
    uint32_t links = deferredCloses_.exchange(0);
    for (uint32_t link = 0; links; ++link, links >>= 1)
        if (links & 1) close(link);
}

void Emulator::stopPoint(uint32_t point) {
    uint32_t armed = point;
    if (stopAt_.load(std::memory_order_relaxed) == point && stopAt_.compare_exchange_strong(armed, 0))
        process::stopSelf();
}

bool Emulator::stopAt(uint32_t point) {
    if ((point != 0 && point != VEMU_STOP_LOCKED && point != VEMU_STOP_JOINING_BUS) || !process::canStopSelf())
        return false;
    stopAt_.store(point);
    return true;
}

bool Emulator::reset(std::string_view config) {
    bool joined = false;
    const bool entered = enterWorld(config, false, joined);
    if (joined) return reportJoin(config);
    if (shared_) shared_->setRecipe(config);
    return build(config) && entered;
}

bool Emulator::joinDefaultWorld() {
    if (fromEnvironment_ || !SharedWorld::available()) return false;
    return reset(defaultWorldText()) && shared_;
}

bool Emulator::configure(std::string_view config) {
    bool joined = false;
    const std::optional<std::string_view> value = sharedItem(config);
    const std::optional<WorldRequest> request = value ? worldRequest(*value) : std::nullopt;
    // A bad name is reported with the other items and moves nothing.
    const bool moving = request && !(shared_ && shared_->name() == request->name);
    const bool entered = !moving || enterWorld(config, true, joined);
    if (joined) return reportJoin(config);
    if (moving && shared_) shared_->setRecipe(config);
    return applyConfiguration(*this, config) && entered;
}

bool Emulator::reportJoin(std::string_view config) const {
    // Items that the world was built with are in force, though not applied.
    const std::string ignored = itemsNotIn(config, shared_->recipe());
    if (ignored.empty()) return true;
    say("joined shared world \"" + shared_->name() + "\"; not applied: " + ignored);
    return false;
}

bool Emulator::enterWorld(std::string_view config, bool fromCurrent, bool& joined) {
    const std::optional<std::string_view> value = sharedItem(config);
    const std::optional<WorldRequest> request = value ? worldRequest(*value) : std::nullopt;
    worldError_.clear();
    if (!request) {
        leaveShared();  // a bad name is reported with the other items
        return true;
    }
    if (shared_ && shared_->name() == request->name) {
        joined = true;
        return true;
    }
    leaveShared();
    bool created = false;
    std::string error;
    SharedWorld* world = SharedWorld::enter(*request, created, error);
    if (!world) {
        worldError_ = "cannot join shared world \"" + request->name + "\": " + error;
        say(worldError_);
        return false;
    }
    entered_.push_back(world);
    if (created && fromCurrent) {
        WorldState& shared = world->state();
        shared = *own_;
        shared.clock.setVirtual(false);
        shared.virtualTimeChosen = false;
        for (AdapterWaits& waits : shared.waits) waits.clear();
        for (Adapter& adapter : shared.adapters) adapter.owner = adapter.open ? world->me() : 0;
    }
    // This thread holds the process's own mutex and now the world's lock;
    // threads that wait for the former find the world moved and follow.
    worldLock.shared_.store(world, std::memory_order_release);
    state_ = &world->state();
    shared_ = world;
    WorldMutex::heldByThisThread = world;
    worldLock.own_.unlock();
    joined = !created;
    return true;
}

void Emulator::leaveShared() {
    if (!shared_) return;
    SharedWorld* world = shared_;
    worldLock.own_.lock();
    worldLock.shared_.store(nullptr, std::memory_order_release);
    WorldMutex::heldByThisThread = nullptr;
    world->leave();
    shared_ = nullptr;
    state_ = own_;
    deferredCloses_.store(0);
}

void Emulator::leaveLostWorld() {
    say("shared world \"" + shared_->name() +
        "\" was cut short by another process; this process goes on in a world of its own");
    dropShared();
}

void Emulator::dropShared() {
    worldLock.shared_.store(nullptr, std::memory_order_release);
    shared_ = nullptr;
    state_ = own_;
    deferredCloses_.store(0);
}

bool Emulator::build(std::string_view config) {
    for (Adapter& adapter : state_->adapters) renew(adapter);
    state_->buses.clear();
    // The clock stands at 0 while the configuration is applied, so that a
    // virtual clock and everything configured start at exactly 0.
    state_->clock.restart(true);
    state_->virtualTimeChosen = false;
    attach(0, nullptr, kDefaultPresence);
    const bool applied = applyConfiguration(*this, config);
    if (!state_->virtualTimeChosen) state_->clock.setVirtual(false);
    return applied;
}

void Emulator::renew(Adapter& adapter) {
    // Calls waiting with the world unlocked outlive the slot's renewal: they
    // find their epoch moved on, so they give up, and their counts are kept
    // apart from the slot.
    const uint64_t writingEpoch = adapter.writing.epoch + 1;
    const uint64_t readingEpoch = adapter.reading.epoch + 1;
    std::destroy_at(&adapter);
    std::construct_at(&adapter);
    adapter.writing.epoch = writingEpoch;
    adapter.reading.epoch = readingEpoch;
    notifyWaiters();
}

void Emulator::setDefaultIdentity(unsigned adapter, uint8_t* identity) const {
    char text[VEMU_IDENTITY_SIZE + 1];
    std::snprintf(text, sizeof text, "VM2CH16%09u", 100000000u + adapter);
    std::memcpy(identity, text, VEMU_IDENTITY_SIZE);
}

bool Emulator::attach(unsigned index, const uint8_t* identity, uint8_t presence) {
    Adapter* adapter = slot(index);
    if (!adapter) return false;
    if (!adapter->attached) {
        renew(*adapter);
        adapter->attached = adapter->plugged = true;
        char ownBus[8];
        std::snprintf(ownBus, sizeof ownBus, "a%u", index);
        for (uint8_t channel = 0; channel < kChannelCount; ++channel) joinBus({uint8_t(index), channel}, ownBus);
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
    unplug(index);
    for (uint8_t channel = 0; channel < kChannelCount; ++channel) leaveBus({uint8_t(index), channel});
    adapter->attached = false;
    return true;
}

bool Emulator::joinBus(ChannelRef ref, std::string_view name) {
    const size_t bus = state_->buses.busIndex(name);
    channelOf(ref).bus = bus;
    if (bus == kNoBus) return false;
    stopPoint(VEMU_STOP_JOINING_BUS);
    state_->buses.addMember(bus, ref);
    return true;
}

void Emulator::leaveBus(ChannelRef ref) {
    Channel& channel = channelOf(ref);
    if (!state_->buses.isBus(channel.bus)) return;
    state_->buses.removeMember(channel.bus, ref);
    channel.bus = kNoBus;
    channel.transmitting = false;
}

bool Emulator::wire(unsigned index, unsigned channel, std::string_view bus) {
    if (!attached(index) || channel >= kChannelCount || bus.empty() || bus.size() > VEMU_BUS_NAME_MAX) return false;
    const ChannelRef ref{uint8_t(index), uint8_t(channel)};
    leaveBus(ref);
    return joinBus(ref, bus);
}

Adapter* Emulator::attached(unsigned index) {
    Adapter* adapter = slot(index);
    return adapter && adapter->attached ? adapter : nullptr;
}

}  // namespace vemu

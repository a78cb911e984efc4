// SPDX-License-Identifier: MIT
// Construction of the world: the one instance, reset to the state at load,
// and adapters attached into and detached from their slots.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "config_text.h"
#include "emulator.h"
#include "shared_world.h"

namespace vemu {
namespace {

constexpr uint8_t kDefaultPresence = 0x03;
constexpr const char* kDefaultSharedWorld = "shared=velmora; adapters=2; bus.velmora=0:0,0:1,1:0,1:1";
// A waiter in a shared world looks around at least this often, so that a
// wake-up lost with a dead process delays it, never strands it.
constexpr uint64_t kLongestSharedWaitNs = 100000000;

std::atomic<Emulator*> constructed{nullptr};

// A process leaves its shared world when it exits or unloads the emulator.
struct LeaveAtExit {
    ~LeaveAtExit() {
        if (Emulator* emulator = constructed.load()) emulator->leaveAtExit();
    }
} leaveAtExit;

}  // namespace

void WorldMutex::lock() {
    for (;;) {
        SharedWorld* target = shared_.load(std::memory_order_acquire);
        if (target) {
            target->lock();
        } else {
            own_.lock();
        }
        if (shared_.load(std::memory_order_acquire) == target) return;
        // The process moved to another world while this thread waited.
        if (target) {
            target->unlock();
        } else {
            own_.unlock();
        }
    }
}

void WorldMutex::unlock() {
    if (SharedWorld* target = shared_.load(std::memory_order_acquire)) {
        target->unlock();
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
    Lock lock(mutex_);
    reset(text ? text : "");
    constructed.store(this);
}

void Emulator::leaveAtExit() {
    Lock lock(mutex_);
    leaveShared();
}

void Emulator::catchUp() {
    if (shared_) shared_->maintain();
    advanceTo(state_->clock.nowNs());
}

uint32_t Emulator::me() const { return shared_ ? shared_->me() : 0; }

void Emulator::waitFor(Lock& lock, uint64_t deadlineNs) {
    if (!shared_) {
        if (deadlineNs) {
            waitersWake_.wait_until(lock, state_->clock.wallTimeOf(deadlineNs));
        } else {
            waitersWake_.wait(lock);
        }
        return;
    }
    SharedWorld* world = shared_;
    const uint32_t seen = world->wakeWord();
    const uint64_t now = state_->clock.nowNs();
    const uint64_t left = deadlineNs == 0 ? kLongestSharedWaitNs : deadlineNs > now ? deadlineNs - now : 0;
    lock.unlock();
    world->wait(seen, std::min(left, kLongestSharedWaitNs));
    lock.lock();
    catchUp();
}

void Emulator::notifyWaiters() {
    if (shared_) {
        shared_->wake();
    } else {
        waitersWake_.notify_all();
    }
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
    return reset(kDefaultSharedWorld) && shared_;
}

bool Emulator::configure(std::string_view config) {
    bool joined = false;
    const std::optional<std::string_view> name = sharedItem(config);
    // A bad name is reported with the other items and moves nothing.
    const bool moving = name && validSharedName(*name) && !(shared_ && shared_->name() == *name);
    const bool entered = !moving || enterWorld(config, true, joined);
    if (joined) return reportJoin(config);
    if (moving && shared_) shared_->setRecipe(config);
    return applyConfiguration(*this, config) && entered;
}

bool Emulator::reportJoin(std::string_view config) const {
    // Items that the world was built with are in force, though not applied.
    const std::string ignored = itemsNotIn(config, shared_->recipe());
    if (ignored.empty()) return true;
    std::fprintf(stderr, "velmora emulator: joined shared world \"%s\"; not applied: %s\n", shared_->name().c_str(),
                 ignored.c_str());
    return false;
}

bool Emulator::enterWorld(std::string_view config, bool fromCurrent, bool& joined) {
    const std::optional<std::string_view> name = sharedItem(config);
    if (!name || !validSharedName(*name)) {
        leaveShared();  // a bad name is reported with the other items
        return true;
    }
    if (shared_ && shared_->name() == *name) {
        joined = true;
        return true;
    }
    leaveShared();
    bool created = false;
    std::string error;
    SharedWorld* world = SharedWorld::enter(*name, created, error);
    if (world) entered_.push_back(world);
    if (!world) {
        std::fprintf(stderr, "velmora emulator: ignoring \"shared=%.*s\": %s\n", int(name->size()), name->data(),
                     error.c_str());
        return false;
    }
    if (created && fromCurrent) {
        WorldState& shared = world->state();
        shared = *own_;
        shared.clock.setVirtual(false);
        shared.virtualTimeChosen = false;
        for (Adapter& adapter : shared.adapters) adapter.owner = adapter.open ? world->me() : 0;
    }
    // This thread holds the process's own mutex and now the world's lock;
    // threads that wait for the former find the world moved and follow.
    mutex_.shared_.store(world, std::memory_order_release);
    state_ = &world->state();
    shared_ = world;
    mutex_.own_.unlock();
    joined = !created;
    return true;
}

void Emulator::leaveShared() {
    if (!shared_) return;
    SharedWorld* world = shared_;
    mutex_.own_.lock();
    mutex_.shared_.store(nullptr, std::memory_order_release);
    world->leave();
    world->unlock();
    shared_ = nullptr;
    state_ = own_;
}

bool Emulator::build(std::string_view config) {
    for (Adapter& adapter : state_->adapters) renew(adapter);
    state_->busCount = 0;
    state_->generatorCount = 0;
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
    // keep their count and find their epoch moved on, so they give up.
    const LinkDirection writing{0, 0, adapter.writing.hung, adapter.writing.epoch + 1};
    const LinkDirection reading{0, 0, adapter.reading.hung, adapter.reading.epoch + 1};
    const uint32_t blockedWrites = adapter.blockedWrites;
    std::destroy_at(&adapter);
    std::construct_at(&adapter);
    adapter.writing = writing;
    adapter.reading = reading;
    adapter.blockedWrites = blockedWrites;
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

Adapter* Emulator::attached(unsigned index) {
    Adapter* adapter = slot(index);
    return adapter && adapter->attached ? adapter : nullptr;
}

}  // namespace vemu

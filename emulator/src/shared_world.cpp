// SPDX-License-Identifier: MIT
// Shared worlds: entering and leaving one, its lock waited for in bounded
// slices, telling live members from dead ones, releasing what a dead member
// left, checking a world's counts and indices before it is used, and
// repairing them when a process died holding the lock.
#include "shared_world.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <new>

#include "process.h"

namespace vemu {
namespace {

constexpr uint64_t kMagic = 0x564d45574f524c44ull;  // "VMEWORLD"
constexpr uint64_t kLayout = layoutHash<SharedRegion>();
constexpr uint64_t kSweepPeriodNs = 50000000;  // dead members are looked for every 50 ms
constexpr uint64_t kLockSliceNs = 20000000;    // a waiter for the lock looks around this often
constexpr uint64_t kStallNs = 1000000000;      // a wait this long tells of a holder that does not go on
constexpr int kEnterAttempts = 2000;           // about 2 s of 1 ms pauses while the name changes hands

uint64_t steadyNs() {
    return uint64_t(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

std::string number(uint64_t value) { return std::to_string(value); }

}  // namespace

SharedWorld* SharedWorld::enter(const WorldRequest& request, bool& created, std::string& error) {
    std::unique_ptr<SharedWorld> world(new SharedWorld);
    world->name_ = request.name;
    world->group_ = request.group;
    for (int attempt = 0; attempt < kEnterAttempts; ++attempt) {
        error.clear();
        if (!world->mapRegion(created, error)) {
            if (!error.empty()) return nullptr;
            pause();
            continue;
        }
        SharedRegion& region = *world->region_;
        if (created) {
            world->build();
        } else {
            if (!world->madeByThisBuild()) {
                error = "a world of that name made by another build of the emulator is in use";
                world->unmapRegion();
                return nullptr;
            }
            world->member_ = world->reserveSlot();
            if (world->member_ == kMaxMembers + 1) {
                error = "the world has its 16 processes already";
                world->unmapRegion();
                return nullptr;
            }
            if (!world->lock(Waiter{})) {
                error = "its lock was not had within a second";
                world->dropMark();
                world->unmapRegion();
                return nullptr;
            }
            world->maintain();
            const std::string problem = checkWorld(region.world, false);
            if (!problem.empty()) {
                error = "it is corrupt (" + problem + ")";
                world->unlock();
                world->dropMark();
                world->unmapRegion();
                return nullptr;
            }
            world->sweep();
            // A world whose members all died without leaving is built anew.
            created = std::none_of(region.memberActive, region.memberActive + kMaxMembers,
                                   [](uint32_t active) { return active != 0; });
        }
        if (world->member_ == kMaxMembers) {
            // Where the slots' marks are not the system's: a free one, now that the world is locked.
            const uint32_t* free = std::find(region.memberActive, region.memberActive + kMaxMembers, 0u);
            if (free == region.memberActive + kMaxMembers) {
                error = "the world has its 16 processes already";
                world->unlock();
                world->unmapRegion();
                return nullptr;
            }
            world->member_ = unsigned(free - region.memberActive);
        } else if (region.memberActive[world->member_]) {
            // The slot's last process died without leaving.
            world->release(world->member_ + 1);
        }
        region.memberActive[world->member_] = 1;
        region.memberProcess[world->member_] = world->process_;
        world->lastSweepNs_ = steadyNs();
        return world.release();
    }
    error = "the world's name stayed busy";
    return nullptr;
}

bool SharedWorld::madeByThisBuild() const { return region_->magic == kMagic && region_->layout == kLayout; }

void SharedWorld::build() {
    new (region_) SharedRegion;
    region_->magic = kMagic;
    region_->layout = kLayout;
    member_ = reserveSlot();
    initLock();
    lockRegion(kLockSliceNs);
    holdersHere_.fetch_add(1, std::memory_order_acq_rel);
    region_->holder.store(process_, std::memory_order_relaxed);
    region_->ready.store(1, std::memory_order_release);
    finishBuild();
}

bool SharedWorld::lock(const Waiter& waiter) {
    uint64_t start = 0;  // read only once the lock is found taken
    for (;;) {
        if (lost()) return false;
        const LockResult result = lockRegion(kLockSliceNs);
        if (result == LockResult::Locked || result == LockResult::HolderDied) {
            holdersHere_.fetch_add(1, std::memory_order_acq_rel);
            if (result == LockResult::HolderDied) holderDied_ = true;
            region_->holder.store(process_, std::memory_order_relaxed);
            if (stalled_.load(std::memory_order_relaxed)) stalled_.store(false, std::memory_order_relaxed);
            return true;
        }
        if (result == LockResult::Broken) return false;
        if (start == 0) start = steadyNs() - kLockSliceNs;
        if (steadyNs() - start >= kStallNs) reportStall();
        if (waiter.abandoned() || (!waiter.patient() && stalled_.load(std::memory_order_relaxed))) return false;
    }
}

void SharedWorld::reportStall() {
    if (stalled_.exchange(true)) return;
    const uint32_t holder = region_->holder.load(std::memory_order_relaxed);
    const std::string who = holder == 0 ? "has been held for over a second"
                            : process::stopped(holder)
                                ? "is held by process " + number(holder) + ", which is stopped"
                                : "has been held by process " + number(holder) + " for over a second";
    // Said at once: this thread does not hold the world.
    std::fprintf(stderr, "velmora emulator: shared world \"%s\" %s; reads wait for it, other calls give up\n",
                 name_.c_str(), who.c_str());
}

void SharedWorld::unlock() {
    const bool wakeDue = wakeDue_;
    wakeDue_ = false;
    region_->holder.store(0, std::memory_order_relaxed);
    unlockRegion();
    if (wakeDue) wake();
    holdersHere_.fetch_sub(1, std::memory_order_acq_rel);
}

void SharedWorld::waitForHoldersHere() const {
    while (holdersHere_.load(std::memory_order_acquire) != 0) pause();
}

void SharedWorld::maintain() {
    if (holderDied_) {
        holderDied_ = false;
        checkWorld(state(), true);
        sweep();
        return;
    }
    if (steadyNs() - lastSweepNs_ >= kSweepPeriodNs) sweep();
}

bool SharedWorld::alive(uint32_t member) const {
    if (member == 0 || member > kMaxMembers || !region_->memberActive[member - 1]) return false;
    return member == me() || markHeld(member - 1);
}

void SharedWorld::sweep() {
    lastSweepNs_ = steadyNs();
    for (uint32_t member = 1; member <= kMaxMembers; ++member) {
        if (!region_->memberActive[member - 1] || alive(member)) continue;
        release(member);
        region_->memberActive[member - 1] = 0;
    }
}

void SharedWorld::release(uint32_t member) {
    WorldState& world = state();
    for (unsigned index = 0; index < kAdapterCount; ++index) {
        Adapter& adapter = world.adapters[index];
        if (adapter.owner != member) continue;
        adapter.owner = 0;
        adapter.open = false;
        ++adapter.writing.epoch;
        ++adapter.reading.epoch;
        world.waits[index].clear();
        for (Channel& channel : adapter.channels) channel.reset();
        adapter.upload.clear();
    }
    wakeAfterUnlock();
}

void SharedWorld::leave() {
    // A child forked from a member inherits the mapping but is no member.
    if (region_->memberProcess[member_] == process::id()) {
        release(me());
        region_->memberActive[member_] = 0;
        dropMark();
        sweep();
        if (std::none_of(region_->memberActive, region_->memberActive + kMaxMembers,
                         [](uint32_t active) { return active != 0; }))
            removeName();
    }
    unlock();
    releaseName();
}

std::string checkWorld(WorldState& world, bool repair) {
    std::string first;
    // True when the rule holds; otherwise the first broken one is kept to
    // say, and the caller either returns it or repairs.
    const auto holds = [&](bool ok, const auto& describe) {
        if (!ok && first.empty()) first = describe();
        return ok;
    };
    for (unsigned a = 0; a < kAdapterCount; ++a) {
        Adapter& adapter = world.adapters[a];
        if (!holds(adapter.upload.valid(), [&] { return "adapter " + number(a) + " upload queue"; })) {
            if (!repair) return first;
            adapter.upload.repair();
        }
        if (!holds(adapter.log.valid(), [&] { return "adapter " + number(a) + " call log"; })) {
            if (!repair) return first;
            adapter.log.repair();
        }
        if (!holds(adapter.owner <= kMaxMembers, [&] { return "adapter " + number(a) + " owner"; })) {
            if (!repair) return first;
            adapter.owner = 0;
        }
        for (unsigned c = 0; c < kChannelCount; ++c) {
            Channel& channel = adapter.channels[c];
            if (!holds(channel.txQueue.valid(),
                       [&] { return "channel " + number(a) + ":" + number(c) + " transmit queue"; })) {
                if (!repair) return first;
                channel.txQueue.repair();
            }
        }
    }
    WorldChannels channels(world);
    const std::string buses = world.buses.check(repair, channels);
    return first.empty() ? buses : first;
}

}  // namespace vemu

// SPDX-License-Identifier: MIT
// Shared worlds: entering and leaving one, telling live members from dead
// ones, releasing what a dead member left, and repairing the world when a
// process died holding its lock.
#include "shared_world.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <new>

namespace vemu {
namespace {

constexpr uint64_t kMagic = 0x564d45574f524c44ull;  // "VMEWORLD"
constexpr uint64_t kSweepPeriodNs = 50000000;       // dead members are looked for every 50 ms

uint64_t steadyNs() {
    return uint64_t(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// What must match for two builds of the emulator to share one world.
constexpr uint64_t kLayout = uint64_t(sizeof(SharedRegion)) << 32 | sizeof(WorldState) << 8 | kMaxMembers;

}  // namespace

SharedWorld* SharedWorld::enter(std::string_view name, bool& created, std::string& error) {
    std::unique_ptr<SharedWorld> world(new SharedWorld);
    world->name_ = std::string(name);
    for (int attempt = 0; attempt < 100; ++attempt) {
        error.clear();
        if (!world->mapRegion(created, error)) {
            if (!error.empty()) return nullptr;
            pause();
            continue;
        }
        SharedRegion& region = *world->region_;
        if (created) {
            new (&region) SharedRegion;
            region.magic = kMagic;
            region.layout = kLayout;
            world->initLock();
            world->lock();
            region.ready.store(1, std::memory_order_release);
        } else {
            if (region.magic != kMagic || region.layout != kLayout) {
                error = "a world of that name made by another build of the emulator exists";
                world->unmapRegion();
                return nullptr;
            }
            world->lock();
            if (region.retired) {
                // Its last member is leaving; the name will be free again.
                world->unlock();
                world->unmapRegion();
                pause();
                continue;
            }
            world->sweep();
            // A world whose members all died without leaving is built anew.
            created = std::none_of(region.memberActive, region.memberActive + kMaxMembers,
                                   [](uint32_t active) { return active != 0; });
        }
        const uint32_t* free = std::find(region.memberActive, region.memberActive + kMaxMembers, 0u);
        if (free == region.memberActive + kMaxMembers || !world->holdMark(unsigned(free - region.memberActive))) {
            error = free == region.memberActive + kMaxMembers ? "the world has its 16 processes already"
                                                              : "cannot mark this process as a member";
            world->unlock();
            world->unmapRegion();
            return nullptr;
        }
        world->member_ = unsigned(free - region.memberActive);
        region.memberActive[world->member_] = 1;
        region.memberProcess[world->member_] = processId();
        world->lastSweepNs_ = steadyNs();
        return world.release();
    }
    error = "the world's name stayed busy";
    return nullptr;
}

void SharedWorld::lock() {
    if (lockRegion()) holderDied_ = true;
}

void SharedWorld::maintain() {
    if (holderDied_) {
        holderDied_ = false;
        repair();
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
    for (Adapter& adapter : world.adapters) {
        if (adapter.owner != member) continue;
        adapter.owner = 0;
        adapter.open = false;
        ++adapter.writing.epoch;
        ++adapter.reading.epoch;
        adapter.writing.hung = adapter.reading.hung = adapter.blockedWrites = 0;
        for (Channel& channel : adapter.channels) channel.reset();
        adapter.upload.clear();
    }
    wake();
}

void SharedWorld::leave() {
    // A child forked from a member inherits the mapping but is no member.
    if (region_->memberProcess[member_] != processId()) return;
    release(me());
    region_->memberActive[member_] = 0;
    dropMark();
    sweep();
    if (std::none_of(region_->memberActive, region_->memberActive + kMaxMembers,
                     [](uint32_t active) { return active != 0; })) {
        // Joiners that come late must not use a world whose name is gone.
        if (removeName()) region_->retired = 1;
    }
}

void SharedWorld::repair() {
    // The holder may have died anywhere in an update: every count and index
    // is brought back in range, and the bus membership, the one structure
    // kept in two places, is rebuilt from the channels.
    WorldState& world = state();
    world.busCount = std::min<uint32_t>(world.busCount, kMaxBuses);
    world.generatorCount = std::min<uint32_t>(world.generatorCount, kMaxGenerators);
    for (uint32_t b = 0; b < world.busCount; ++b) {
        Bus& bus = world.buses[b];
        bus.name[VEMU_BUS_NAME_MAX] = '\0';
        bus.memberCount = 0;
        const Transmission& current = bus.current;
        if (current.active && (current.fromGenerator ? current.generator >= world.generatorCount
                                                     : current.source.adapter >= kAdapterCount ||
                                                           current.source.channel >= kChannelCount))
            bus.current.active = false;
    }
    for (uint8_t a = 0; a < kAdapterCount; ++a) {
        Adapter& adapter = world.adapters[a];
        adapter.upload.repair();
        adapter.log.repair();
        for (uint8_t c = 0; c < kChannelCount; ++c) {
            Channel& channel = adapter.channels[c];
            channel.txQueue.repair();
            if (channel.bus >= world.busCount) channel.bus = kNoBus;
            if (adapter.attached && channel.bus != kNoBus) world.buses[channel.bus].add({a, c});
        }
    }
    for (uint32_t g = 0; g < world.generatorCount; ++g) {
        Generator& generator = world.generators[g];
        if (generator.bus >= world.busCount) generator.active = false;
        generator.identifierSpan = std::max<uint32_t>(generator.identifierSpan, 1);
    }
}

}  // namespace vemu

// SPDX-License-Identifier: MIT
// A world shared between processes: the world's state in named shared
// memory behind a robust process-shared lock, the member processes that use
// it, who may join it, and what a member that died, stopped or cut the
// memory short leaves behind.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "config_text.h"
#include "emulator.h"
#include "process.h"
#include "world_layout.h"

namespace vemu {

constexpr unsigned kMaxMembers = 16;

// The bytes under the name: a header, then the world itself.
struct SharedRegion {
    SharedRegion() {}

    uint64_t magic = 0;
    uint64_t layout = 0;             // layoutHash<SharedRegion>() of the build that made it
    std::atomic<uint32_t> ready;     // set once the creator has built the world
    std::atomic<uint32_t> wake;      // moves on every notification; waiters sleep on it
    std::atomic<uint32_t> holder;    // the process that holds the lock, 0 when none
    std::atomic<uint32_t> lockWord;  // where the system has no lock of its own to name: 0 free, else its holder
    uint32_t slotGeneration[kMaxMembers] = {};  // moves on each time a process takes the member slot
    uint32_t memberActive[kMaxMembers] = {};
    uint32_t memberProcess[kMaxMembers] = {};
    char recipe[1024] = {};  // the configuration text the world was built from, cut short if longer
    WorldState world;
};

VEMU_LAYOUT(SharedRegion, VEMU_FIELD(SharedRegion, magic), VEMU_FIELD(SharedRegion, layout),
            VEMU_FIELD(SharedRegion, ready), VEMU_FIELD(SharedRegion, wake), VEMU_FIELD(SharedRegion, holder),
            VEMU_FIELD(SharedRegion, lockWord), VEMU_FIELD(SharedRegion, slotGeneration),
            VEMU_FIELD(SharedRegion, memberActive), VEMU_FIELD(SharedRegion, memberProcess),
            VEMU_FIELD(SharedRegion, recipe), VEMU_FIELD(SharedRegion, world));

class SharedWorld {
public:
    // Opens the world asked for, creating it when no live process uses it;
    // returns it locked, this process a member, or nullptr with a reason in
    // error. The caller keeps it for the life of the process: a thread may
    // still sleep on its lock or wake word after the process moved elsewhere.
    static SharedWorld* enter(const WorldRequest& request, bool& created, std::string& error) VEMU_REQUIRES(worldLock);
    // False where the operating system's part is not built.
    static bool available();

    const std::string& name() const { return name_; }
    WorldState& state() VEMU_REQUIRES(worldLock) { return region_->world; }
    uint32_t me() const { return member_ + 1; }
    std::string_view recipe() const VEMU_REQUIRES(worldLock) { return region_->recipe; }
    void setRecipe(std::string_view text) VEMU_REQUIRES(worldLock) {
        const size_t length = std::min(text.size(), sizeof region_->recipe - 1);
        text.copy(region_->recipe, length);
        region_->recipe[length] = '\0';
    }

    // Waits for the lock in short slices. A wait that passes a second says,
    // once for the stall, which process holds the world and whether it is
    // stopped, and gives up; so does one whose waiter is abandoned, and,
    // after one slice, any wait while this process knows the world is held.
    // A patient waiter (a read) gives up only when it is abandoned.
    bool lock(const Waiter& waiter);
    void unlock();
    // Sleeps until the wake word moves from seen or timeoutNs passes.
    void wait(uint32_t seen, uint64_t timeoutNs);
    uint32_t wakeWord() const { return region_->wake.load(std::memory_order_acquire); }
    // Under the lock: waiters are woken once the lock is released, so that
    // no system call is made while it is held.
    void wakeAfterUnlock() { wakeDue_ = true; }
    // True once the memory was cut short under this process (its pages are
    // then zeros of its own). The lock word is then zero too and excludes
    // nobody: lock() gives up, and a thread that moves the process off the
    // world first waits until no thread of this process holds it.
    bool lost() const;
    void waitForHoldersHere() const;

    // Under the lock, on every call: repairs the world after a holder died
    // holding the lock, and now and then releases what dead members left.
    void maintain() VEMU_REQUIRES(worldLock);
    // True for the member number of a live member process.
    bool alive(uint32_t member) const VEMU_REQUIRES(worldLock);
    // Releases a member's links: closed, queued frames discarded, waiting
    // calls counted off.
    void release(uint32_t member) VEMU_REQUIRES(worldLock);
    // Under the lock: this process leaves, the last one removing the name,
    // and lets go of the lock.
    void leave() VEMU_REQUIRES(worldLock);

private:
    enum class LockResult { Locked, HolderDied, Busy, Broken };

    SharedWorld() = default;

    bool madeByThisBuild() const;

    void wake();
    void reportStall();
    void sweep() VEMU_REQUIRES(worldLock);
    // Builds the world in the region this process has to itself.
    void build();

    // The operating system's part (shared_world_posix.cpp,
    // shared_world_windows.cpp). mapRegion: false with an empty error when
    // the name changed meanwhile and is to be tried again.
    bool mapRegion(bool& created, std::string& error);
    void finishBuild();  // the world is ready: others may use it
    void unmapRegion();
    // Removes the name, unless other processes use the world or the system
    // removes it with the last handle; then releaseName lets go of it.
    void removeName();
    void releaseName();
    LockResult lockRegion(uint64_t timeoutNs);
    bool holderAlive(uint32_t lockToken) const;
    void unlockRegion();
    void initLock();
    // A member slot of this process's own before it has the lock, where the
    // slots' marks are the system's; kMaxMembers where a slot is chosen under
    // the lock instead, kMaxMembers + 1 when every slot is taken.
    unsigned reserveSlot();
    bool holdMark(unsigned member);
    void dropMark();
    bool markHeld(unsigned member) const;
    static void pause();

    std::string name_;
    bool group_ = false;
    // The process that entered; no system call under the lock asks again.
    // A forked child, whose id differs, never locks the world.
    const uint32_t process_ = process::id();
    SharedRegion* region_ = nullptr;
    intptr_t handle_ = -1;
    intptr_t lockHandle_ = -1;       // where the system names the lock apart from the memory
    unsigned member_ = kMaxMembers;  // none until entered
    uint32_t lockToken_ = 0;         // what this process writes in the lock word
    bool holderDied_ = false;
    bool wakeDue_ = false;
    uint64_t lastSweepNs_ = 0;
    std::atomic<bool> stalled_{false};      // a wait of this process passed a second since it last had the lock
    std::atomic<uint32_t> holdersHere_{0};  // threads of this process holding the lock, known apart from the word
    // Where the region is mapped, for the bus-error handler: a record that
    // outlives this object, since the handler may read it at any time.
    struct Mapping* mapping_ = nullptr;
};

// The world's counts and indices in range, whatever bytes it holds: the
// first that is not, in words, or an empty string. With repair, each is
// brought back in range instead, and the buses' lists of channels, the one
// structure kept in two places, rebuilt from the channels' records.
std::string checkWorld(WorldState& world, bool repair);

}  // namespace vemu

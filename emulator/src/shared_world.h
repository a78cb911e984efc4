// SPDX-License-Identifier: MIT
// A world shared between processes: the world's state in named shared
// memory behind a robust process-shared lock, the member processes that use
// it, and what a member that died leaves behind.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "emulator.h"

namespace vemu {

constexpr unsigned kMaxMembers = 16;

// The bytes under the name: a header, then the world itself.
struct SharedRegion {
    SharedRegion() {}

    uint64_t magic = 0;
    uint64_t layout = 0;          // sizes of what follows: a differently built emulator does not join
    std::atomic<uint32_t> ready;  // set once the creator has built the world
    uint32_t retired = 0;         // the last member left; the name is gone or going
    std::atomic<uint32_t> wake;   // moves on every notification; waiters sleep on it
    alignas(64) unsigned char lock[64];
    uint32_t memberActive[kMaxMembers] = {};
    uint32_t memberProcess[kMaxMembers] = {};
    char recipe[1024] = {};  // the configuration text the world was built from, cut short if longer
    WorldState world;
};

class SharedWorld {
public:
    // Opens the world NAME, creating it when no live process has it; returns
    // it locked, this process a member, or nullptr with a reason in error.
    // The caller keeps it for the life of the process: a thread may still
    // sleep on its lock or wake word after the process moved elsewhere.
    static SharedWorld* enter(std::string_view name, bool& created, std::string& error);
    // False where the operating system's part is not built.
    static bool available();

    const std::string& name() const { return name_; }
    WorldState& state() { return region_->world; }
    uint32_t me() const { return member_ + 1; }
    std::string_view recipe() const { return region_->recipe; }
    void setRecipe(std::string_view text) {
        const size_t length = std::min(text.size(), sizeof region_->recipe - 1);
        text.copy(region_->recipe, length);
        region_->recipe[length] = '\0';
    }

    void lock();
    void unlock();
    // Sleeps until the wake word moves from seen or timeoutNs passes.
    void wait(uint32_t seen, uint64_t timeoutNs);
    uint32_t wakeWord() const { return region_->wake.load(std::memory_order_acquire); }
    void wake();

    // Under the lock, on every call: repairs the world after a holder died
    // holding the lock, and now and then releases what dead members left.
    void maintain();
    // True for the member number of a live member process.
    bool alive(uint32_t member) const;
    // Releases a member's links: closed, queued frames discarded, waiting
    // calls counted off.
    void release(uint32_t member);
    // Under the lock: this process leaves; the last one removes the name.
    void leave();

private:
    SharedWorld() = default;

    void repair();
    void sweep();

    // The operating system's part (shared_world_posix.cpp,
    // shared_world_windows.cpp).
    bool mapRegion(bool& created, std::string& error);
    void unmapRegion();
    bool removeName();  // false where the system removes it with the last handle
    bool lockRegion();  // true: the last holder died holding the lock
    void initLock();
    bool holdMark(unsigned member);
    void dropMark();
    bool markHeld(unsigned member) const;
    static uint32_t processId();
    static void pause();

    std::string name_;
    SharedRegion* region_ = nullptr;
    intptr_t handle_ = -1;
    intptr_t lockHandle_ = -1;       // where the system names the lock apart from the memory
    unsigned member_ = kMaxMembers;  // none until entered
    bool holderDied_ = false;
    uint64_t lastSweepNs_ = 0;
};

}  // namespace vemu

// SPDX-License-Identifier: MIT
// Export calls counted in and out, and the unload's wait for them to leave.
#include "registry/library_lifetime.h"

#include "platform/platform.h"

namespace velmora::registry {

constinit LibraryState gLibrary{};

namespace {

// Exports this thread is inside: an unload that runs on it (exit() from a
// signal handler that interrupted an export, say) does not wait for them.
thread_local uint32_t tCallDepth = 0;

}  // namespace

ExportCall::ExportCall() noexcept {
    // Count in, then look at the flag; the unload sets the flag, then looks
    // at the count. Sequentially consistent, so either the call sees the
    // unload and is refused, or the unload sees the call and waits for it.
    gLibrary.callsInside.fetch_add(1, std::memory_order_seq_cst);
    ++tCallDepth;
    admitted_ = !unloading();
}

ExportCall::~ExportCall() {
    --tCallDepth;
    // Release: the call's work is done before an unload that sees it gone.
    gLibrary.callsInside.fetch_sub(1, std::memory_order_release);
}

void beginUnload() noexcept { gLibrary.unloading.store(1, std::memory_order_seq_cst); }

void waitForCallsToLeave() noexcept {
    const uint32_t own = tCallDepth;
    const uint32_t start = platform::tickMs();
    bool waited = false;
    // Acquire: what a leaving call did is done before the code goes away.
    while (gLibrary.callsInside.load(std::memory_order_acquire) > own &&
           platform::tickMs() - start < kUnloadPatienceMs) {
        waited = true;
        platform::sleepMs(1);
    }
    if (waited) platform::sleepMs(kUnloadGraceMs);
}

void forgetOtherThreadsCalls() noexcept { gLibrary.callsInside.store(tCallDepth, std::memory_order_relaxed); }

}  // namespace velmora::registry

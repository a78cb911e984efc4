// SPDX-License-Identifier: MIT
// Export calls counted in and out, the unload that waits for them, and the
// handlers the platform calls at unload and fork.
#include "registry/library_lifetime.h"

#include "platform/platform.h"
#include "receive/arrival_signal.h"
#include "registry/adapter_table.h"
#include "registry/open_close.h"

namespace velmora::registry {

constinit LibraryState gLibrary{};

namespace {

// Exports this thread is inside: an unload that runs on it (exit() from a
// signal handler that interrupted an export, say) does not wait for them.
thread_local uint32_t tCallDepth = 0;

void waitForCallsToLeave() {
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

// The child of a fork: of the calls inside the exports only the forking
// thread's own go on there.
void afterForkInTheChild() {
    gLibrary.callsInside.store(tCallDepth, std::memory_order_relaxed);
    afterForkInChild();
}

// Set when the library loads: no export can run before, and none is missed.
[[maybe_unused]] const bool gHandlersSet = [] {
    platform::setUnloadHandler(unloadLibrary);
    platform::setForkHandlers({beforeFork, afterForkInParent, afterForkInTheChild});
    return true;
}();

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

void unloadLibrary() noexcept {
    gLibrary.unloading.store(1, std::memory_order_seq_cst);
    // Every waiting receive looks again, sees the unload and returns.
    for (auto& adapter : gAdapterTable.adapters) receive::wakeReaders(adapter);
    stopEverythingAtUnload();
    waitForCallsToLeave();
}

}  // namespace velmora::registry

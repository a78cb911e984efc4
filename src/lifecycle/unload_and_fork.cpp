// SPDX-License-Identifier: MIT
// The handlers the platform calls when the library is unloaded and when the
// process forks, set as the library loads.
#include "lifecycle/open_close.h"
#include "platform/platform.h"
#include "receive/arrival_signal.h"
#include "registry/adapter_table.h"
#include "registry/library_lifetime.h"

namespace velmora::lifecycle {

namespace {

// The unload: refuses new calls, ends every waiting receive, stops polling
// and the timer, aborts what is in flight and waits, at most
// kUnloadPatienceMs, until no other thread is inside an export.
void unloadLibrary() noexcept {
    registry::beginUnload();
    // Every waiting receive looks again, sees the unload and returns.
    for (auto& adapter : gAdapterTable.adapters) receive::wakeReaders(adapter);
    stopEverythingAtUnload();
    registry::waitForCallsToLeave();
}

void afterForkInTheChild() {
    registry::forgetOtherThreadsCalls();
    afterForkInChild();
}

// Set when the library loads: no export can run before, and none is missed.
[[maybe_unused]] const bool gHandlersSet = [] {
    platform::setUnloadHandler(unloadLibrary);
    platform::setForkHandlers({beforeFork, afterForkInParent, afterForkInTheChild});
    return true;
}();

}  // namespace

}  // namespace velmora::lifecycle

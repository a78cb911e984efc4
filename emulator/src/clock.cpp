// SPDX-License-Identifier: MIT
// Time: the wall or virtual clock, and the control calls that switch and
// move it.
#include "clock.h"

#include "emulator.h"

namespace vemu {

uint64_t Clock::nowNs() const {
    if (virtual_) return virtualNs_;
    return uint64_t(steadyNowNs() - originNs_);
}

void Clock::setVirtual(bool enabled) {
    if (enabled == virtual_) return;
    if (enabled) {
        virtualNs_ = nowNs();
    } else {
        originNs_ = steadyNowNs() - int64_t(virtualNs_);
    }
    virtual_ = enabled;
}

void Clock::restart(bool virtualTime) {
    virtual_ = virtualTime;
    virtualNs_ = 0;
    originNs_ = steadyNowNs();
}

bool Emulator::setVirtualTime(bool enabled) {
    if (enabled && shared_) return false;
    state_->clock.setVirtual(enabled);
    state_->virtualTimeChosen = enabled;
    // Writes waiting for room on the wall clock go over to the new clock.
    notifyWaiters();
    return true;
}

bool Emulator::advanceVirtualTime(uint64_t microseconds) {
    if (!state_->clock.isVirtual()) return false;
    state_->clock.setVirtualNs(state_->clock.nowNs() + microseconds * 1000);
    catchUp();
    return true;
}

}  // namespace vemu

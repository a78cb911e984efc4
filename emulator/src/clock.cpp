// SPDX-License-Identifier: MIT
// Time: the wall or virtual clock, and the control calls that switch and
// move it.
#include "clock.h"

#include "emulator.h"

namespace vemu {

uint64_t Clock::nowNs() const {
    if (virtual_) return virtualNs_;
    return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now() - origin_).count());
}

void Clock::setVirtual(bool enabled) {
    if (enabled == virtual_) return;
    if (enabled) {
        virtualNs_ = nowNs();
    } else {
        origin_ = Steady::now() - std::chrono::nanoseconds(virtualNs_);
    }
    virtual_ = enabled;
}

void Clock::restart(bool virtualTime) {
    virtual_ = virtualTime;
    virtualNs_ = 0;
    origin_ = Steady::now();
}

void Emulator::setVirtualTime(bool enabled) {
    clock_.setVirtual(enabled);
    virtualTimeChosen_ = enabled;
    // Writes waiting for room on the wall clock go over to the new clock.
    waitersWake_.notify_all();
}

bool Emulator::advanceVirtualTime(uint64_t microseconds) {
    if (!clock_.isVirtual()) return false;
    clock_.setVirtualNs(clock_.nowNs() + microseconds * 1000);
    catchUp();
    return true;
}

}  // namespace vemu

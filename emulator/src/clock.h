// SPDX-License-Identifier: MIT
// The emulator's clock: the steady wall clock since a restart, or a virtual
// clock that only moves when told to.
#pragma once

#include <chrono>
#include <cstdint>

#include "world_layout.h"

namespace vemu {

class Clock {
public:
    using Steady = std::chrono::steady_clock;

    uint64_t nowNs() const;
    bool isVirtual() const { return virtual_; }
    void setVirtual(bool enabled);
    void setVirtualNs(uint64_t ns) { virtualNs_ = ns; }
    void restart(bool virtualTime);
    Steady::time_point wallTimeOf(uint64_t ns) const {
        return Steady::time_point(std::chrono::nanoseconds(originNs_ + int64_t(ns)));
    }

private:
    friend struct Layout<Clock>;

    static int64_t steadyNowNs() {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now().time_since_epoch()).count();
    }

    bool virtual_ = false;
    uint64_t virtualNs_ = 0;
    // The steady clock's reading at the origin, as a plain count: the steady
    // clock is the machine's, so every process of a shared world reads it alike.
    int64_t originNs_ = steadyNowNs();
};

VEMU_LAYOUT(Clock, VEMU_FIELD(Clock, virtual_), VEMU_FIELD(Clock, virtualNs_), VEMU_FIELD(Clock, originNs_));

}  // namespace vemu

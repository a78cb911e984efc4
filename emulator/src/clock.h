// SPDX-License-Identifier: MIT
// The emulator's clock: the steady wall clock since a restart, or a virtual
// clock that only moves when told to.
#pragma once

#include <chrono>
#include <cstdint>

namespace vemu {

class Clock {
public:
    using Steady = std::chrono::steady_clock;

    uint64_t nowNs() const;
    bool isVirtual() const { return virtual_; }
    void setVirtual(bool enabled);
    void setVirtualNs(uint64_t ns) { virtualNs_ = ns; }
    void restart(bool virtualTime);
    Steady::time_point wallTimeOf(uint64_t ns) const { return origin_ + std::chrono::nanoseconds(ns); }

private:
    bool virtual_ = false;
    uint64_t virtualNs_ = 0;
    Steady::time_point origin_ = Steady::now();
};

}  // namespace vemu

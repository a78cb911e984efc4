// SPDX-License-Identifier: MIT
// Bringing an adapter into service and out of it, and the one PollTimer that
// runs while any adapter is polled.
#pragma once

#include <cstdint>

namespace velmora::lifecycle {

// The open handshake's timing.
constexpr uint32_t kPauseBeforeFirstQueryMs = 10;
constexpr uint32_t kMaxQueries = 11;
constexpr uint32_t kPauseAfterQueryMs = 50;
constexpr uint32_t kPauseAfterAnswerMs = 100;

// Both take a device index below 16.
uint32_t openDevice(uint32_t deviceIndex);
uint32_t closeDevice(uint32_t deviceIndex) noexcept;

// Whether the PollTimer is running now.
bool pollTimerRunning() noexcept;

// The library goes away with adapters still polled: nothing is released (the
// process is ending or the application forgot to close), but polling stops,
// every transfer in flight is ended and the timer is stopped.
void stopEverythingAtUnload() noexcept;

// Fork handlers: the timer's lock is held across the fork, so that the child
// never inherits it held by a thread it does not have; the child forgets the
// timer thread, the transfers in flight and the receives copying, which were
// all the parent's threads', and polls nothing it did not open itself.
void beforeFork();
void afterForkInParent();
void afterForkInChild();

}  // namespace velmora::lifecycle

// SPDX-License-Identifier: MIT
// Bringing an adapter into service and out of it, and the one PollTimer that
// runs while any adapter is polled.
#pragma once

#include <cstdint>

namespace velmora::registry {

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

}  // namespace velmora::registry

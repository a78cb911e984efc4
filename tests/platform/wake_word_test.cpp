// SPDX-License-Identifier: MIT
// Wake-up words on the host: a wait ends on a wake, on a changed word and on
// its time-out, and never before the time-out otherwise. Real time, so the
// upper bounds are generous: a loaded 2-core machine passes them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/platform.h"

namespace velmora::platform {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr uint32_t kLongTimeoutMs = 30'000;
constexpr auto kPromptly = 5s;  // far below the long time-out, far above any scheduling delay

Clock::duration timeToWait(const std::atomic<uint32_t>& word, uint32_t expected, uint32_t timeoutMs) {
    const Clock::time_point start = Clock::now();
    waitOnWord(word, expected, timeoutMs);
    return Clock::now() - start;
}

TEST(WakeWord, AWordThatAlreadyDiffersDoesNotWait) {
    std::atomic<uint32_t> word{7};
    EXPECT_LT(timeToWait(word, 6, kLongTimeoutMs), kPromptly);
}

TEST(WakeWord, ANoTimeOutWaitReturnsAtOnce) {
    std::atomic<uint32_t> word{0};
    EXPECT_LT(timeToWait(word, 0, 0), kPromptly);
}

TEST(WakeWord, AnUnchangedWordWaitsAtLeastTheTimeOut) {
    std::atomic<uint32_t> word{0};
    for (uint32_t timeoutMs : {1u, 20u, 1500u}) {
        const Clock::duration waited = timeToWait(word, 0, timeoutMs);
        EXPECT_GE(waited, std::chrono::milliseconds(timeoutMs)) << timeoutMs;
        EXPECT_LT(waited, std::chrono::milliseconds(timeoutMs) + kPromptly) << timeoutMs;
    }
}

TEST(WakeWord, AWakeEndsEveryWaiterLongBeforeItsTimeOut) {
    std::atomic<uint32_t> word{0};
    std::atomic<int> ended{0};
    std::thread waiters[3];
    for (auto& waiter : waiters)
        waiter = std::thread([&] {
            while (word.load() == 0) waitOnWord(word, 0, kLongTimeoutMs);
            ++ended;
        });
    // Most likely inside the wait by now; a waiter that is not yet sees the
    // changed word and returns without sleeping.
    std::this_thread::sleep_for(100ms);
    const Clock::time_point start = Clock::now();
    word.store(1);
    wakeWordWaiters(word);
    for (auto& waiter : waiters) waiter.join();
    EXPECT_LT(Clock::now() - start, kPromptly);
    EXPECT_EQ(ended.load(), 3);
}

TEST(WakeWord, AWakeWithNobodyWaitingIsHarmless) {
    std::atomic<uint32_t> word{0};
    wakeWordWaiters(word);
    const Clock::duration waited = timeToWait(word, 0, 10);
    EXPECT_GE(waited, 10ms);
}

}  // namespace
}  // namespace velmora::platform

// SPDX-License-Identifier: MIT
// The real platform layer, not the virtual one: the driver binding against a
// fake driver library whose open fails, and the units of the tick count, the
// sleep and the periodic timer against the monotonic clock. A wrong unit is
// off by a factor of a thousand, so the bounds are wide enough for a loaded
// machine and still fail such a fault at once.
#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "ch375_driver_abi.h"
#include "lifecycle/open_close.h"
#include "platform/platform.h"
#include "velmora.h"

namespace {

std::atomic<int> gOpens{0};
std::atomic<int> gReads{0};
std::atomic<int> gWrites{0};

}  // namespace

// The fake driver library: every open fails as the real one reports it.
extern "C" {
void* CH375_CALL CH375OpenDevice(uint32_t) {
    ++gOpens;
    return CH375_INVALID_HANDLE;
}
void CH375_CALL CH375CloseDevice(uint32_t) {}
int32_t CH375_CALL CH375SetExclusive(uint32_t, uint32_t) { return 1; }
int32_t CH375_CALL CH375SetBufUpload(uint32_t, uint32_t) { return 1; }
int32_t CH375_CALL CH375SetBufDownload(uint32_t, uint32_t) { return 1; }
int32_t CH375_CALL CH375WriteData(uint32_t, void*, uint32_t*) {
    ++gWrites;
    return 1;
}
int32_t CH375_CALL CH375ReadData(uint32_t, void*, uint32_t* length) {
    ++gReads;
    *length = 0;
    return 1;
}
int32_t CH375_CALL CH375AbortWrite(uint32_t) { return 1; }
int32_t CH375_CALL CH375AbortRead(uint32_t) { return 1; }
int32_t CH375_CALL CH375AbortInter(uint32_t) { return 1; }
}

namespace velmora {
namespace {

uint64_t monotonicMs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1'000'000;
}

TEST(DriverBinding, RefusedOpenReportsAndStartsNothing) {
    EXPECT_EQ(VCI_OpenDevice(4, 2, 0), 0u);
    EXPECT_EQ(gOpens.load(), 1);
    ErrorInfo info{};
    ASSERT_EQ(VCI_ReadErrInfo(4, 2, 0, &info), 1u);
    EXPECT_EQ(info.status_word, static_cast<uint32_t>(STATUS_OPEN_FAILED | STATUS_NOT_OPEN));
    EXPECT_FALSE(lifecycle::pollTimerRunning());
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(gReads.load(), 0) << "nothing is polled after a refused open";
    EXPECT_EQ(gWrites.load(), 0);
    EXPECT_EQ(VCI_CloseDevice(4, 2), 1u);
}

TEST(PosixPlatform, TickCountsMillisecondsOfTheMonotonicClock) {
    const uint64_t before = monotonicMs();
    const uint32_t tick = platform::tickMs();
    const uint64_t after = monotonicMs();
    // Both are the same count of milliseconds, the tick wrapping at 2^32.
    EXPECT_LE(tick - static_cast<uint32_t>(before), static_cast<uint32_t>(after - before));
}

TEST(PosixPlatform, SleepTakesMilliseconds) {
    const uint64_t start = monotonicMs();
    platform::sleepMs(20);
    const uint64_t slept = monotonicMs() - start;
    EXPECT_GE(slept, 20u);
    EXPECT_LT(slept, 2000u);
    const uint32_t tickStart = platform::tickMs();
    platform::sleepMs(20);
    EXPECT_GE(platform::tickMs() - tickStart, 20u);
}

std::atomic<int> gCycles{0};
void countCycle() { ++gCycles; }

TEST(PosixPlatform, TimerRunsEveryMillisecondAndStopsForGood) {
    ASSERT_TRUE(platform::timerStart(countCycle));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    platform::timerStop();
    const int cycles = gCycles.load();
    EXPECT_GE(cycles, 20) << "a period of a second would give none";
    EXPECT_LE(cycles, 400) << "a period of a microsecond would give thousands";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(gCycles.load(), cycles) << "no cycle after the stop";
}

}  // namespace
}  // namespace velmora

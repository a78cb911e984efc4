// SPDX-License-Identifier: MIT
// Interposes the driver's read: the executable exports its own definition,
// which the library binds to ahead of the driver library's, and the call goes
// on to the next definition in the search order, the driver's.
#include "timed_reads.h"

#include <dlfcn.h>
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {

using ReadEntry = int32_t (*)(uint32_t, void*, uint32_t*);

// Written by the reading thread, read by the benchmark: relaxed, each is a
// running total sampled at its own moment.
std::atomic<uint64_t> gReads{0};
std::atomic<uint64_t> gNanosInside{0};
std::atomic<clockid_t> gReaderClock{0};
std::atomic<bool> gReaderKnown{false};

uint64_t nanosOf(clockid_t clock) {
    timespec now;
    clock_gettime(clock, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(now.tv_nsec);
}

ReadEntry driverRead() {
    static const ReadEntry entry = [] {
        auto found = reinterpret_cast<ReadEntry>(dlsym(RTLD_NEXT, "CH375ReadData"));
        if (found == nullptr) {
            std::fprintf(stderr, "timed reads: no driver library behind the probe\n");
            std::abort();
        }
        return found;
    }();
    return entry;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t CH375ReadData(uint32_t link, void* buffer, uint32_t* length) {
    const ReadEntry next = driverRead();
    clockid_t clock;
    pthread_getcpuclockid(pthread_self(), &clock);
    gReaderClock.store(clock, std::memory_order_relaxed);
    gReaderKnown.store(true, std::memory_order_release);
    const uint64_t before = nanosOf(CLOCK_THREAD_CPUTIME_ID);
    const int32_t result = next(link, buffer, length);
    const uint64_t after = nanosOf(CLOCK_THREAD_CPUTIME_ID);
    gNanosInside.fetch_add(after - before, std::memory_order_relaxed);
    gReads.fetch_add(1, std::memory_order_relaxed);
    return result;
}

namespace velmora::bench {

ReadTotals readTotals() {
    return {gReads.load(std::memory_order_relaxed), gNanosInside.load(std::memory_order_relaxed) * 1e-9};
}

double readerThreadCpuSeconds() {
    if (!gReaderKnown.load(std::memory_order_acquire)) return -1;
    return nanosOf(gReaderClock.load(std::memory_order_relaxed)) * 1e-9;
}

double probeCostSeconds() {
    constexpr int kRounds = 200'000;
    const uint64_t start = nanosOf(CLOCK_THREAD_CPUTIME_ID);
    for (int i = 0; i < kRounds; ++i) {
        nanosOf(CLOCK_THREAD_CPUTIME_ID);
        nanosOf(CLOCK_THREAD_CPUTIME_ID);
    }
    return (nanosOf(CLOCK_THREAD_CPUTIME_ID) - start) * 1e-9 / kRounds;
}

}  // namespace velmora::bench

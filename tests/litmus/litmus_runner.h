// SPDX-License-Identifier: MIT
// The litmus runner: the two sides of a handshake on two threads pinned to
// different CPUs, started together round after round, and the outcome the
// handshake forbids looked for after each round.
#pragma once

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <thread>

namespace velmora::litmus {

// How long a run goes on: until this many rounds or seconds, whichever comes
// first, or until the forbidden outcome is seen. VELMORA_LITMUS_ROUNDS and
// VELMORA_LITMUS_SECONDS change the defaults.
struct Bounds {
    uint64_t rounds;
    double seconds;
};

inline Bounds boundsFromEnvironment() {
    Bounds bounds{5'000'000, 3.0};
    if (const char* rounds = std::getenv("VELMORA_LITMUS_ROUNDS")) bounds.rounds = std::strtoull(rounds, nullptr, 10);
    if (const char* seconds = std::getenv("VELMORA_LITMUS_SECONDS")) bounds.seconds = std::strtod(seconds, nullptr);
    return bounds;
}

struct Result {
    uint64_t rounds;          // rounds run
    uint64_t forbiddenRound;  // the first round that ended in the forbidden outcome; 0: none did
    double seconds;
    bool pinnedApart;  // the two threads ran on two different CPUs
};

namespace detail {

// Two CPUs the calling thread may run on, the first two of its affinity
// mask; the second is -1 when it has only one.
inline void twoCpus(const cpu_set_t& allowed, int& first, int& second) {
    first = second = -1;
    for (int cpu = 0; cpu < CPU_SETSIZE && second < 0; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed)) continue;
        if (first < 0)
            first = cpu;
        else
            second = cpu;
    }
}

inline bool pinTo(int cpu) {
    if (cpu < 0) return false;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
}

// Both threads arrive, then both leave; a thread that waits long yields, so
// that a machine with fewer free CPUs than threads still moves on.
class Barrier {
public:
    void arriveAndWait(uint64_t arrivals) noexcept {
        arrived_.fetch_add(1, std::memory_order_acq_rel);
        for (uint32_t spins = 0; arrived_.load(std::memory_order_acquire) < arrivals; ++spins)
            if (spins > 4096) std::this_thread::yield();
    }

private:
    alignas(64) std::atomic<uint64_t> arrived_{0};
};

// A few dozen cycles of delay that change from round to round, so that the
// two sides start at every small offset from each other.
class Jitter {
public:
    explicit Jitter(uint32_t seed) : state_(seed) {}
    void delay() noexcept {
        state_ = state_ * 1103515245u + 12345u;
        for (uint32_t k = (state_ >> 16) % 64; k > 0; --k) std::atomic_signal_fence(std::memory_order_seq_cst);
    }

private:
    uint32_t state_;
};

}  // namespace detail

// Runs a litmus round type: prepare() sets the round up, alone; then sideA()
// and sideB() run at once on the two threads; then forbidden() tells whether
// the round ended in the outcome the handshake forbids. The runner stops at
// the first such round.
template <typename Round>
Result run(Round& round, Bounds bounds) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    const bool maskKnown = pthread_getaffinity_np(pthread_self(), sizeof allowed, &allowed) == 0;
    int cpuA = -1;
    int cpuB = -1;
    if (maskKnown) detail::twoCpus(allowed, cpuA, cpuB);
    detail::Barrier barrier;
    std::atomic<bool> stop{false};
    std::atomic<bool> pinnedB{false};
    std::thread other([&] {
        pinnedB = detail::pinTo(cpuB);
        detail::Jitter jitter(7);
        for (uint64_t arrivals = 2;; arrivals += 4) {
            barrier.arriveAndWait(arrivals);
            if (stop.load(std::memory_order_relaxed)) return;
            jitter.delay();
            round.sideB();
            barrier.arriveAndWait(arrivals + 2);
        }
    });
    const bool pinnedA = detail::pinTo(cpuA);
    detail::Jitter jitter(1);
    Result result{0, 0, 0.0, false};
    const auto start = std::chrono::steady_clock::now();
    const auto elapsed = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    for (uint64_t arrivals = 2;; arrivals += 4) {
        const bool last = result.forbiddenRound != 0 || result.rounds >= bounds.rounds ||
                          ((result.rounds & 0xFFF) == 0 && elapsed() >= bounds.seconds);
        if (last) {
            stop.store(true, std::memory_order_relaxed);
            barrier.arriveAndWait(arrivals);
            break;
        }
        round.prepare();
        barrier.arriveAndWait(arrivals);
        jitter.delay();
        round.sideA();
        barrier.arriveAndWait(arrivals + 2);
        ++result.rounds;
        if (round.forbidden()) result.forbiddenRound = result.rounds;
    }
    other.join();
    result.seconds = elapsed();
    // The calling thread runs on where it could before.
    if (maskKnown) pthread_setaffinity_np(pthread_self(), sizeof allowed, &allowed);
    result.pinnedApart = pinnedA && pinnedB && cpuA != cpuB;
    return result;
}

}  // namespace velmora::litmus

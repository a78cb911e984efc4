// SPDX-License-Identifier: MIT
// Linux: the periodic timer is one thread sleeping to absolute 1 ms
// deadlines on the monotonic clock, with every signal blocked; wake-up words
// are futexes; a fork leaves the child without the timer thread.
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/platform.h"

namespace velmora::platform {

namespace {

constexpr long kNanosPerMilli = 1'000'000;
constexpr long kNanosPerSecond = 1'000'000'000;
// The futex operations used, private to this process.
constexpr int kFutexWait = 0;
constexpr int kFutexWake = 1;
constexpr int kFutexPrivate = 128;
constexpr int kWakeEveryWaiter = 0x7FFFFFFF;

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free,
              "a wake-up word is a plain 32-bit word for the kernel");

// A timer that fell this far behind (a stopped process, say) starts afresh
// instead of running a burst of late cycles.
constexpr long kMaxLagNanos = 5 * kNanosPerMilli;

pthread_t gTimerThread;
bool gTimerThreadStarted = false;  // owned by the caller of timerStart/timerStop
std::atomic<bool> gTimerStopRequested{false};
TimerCallback gTimerCallback = nullptr;
thread_local bool tOnTimerThread = false;

std::atomic<UnloadHandler> gUnloadHandler{nullptr};
ForkHandlers gForkHandlers{};  // set once, when the library loads

void addNanos(timespec& at, long nanos) {
    at.tv_nsec += nanos;
    while (at.tv_nsec >= kNanosPerSecond) {
        at.tv_nsec -= kNanosPerSecond;
        ++at.tv_sec;
    }
}

long nanosBetween(const timespec& earlier, const timespec& later) {
    return (later.tv_sec - earlier.tv_sec) * kNanosPerSecond + (later.tv_nsec - earlier.tv_nsec);
}

void* timerLoop(void*) {
    tOnTimerThread = true;
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    while (!gTimerStopRequested.load(std::memory_order_acquire)) {
        addNanos(deadline, kNanosPerMilli);
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {}
        if (gTimerStopRequested.load(std::memory_order_acquire)) break;
        gTimerCallback();
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (nanosBetween(deadline, now) > kMaxLagNanos) deadline = now;
    }
    return nullptr;
}

// The child of a fork has only the thread that forked: no timer thread runs
// there, whatever the parent's state, and the library's handler is told after that.
void beforeFork() {
    if (gForkHandlers.beforeFork != nullptr) gForkHandlers.beforeFork();
}
void afterForkInParent() {
    if (gForkHandlers.afterForkInParent != nullptr) gForkHandlers.afterForkInParent();
}
void afterForkInChild() {
    gTimerThreadStarted = false;
    if (gForkHandlers.afterForkInChild != nullptr) gForkHandlers.afterForkInChild();
}

}  // namespace

bool timerStart(TimerCallback callback) {
    if (gTimerThreadStarted) return true;
    gTimerCallback = callback;
    gTimerStopRequested.store(false, std::memory_order_release);
    // The thread starts with every signal blocked, so that no handler of
    // the application (one that calls exit(), say) runs on it in the middle
    // of a driver read; the signal goes to one of the application's threads.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    const int created = pthread_create(&gTimerThread, nullptr, timerLoop, nullptr);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (created != 0) return false;
    gTimerThreadStarted = true;
    return true;
}

void timerStop() {
    if (!gTimerThreadStarted) return;
    gTimerStopRequested.store(true, std::memory_order_release);
    // Stopped from its own callback (the process exiting there): the loop
    // ends when the callback returns, and no thread can join itself.
    if (tOnTimerThread)
        pthread_detach(gTimerThread);
    else
        pthread_join(gTimerThread, nullptr);
    gTimerThreadStarted = false;
}

bool onTimerThread() { return tOnTimerThread; }

void sleepMs(uint32_t milliseconds) {
    timespec duration{static_cast<time_t>(milliseconds / 1000),
                      static_cast<long>(milliseconds % 1000) * kNanosPerMilli};
    while (nanosleep(&duration, &duration) == -1 && errno == EINTR) {}
}

uint32_t tickMs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint32_t>(static_cast<uint64_t>(now.tv_sec) * 1000 +
                                 static_cast<uint64_t>(now.tv_nsec) / kNanosPerMilli);
}

void setUnloadHandler(UnloadHandler handler) { gUnloadHandler.store(handler, std::memory_order_release); }

void setForkHandlers(const ForkHandlers& handlers) {
    gForkHandlers = handlers;
    // Registered once; a library unloaded with dlclose takes its handlers
    // with it.
    static const int registered = pthread_atfork(beforeFork, afterForkInParent, afterForkInChild);
    (void)registered;
}

void pausePoint(PausePoint) {}

void waitOnWord(const std::atomic<uint32_t>& word, uint32_t expected, uint32_t timeoutMs) {
    // The kernel compares the word with `expected` under its own lock before
    // sleeping, so a change and wake between the caller's look and this call
    // is not lost. The time-out is relative, on the monotonic clock.
    timespec timeout{static_cast<time_t>(timeoutMs / 1000), static_cast<long>(timeoutMs % 1000) * kNanosPerMilli};
    syscall(SYS_futex, reinterpret_cast<const uint32_t*>(&word), kFutexWait | kFutexPrivate, expected, &timeout,
            nullptr, 0);
}

void wakeWordWaiters(std::atomic<uint32_t>& word) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), kFutexWake | kFutexPrivate, kWakeEveryWaiter, nullptr,
            nullptr, 0);
}

// Unloading the library must not leave the timer calling into unloaded code.
// At process exit the timer thread still runs too, so both cases stop it.
__attribute__((destructor)) static void stopTimerAtUnload() {
    if (const UnloadHandler handler = gUnloadHandler.load(std::memory_order_acquire)) handler();
}

}  // namespace velmora::platform

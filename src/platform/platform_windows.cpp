// SPDX-License-Identifier: MIT
// Windows: the periodic timer is a multimedia timer; sleeping, the tick
// count and the wait on an address (wake-up words) are the system's.
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

// The system calls used here, declared as the system documents them
// (kernel32, winmm, and the synchronisation API set of Windows 8 and later).
extern "C" {
using UINT = unsigned int;
using DWORD = unsigned long;
using DWORD_PTR = std::uintptr_t;
using BOOL = int;
using MMRESULT = UINT;
using TimerProc = void(__stdcall*)(UINT id, UINT message, DWORD_PTR user, DWORD_PTR reserved1, DWORD_PTR reserved2);

__declspec(dllimport) MMRESULT
    __stdcall timeSetEvent(UINT delayMs, UINT resolutionMs, TimerProc callback, DWORD_PTR user, UINT flags);
__declspec(dllimport) MMRESULT __stdcall timeKillEvent(UINT id);
__declspec(dllimport) void __stdcall Sleep(DWORD milliseconds);
__declspec(dllimport) DWORD __stdcall GetTickCount();
__declspec(dllimport) BOOL
    __stdcall WaitOnAddress(volatile void* address, void* compareAddress, std::size_t addressSize, DWORD milliseconds);
__declspec(dllimport) void __stdcall WakeByAddressAll(void* address);
}

namespace velmora::platform {

namespace {

constexpr UINT TIME_PERIODIC = 0x0001;
constexpr UINT TIME_CALLBACK_FUNCTION = 0x0000;
// timeKillEvent waits for a callback under way (and none starts after).
constexpr UINT TIME_KILL_SYNCHRONOUS = 0x0100;
constexpr DWORD DLL_PROCESS_DETACH = 0;

constexpr UINT kTimerPeriodMs = 1;
constexpr UINT kTimerResolutionMs = 1;
constexpr DWORD_PTR kTimerUserValue = 1;

MMRESULT gTimerId = 0;  // owned by the caller of timerStart/timerStop
TimerCallback gTimerCallback = nullptr;
// The timer is killed synchronously; besides, a callback already under way
// when it is stopped must not start the poll cycle, and timerStop waits for
// one that is running.
std::atomic<bool> gTimerActive{false};
std::atomic<uint32_t> gCallbacksRunning{0};
thread_local bool tInTimerCallback = false;

void __stdcall onTimer(UINT, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR) {
    gCallbacksRunning.fetch_add(1, std::memory_order_seq_cst);
    if (gTimerActive.load(std::memory_order_seq_cst)) {
        tInTimerCallback = true;
        gTimerCallback();
        tInTimerCallback = false;
    }
    // Only a stop waits for the count; a running timer never pays the wake.
    if (gCallbacksRunning.fetch_sub(1, std::memory_order_seq_cst) == 1 && !gTimerActive.load(std::memory_order_seq_cst))
        wakeWordWaiters(gCallbacksRunning);
}

}  // namespace

bool timerStart(TimerCallback callback) {
    if (gTimerId != 0) return true;
    gTimerCallback = callback;
    gTimerActive.store(true, std::memory_order_seq_cst);
    gTimerId = timeSetEvent(kTimerPeriodMs, kTimerResolutionMs, onTimer, kTimerUserValue,
                            TIME_PERIODIC | TIME_CALLBACK_FUNCTION | TIME_KILL_SYNCHRONOUS);
    if (gTimerId == 0) gTimerActive.store(false, std::memory_order_seq_cst);
    return gTimerId != 0;
}

void timerStop() {
    if (gTimerId == 0) return;
    gTimerActive.store(false, std::memory_order_seq_cst);
    timeKillEvent(gTimerId);
    gTimerId = 0;
    // Sleeps, never spins, until a callback still under way has returned;
    // stopped from inside the callback, it does not wait for itself.
    const uint32_t own = tInTimerCallback ? 1 : 0;
    for (uint32_t running; (running = gCallbacksRunning.load(std::memory_order_seq_cst)) > own;)
        waitOnWord(gCallbacksRunning, running, 1);
}

bool onTimerThread() { return tInTimerCallback; }

void sleepMs(uint32_t milliseconds) { Sleep(milliseconds); }

uint32_t tickMs() { return GetTickCount(); }

std::atomic<UnloadHandler> gUnloadHandler{nullptr};

void setUnloadHandler(UnloadHandler handler) { gUnloadHandler.store(handler, std::memory_order_release); }

// No fork on Windows.
void setForkHandlers(const ForkHandlers&) {}

void pausePoint(PausePoint) {}

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free,
              "a wake-up word is a plain 32-bit word for the system");

void waitOnWord(const std::atomic<uint32_t>& word, uint32_t expected, uint32_t timeoutMs) {
    // The system compares the word with `expected` before it sleeps, so a
    // change and wake just before this call is not lost. A time-out of
    // 0xFFFFFFFF means none, which is what such a budget asks for.
    uint32_t compare = expected;
    WaitOnAddress(const_cast<std::atomic<uint32_t>*>(&word), &compare, sizeof compare, timeoutMs);
}

void wakeWordWaiters(std::atomic<uint32_t>& word) { WakeByAddressAll(&word); }

}  // namespace velmora::platform

// Loading does nothing; an explicit unload ends every wait inside the
// library, waits for the threads inside its exports and stops the timer, so
// that nothing runs in the unloaded code. At process exit (reserved
// non-null) other threads are already gone and nothing is done.
extern "C" BOOL __stdcall DllMain(void*, DWORD reason, void* reserved) {
    if (reason == velmora::platform::DLL_PROCESS_DETACH && reserved == nullptr) {
        if (const auto handler = velmora::platform::gUnloadHandler.load(std::memory_order_acquire)) handler();
    }
    return 1;
}

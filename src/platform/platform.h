// SPDX-License-Identifier: MIT
// The library's only view of the operating system and the USB driver library.
// Two implementations exist: the real one (driver library, periodic timer,
// sleep and tick count of the host OS) and the tests' deterministic one
// (virtual time and a scriptable driver), chosen at link time.
#pragma once

#include <atomic>
#include <cstdint>

namespace velmora::platform {

// USB driver library. Results as the driver gives them: open returns false
// when the driver reports an invalid handle; the others nonzero on success.
bool driverOpen(uint32_t linkIndex);
void driverClose(uint32_t linkIndex);
int32_t driverSetExclusive(uint32_t linkIndex, uint32_t exclusive);
int32_t driverSetBufUpload(uint32_t linkIndex, uint32_t enable);
int32_t driverSetBufDownload(uint32_t linkIndex, uint32_t enable);
int32_t driverWrite(uint32_t linkIndex, const uint8_t* data, uint32_t* length);
int32_t driverRead(uint32_t linkIndex, uint8_t* buffer, uint32_t* length);
int32_t driverAbortWrite(uint32_t linkIndex);
int32_t driverAbortRead(uint32_t linkIndex);
int32_t driverAbortInter(uint32_t linkIndex);

// Periodic 1 ms timer. The callback never runs twice at once. timerStop
// returns only once no callback is running and none will start.
using TimerCallback = void (*)();
bool timerStart(TimerCallback callback);
void timerStop();

// Pauses the calling thread for at least the given milliseconds.
void sleepMs(uint32_t milliseconds);

// Millisecond tick count, wrapping at 2^32.
uint32_t tickMs();

// Unloading the library (or ending the process) while the timer runs: the
// platform calls the handler, which must end whatever the timer's callback
// may be waiting in and stop the timer. Set by the registry before it first
// starts the timer.
using UnloadHandler = void (*)();
void setUnloadHandler(UnloadHandler handler);

// Wake-up words. waitOnWord blocks while the word still holds `expected`, at
// most timeoutMs milliseconds; it returns at once when the word differs, and
// may return early for no reason, so the caller looks at its condition again.
// wakeWordWaiters wakes every thread waiting on the word; the waker changes
// the word first.
void waitOnWord(const std::atomic<uint32_t>& word, uint32_t expected, uint32_t timeoutMs);
void wakeWordWaiters(std::atomic<uint32_t>& word);

}  // namespace velmora::platform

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

// True on the timer's own thread, inside its callback.
bool onTimerThread();

// Unloading the library (or ending the process): the platform calls the
// handler, which must end every wait inside the library and stop the timer
// before the code goes away. Set by the lifecycle room when the library loads.
using UnloadHandler = void (*)();
void setUnloadHandler(UnloadHandler handler);

// A fork while the library runs (POSIX): before, on the forking thread;
// after, in the parent and in the child, whose only thread is that one. The
// platform has already forgotten its timer thread in the child when the
// child handler runs. Set by the lifecycle room when the library loads; Windows
// never calls them.
struct ForkHandlers {
    void (*beforeFork)();
    void (*afterForkInParent)();
    void (*afterForkInChild)();
};
void setForkHandlers(const ForkHandlers& handlers);

// Points in the library where the tests' platform may hold a thread, to play
// a race with another thread deterministically. The real platforms do
// nothing there.
enum class PausePoint : uint8_t {
    kReceiveBeforeOpenGate,  // VCI_Receive has read the open/close count, not yet the open flag
    kWriterAnnounced,        // a write is counted in flight, the write gate not yet looked at
    kAbortingInFlight,       // a closer found a transfer in flight and is about to abort it
    kPollCycleStoring,       // the poll cycle has read and decoded an adapter's upload, nothing stored yet
    kTransmitBeforePacket,   // VCI_Transmit before each of its data packets
};
void pausePoint(PausePoint point);

// Wake-up words. waitOnWord blocks while the word still holds `expected`, at
// most timeoutMs milliseconds; it returns at once when the word differs, and
// may return early for no reason, so the caller looks at its condition again.
// wakeWordWaiters wakes every thread waiting on the word; the waker changes
// the word first.
void waitOnWord(const std::atomic<uint32_t>& word, uint32_t expected, uint32_t timeoutMs);
void wakeWordWaiters(std::atomic<uint32_t>& word);

}  // namespace velmora::platform

// SPDX-License-Identifier: MIT
// A deterministic stand-in for the platform layer: virtual milliseconds that
// advance only when the library sleeps (running the timer callback once per
// elapsed millisecond; a sleep on another thread first waits for a running
// callback to end or to hang, so time does not move under a working cycle),
// and a scriptable fake driver that records every call. A driver
// call that hangs releases the platform while it waits, so other threads can
// go on calling; a wait that would never end is cut short after
// kHangLimit of real time and counted, so a fault fails a test instead of
// hanging it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "wire_bytes.h"

namespace velmora::testing {

struct DriverCall {
    std::string name;  // "open", "close", "exclusive", "bufUpload", "bufDownload",
                       // "write", "read", "abortWrite", "abortRead", "abortInter"
    uint32_t link = 0;
    uint32_t value = 0;          // the flag of the set calls
    std::vector<uint8_t> bytes;  // the packet of a write
    uint32_t atMs = 0;           // virtual time of the call
};

struct FakeAdapter {
    bool attached = true;          // false: open fails
    bool answersQueries = true;    // a query is answered with identity and presence
    uint32_t answerFromQuery = 1;  // answer the Nth query and later ones
    uint8_t presenceByte = 0x03;
    uint8_t identity[16] = {'V', 'M', '2', 'C', 'H', 0, '6', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
    uint32_t failWritesAfter = UINT32_MAX;  // writes after this many succeed fail
    uint32_t failWritesRemaining = 0;       // the next N writes fail
    bool failReads = false;
    uint32_t reportedLengthOverride = 0;  // nonzero: read claims this length, whatever it wrote
    uint32_t hangReads = 0;               // the next N reads block until aborted, then fail
    uint32_t hangWrites = 0;              // the next N writes block until aborted, then fail
    std::vector<uint8_t> pendingUpload;   // bytes for the next reads
    uint32_t maxReadBytes = 4096;         // one read hands out at most this much
    uint32_t queriesSeen = 0;
    uint32_t writesSeen = 0;
    bool linkOpen = false;               // the driver's view: opened and not closed since
    uint32_t readsWhileClosed = 0;       // reads the library made on a link it had not open
    uint32_t writesWhileClosed = 0;      // writes the library made on a link it had not open
    uint32_t callsWhileClosed = 0;       // aborts, flag settings and closes on a link it had not open
    bool failReadsAfterWriting = false;  // a read writes what it hands out into the buffer, then fails
    uint32_t readsHanging = 0;           // reads blocked now
    uint32_t writesHanging = 0;          // writes blocked now
    uint32_t readAborts = 0;             // abortRead and close calls: each ends the hanging reads
    uint32_t writeAborts = 0;            // abortWrite and close calls: each ends the hanging writes
};

// How long a hung driver call or a wait for the timer may take in real time
// before the platform gives up on the library and counts a hang.
constexpr std::chrono::seconds kHangLimit{10};
// Virtual time a test may use after reset before the platform stops it.
constexpr uint32_t kDefaultTimeBoundMs = 10 * 60 * 1000;

class VirtualPlatform {
public:
    static VirtualPlatform& instance();

    // Back to time 0, a fresh driver with 16 attached answering adapters, no calls.
    void reset();
    // Sets the clock (after reset), for instance just below the 2^32 wrap.
    void setClock(uint32_t nowMs);
    // Virtual time allowed from now on; running past it ends the process
    // with a message, so a wait that never ends fails fast.
    void boundTime(uint32_t milliseconds);

    uint32_t nowMs() const;
    // Advances virtual time as a sleep of the library would.
    void advanceMs(uint32_t milliseconds);
    bool timerRunning() const;
    uint32_t timerStarts() const;

    FakeAdapter& adapter(uint32_t link);
    // A copy of the fake's state, taken under the platform's lock: for a
    // thread that looks while others call the driver.
    FakeAdapter snapshot(uint32_t link) const;
    void queueUpload(uint32_t link, const std::vector<uint8_t>& bytes);
    std::vector<DriverCall> calls() const;
    std::vector<DriverCall> callsFor(uint32_t link) const;
    std::vector<std::vector<uint8_t>> writesFor(uint32_t link) const;
    void clearCalls();
    // Runs before the poll cycle in every virtual millisecond.
    void onTick(std::function<void(uint32_t nowMs)> hook);
    // Runs at every reading of the tick count, before it is read.
    void onTickRead(std::function<void()> hook);
    // Runs at every wake call, after it is counted, on the waking thread.
    void onWake(std::function<void()> hook);
    // Runs at every pause point of the library, on the thread that reached
    // it, which the hook may hold there.
    void onPause(std::function<void(platform::PausePoint)> hook);
    // Drops all four hooks, so that what a test set cannot run in the
    // closes of the next reset.
    void clearHooks();
    // Waits in real time, up to kHangLimit, until the link has a driver call
    // hanging; false if none came.
    bool awaitHanging(uint32_t link);
    // Waits and driver calls the platform had to cut short since reset.
    uint32_t hangs() const;
    // Sleeps on other threads now waiting for the running timer callback to
    // end (a callback held at a pause point, say).
    uint32_t sleepsWaitingForCallback() const;
    // Plays the unload of the library: runs the handler the library set.
    void unload();

    // Entry points of the fake, called by the platform functions.
    bool open(uint32_t link);
    void close(uint32_t link);
    void abort(uint32_t link, bool reads);
    void record(DriverCall call);
    int32_t write(uint32_t link, const uint8_t* data, uint32_t length);
    int32_t read(uint32_t link, uint8_t* buffer, uint32_t* length);
    void sleep(uint32_t milliseconds);
    // One virtual millisecond at a time, as sleep runs them, until the word
    // no longer holds `expected` or the time-out has passed.
    void waitOnWord(const std::atomic<uint32_t>& word, uint32_t expected, uint32_t timeoutMs);
    void wakeWordWaiters();
    // Wake calls made since the reset: the poll cycle makes one only when a
    // reader waits.
    uint32_t wakeCalls() const;
    uint32_t tick();
    bool startTimer(void (*callback)());
    void stopTimer();
    // The next timer starts fail, as when no thread can be created.
    void failTimerStarts(bool fail);
    bool onTimerThread() const;
    void setUnloadHandler(void (*handler)());
    void pause(platform::PausePoint point);

private:
    // Blocks a driver call until the count of aborts moves on; false when
    // the wait was cut short.
    bool hang(std::unique_lock<std::recursive_mutex>& lock, uint32_t& hanging, const uint32_t& aborts);
    // An abort count moved on: wakes what hangs on it. Called locked.
    void ended(const uint32_t& aborts);

    mutable std::recursive_mutex mutex_;
    std::condition_variable_any changed_;
    uint32_t now_ = 0;
    uint32_t elapsed_ = 0;
    uint32_t timeBound_ = kDefaultTimeBoundMs;
    void (*callback_)() = nullptr;
    bool callbackRunning_ = false;
    std::thread::id callbackThread_;
    bool callbackHanging_ = false;                  // the running callback is blocked in a hung driver call
    const uint32_t* callbackHangAborts_ = nullptr;  // the abort count that ends it
    void (*unloadHandler_)() = nullptr;
    uint32_t timerStarts_ = 0;
    uint32_t hangs_ = 0;
    uint32_t sleepsWaiting_ = 0;
    FakeAdapter adapters_[16];
    std::vector<DriverCall> calls_;
    std::function<void(uint32_t)> tickHook_;
    uint32_t wakeCalls_ = 0;
    std::function<void()> tickReadHook_;
    std::function<void()> wakeHook_;
    std::function<void(platform::PausePoint)> pauseHook_;
    bool failTimerStarts_ = false;
};

}  // namespace velmora::testing

// SPDX-License-Identifier: MIT
// A deterministic stand-in for the platform layer: virtual milliseconds that
// advance only when the library sleeps (running the timer callback once per
// elapsed millisecond), and a scriptable fake driver that records every call.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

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
    uint32_t reportedLengthOverride = 0;  // nonzero: read claims this length
    std::vector<uint8_t> pendingUpload;   // bytes for the next reads
    uint32_t maxReadBytes = 4096;         // one read hands out at most this much
    uint32_t queriesSeen = 0;
    uint32_t writesSeen = 0;
    bool linkOpen = false;          // the driver's view: opened and not closed since
    uint32_t readsWhileClosed = 0;  // reads the library made on a link it had not open
};

class VirtualPlatform {
public:
    static VirtualPlatform& instance();

    // Back to time 0, a fresh driver with 16 attached answering adapters, no calls.
    void reset();

    uint32_t nowMs() const;
    // Advances virtual time as a sleep of the library would.
    void advanceMs(uint32_t milliseconds);
    bool timerRunning() const;
    uint32_t timerStarts() const;

    FakeAdapter& adapter(uint32_t link);
    void queueUpload(uint32_t link, const std::vector<uint8_t>& bytes);
    std::vector<DriverCall> calls() const;
    std::vector<DriverCall> callsFor(uint32_t link) const;
    std::vector<std::vector<uint8_t>> writesFor(uint32_t link) const;
    void clearCalls();
    // Runs before the poll cycle in every virtual millisecond.
    void onTick(std::function<void(uint32_t nowMs)> hook);

    // Entry points of the fake, called by the platform functions.
    bool open(uint32_t link);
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
    bool startTimer(void (*callback)());
    void stopTimer();

private:
    mutable std::recursive_mutex mutex_;
    uint32_t now_ = 0;
    void (*callback_)() = nullptr;
    uint32_t timerStarts_ = 0;
    FakeAdapter adapters_[16];
    std::vector<DriverCall> calls_;
    std::function<void(uint32_t)> tickHook_;
    uint32_t wakeCalls_ = 0;
};

}  // namespace velmora::testing

// SPDX-License-Identifier: MIT
// The library's own lifetime: the application threads inside the exports,
// counted so that an unload (dlclose, FreeLibrary, process exit) ends every
// wait and lets them all leave before the code goes away.
#pragma once

#include <atomic>
#include <cstdint>

namespace velmora::registry {

// How long an unload waits for the threads inside the exports to leave. Each
// wait inside an export ends at the unload (a receive returns, a hung
// transfer is aborted, an open stops asking), so this only bounds a driver
// call that ignores its abort.
constexpr uint32_t kUnloadPatienceMs = 2000;
// After the last thread has left, the few instructions of its return still
// run in the library's code.
constexpr uint32_t kUnloadGraceMs = 10;

struct LibraryState {
    std::atomic<uint8_t> unloading;     // set once, when the unload begins
    std::atomic<uint32_t> callsInside;  // application threads inside an export
};

extern constinit LibraryState gLibrary;

// True from the moment the unload began: every wait inside the library ends.
inline bool unloading() noexcept {
    // Sequentially consistent: the waits look at it in the same order of
    // accesses as the arrival word handshake (see handover/arrival_word.h).
    return gLibrary.unloading.load(std::memory_order_seq_cst) != 0;
}

// One export call, from entry to return. An export entered once the unload
// has begun is not admitted and returns its failure result at once.
class ExportCall {
public:
    ExportCall() noexcept;
    ~ExportCall();
    ExportCall(const ExportCall&) = delete;
    ExportCall& operator=(const ExportCall&) = delete;

    bool admitted() const { return admitted_; }

private:
    bool admitted_;
};

// The unload's steps that are the library's own count: from beginUnload on
// no export is admitted and every wait inside one ends; waitForCallsToLeave
// then waits, at most kUnloadPatienceMs, until no thread but the calling one
// is inside an export.
void beginUnload() noexcept;
void waitForCallsToLeave() noexcept;
// The child of a fork: of the calls inside the exports only the forking
// thread's own go on there.
void forgetOtherThreadsCalls() noexcept;

}  // namespace velmora::registry

// SPDX-License-Identifier: MIT
// The Windows side of shared worlds: a named file mapping backed by the
// paging file, which the system removes with the last handle to it however
// its processes end; a named mutex, which a waiter gets back as abandoned
// when its holder died; member processes told alive by their process
// objects; waiters that look at the wake word every millisecond.
#include <string>

#include "process.h"

#include "shared_world.h"

extern "C" {
__declspec(dllimport) void* __stdcall CreateFileMappingW(void* file, void* attributes, unsigned long protect,
                                                         unsigned long sizeHigh, unsigned long sizeLow,
                                                         const wchar_t* name);
__declspec(dllimport) void* __stdcall MapViewOfFile(void* mapping, unsigned long access, unsigned long offsetHigh,
                                                    unsigned long offsetLow, size_t bytes);
__declspec(dllimport) int __stdcall UnmapViewOfFile(const void* base);
__declspec(dllimport) void* __stdcall CreateMutexW(void* attributes, int initialOwner, const wchar_t* name);
__declspec(dllimport) int __stdcall ReleaseMutex(void* mutex);
__declspec(dllimport) unsigned long __stdcall WaitForSingleObject(void* handle, unsigned long milliseconds);
__declspec(dllimport) void* __stdcall OpenProcess(unsigned long access, int inherit, unsigned long processId);
__declspec(dllimport) int __stdcall CloseHandle(void* handle);
__declspec(dllimport) unsigned long __stdcall GetLastError();
__declspec(dllimport) void __stdcall Sleep(unsigned long milliseconds);
}

namespace vemu {
namespace {

void* const kPagingFile = reinterpret_cast<void*>(intptr_t(-1));
constexpr unsigned long kReadWrite = 0x04;           // PAGE_READWRITE
constexpr unsigned long kMapAllAccess = 0x000F001F;  // FILE_MAP_ALL_ACCESS
constexpr unsigned long kAlreadyExists = 183;        // ERROR_ALREADY_EXISTS
constexpr unsigned long kWaitAbandoned = 0x80;       // WAIT_ABANDONED
constexpr unsigned long kWaitTimeout = 0x102;        // WAIT_TIMEOUT
constexpr unsigned long kWaitObject0 = 0x00;         // WAIT_OBJECT_0
constexpr unsigned long kSynchronize = 0x00100000;   // SYNCHRONIZE
constexpr int kReadyWaitMs = 2000;

std::wstring objectName(const std::string& name, const wchar_t* suffix) {
    std::wstring wide = L"Local\\velmora-emulator-";
    wide.append(name.begin(), name.end());  // names are plain ASCII
    return wide + suffix;
}

}  // namespace

bool SharedWorld::available() { return true; }

bool SharedWorld::mapRegion(bool& created, std::string& error) {
    void* mutex = CreateMutexW(nullptr, 0, objectName(name_, L"-lock").c_str());
    if (!mutex) {
        error = "cannot create the world's mutex";
        return false;
    }
    const unsigned long long size = sizeof(SharedRegion);
    void* mapping = CreateFileMappingW(kPagingFile, nullptr, kReadWrite, static_cast<unsigned long>(size >> 32),
                                       static_cast<unsigned long>(size), objectName(name_, L"").c_str());
    created = mapping && GetLastError() != kAlreadyExists;
    void* base = mapping ? MapViewOfFile(mapping, kMapAllAccess, 0, 0, sizeof(SharedRegion)) : nullptr;
    if (!base) {
        error = "cannot map the world's memory";
        if (mapping) CloseHandle(mapping);
        CloseHandle(mutex);
        return false;
    }
    region_ = static_cast<SharedRegion*>(base);
    handle_ = reinterpret_cast<intptr_t>(mapping);
    lockHandle_ = reinterpret_cast<intptr_t>(mutex);
    if (created) return true;
    int waited = 0;
    while (region_->ready.load(std::memory_order_acquire) == 0 && waited++ < kReadyWaitMs) Sleep(1);
    if (region_->ready.load(std::memory_order_acquire) == 0) {
        error = "the world's creator never finished it";
        unmapRegion();
        return false;
    }
    return true;
}

// A paging-file mapping cannot be cut short under its views.
bool SharedWorld::lost() const { return false; }

void SharedWorld::finishBuild() {}

void SharedWorld::unmapRegion() {
    UnmapViewOfFile(region_);
    CloseHandle(reinterpret_cast<void*>(handle_));
    CloseHandle(reinterpret_cast<void*>(lockHandle_));
    region_ = nullptr;
    handle_ = lockHandle_ = -1;
}

// The system removes the mapping and the mutex with their last handles; until
// then the next process to name the world finds no members and builds it anew.
void SharedWorld::removeName() {}

void SharedWorld::releaseName() {}

void SharedWorld::initLock() {}

SharedWorld::LockResult SharedWorld::lockRegion(uint64_t timeoutNs) {
    switch (
        WaitForSingleObject(reinterpret_cast<void*>(lockHandle_), static_cast<unsigned long>(timeoutNs / 1000000))) {
    case kWaitObject0:
        return LockResult::Locked;
    case kWaitAbandoned:
        return LockResult::HolderDied;
    case kWaitTimeout:
        return LockResult::Busy;
    default:
        return LockResult::Broken;
    }
}

void SharedWorld::unlockRegion() { ReleaseMutex(reinterpret_cast<void*>(lockHandle_)); }

void SharedWorld::wait(uint32_t seen, uint64_t timeoutNs) {
    // No wait on an address crosses processes here: look every millisecond.
    for (uint64_t waitedNs = 0; wakeWord() == seen && waitedNs < timeoutNs; waitedNs += 1000000) Sleep(1);
}

void SharedWorld::wake() { region_->wake.fetch_add(1, std::memory_order_release); }

unsigned SharedWorld::reserveSlot() { return kMaxMembers; }

bool SharedWorld::holderAlive(uint32_t) const { return true; }

bool SharedWorld::holdMark(unsigned) { return true; }

void SharedWorld::dropMark() {}

bool SharedWorld::markHeld(unsigned member) const {
    void* process = OpenProcess(kSynchronize, 0, region_->memberProcess[member]);
    if (!process) return false;
    const bool running = WaitForSingleObject(process, 0) == kWaitTimeout;
    CloseHandle(process);
    return running;
}

void SharedWorld::pause() { Sleep(1); }

}  // namespace vemu

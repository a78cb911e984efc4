// SPDX-License-Identifier: MIT
// Counts heap allocations after load: every malloc-family call and every
// global operator new in the process is counted while a window is open,
// across 10 000 poll cycles with traffic and the VCI_Receive and
// VCI_Transmit calls between them. The library must make none.
//
//   velmora_allocation_check
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <new>

#include "figure.h"
#include "instant_platform.h"
#include "link/upload_records.h"
#include "receive/poll_cycle.h"
#include "registry/adapter_table.h"
#include "transmit/transmit.h"
#include "velmora.h"

namespace {

// Both allocator hooks consult this flag, and allocation may happen on any thread and before main,
// so it and the two counters are atomics with constant initial values, valid before any dynamic
// initialisation runs.
std::atomic<bool> gCounting{false};
std::atomic<uint64_t> gMallocCalls{0};
std::atomic<uint64_t> gNewCalls{0};

void countMalloc() {
    if (gCounting.load(std::memory_order_relaxed)) gMallocCalls.fetch_add(1, std::memory_order_relaxed);
}
void countNew() {
    if (gCounting.load(std::memory_order_relaxed)) gNewCalls.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

// The C library's allocator under its own names, which the hooks below
// forward to.
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* pointer);

// Forwards to the __libc_ name because a call to malloc from here would enter this hook again
// without end.
void* malloc(size_t size) noexcept {
    countMalloc();
    return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) noexcept {
    countMalloc();
    return __libc_calloc(count, size);
}
void* realloc(void* pointer, size_t size) noexcept {
    countMalloc();
    return __libc_realloc(pointer, size);
}
void* aligned_alloc(size_t alignment, size_t size) noexcept {
    countMalloc();
    return __libc_memalign(alignment, size);
}
void* memalign(size_t alignment, size_t size) noexcept {
    countMalloc();
    return __libc_memalign(alignment, size);
}
// Success or failure goes back as the return value: 0, or ENOMEM when the allocator gives null.
int posix_memalign(void** pointer, size_t alignment, size_t size) noexcept {
    countMalloc();
    *pointer = __libc_memalign(alignment, size);
    return *pointer != nullptr ? 0 : ENOMEM;
}
// Releases are not counted; the hook only hands the block back to the allocator it came from.
void free(void* pointer) noexcept { __libc_free(pointer); }
}

// Takes memory from __libc_malloc, not malloc, so that one new adds to gNewCalls alone and is not
// counted a second time as a malloc. A size of 0 becomes 1, because new must return a non-null
// pointer or throw.
void* operator new(size_t size) {
    countNew();
    if (void* memory = __libc_malloc(size != 0 ? size : 1)) return memory;
    throw std::bad_alloc();
}
// Counted once, by the single-object operator it calls.
void* operator new[](size_t size) { return operator new(size); }
void operator delete(void* pointer) noexcept { __libc_free(pointer); }
void operator delete[](void* pointer) noexcept { __libc_free(pointer); }
void operator delete(void* pointer, size_t) noexcept { __libc_free(pointer); }
void operator delete[](void* pointer, size_t) noexcept { __libc_free(pointer); }

namespace {

using namespace velmora;

constexpr uint32_t kDeviceType = 4;
constexpr uint32_t kPollCycles = 10'000;
constexpr uint32_t kReceiveCapacity = 64;
constexpr uint32_t kBatch = transmit::TRANSMIT_BATCH;

uint8_t gRead[link::kUploadReadSize];

// One of each allocation the hooks must see, through pointers the compiler
// cannot see through.
void* (*volatile gMalloc)(size_t) = malloc;
void (*volatile gFree)(void*) = free;
int* volatile gNewInt = nullptr;

// Proves that the hooks are in effect, since a later count of zero would mean nothing if they were
// not. One malloc and one new must give exactly 1 and 1, with the free and the delete adding
// nothing. Both counters go back to zero, so main's window starts clean.
bool hooksCount() {
    gCounting = true;
    gFree(gMalloc(16));
    gNewInt = new int(1);
    delete gNewInt;
    gCounting = false;
    const bool counted = gMallocCalls == 1 && gNewCalls == 1;
    gMallocCalls = 0;
    gNewCalls = 0;
    return counted;
}

}  // namespace

int main() {
    if (!hooksCount()) {
        std::printf("the allocation hooks do not count\n");
        return 1;
    }
    for (uint32_t device = 0; device < kDeviceCount; ++device)
        if (VCI_OpenDevice(kDeviceType, device, 0) != 1) {
            std::printf("adapter %u did not open\n", device);
            return 1;
        }
    InitConfig config{};
    // Set mask bits are left out of the comparison, so all ones lets every identifier through.
    config.acceptance_mask = 0xFFFFFFFF;
    config.timing0 = 0x00;
    config.timing1 = 0x14;
    for (uint32_t channel = 0; channel < kChannelCount; ++channel) {
        VCI_InitCAN(kDeviceType, 0, channel, &config);
        VCI_StartCAN(kDeviceType, 0, channel);
    }
    // Builds one full read with the channels alternating: record 3 has identifier 0x103, belongs
    // to channel 1 and starts at byte 48.
    for (uint32_t i = 0; i < link::kMaxRecordsPerRead; ++i) {
        uint8_t record[16];
        bench::writeFrameRecord(record, 0x100 + i, i % 2, 10);
        std::memcpy(gRead + i * sizeof record, record, sizeof record);
    }
    bench::setUploadStream(0, gRead, sizeof gRead);
    CanFrame batch[kBatch] = {};
    for (uint32_t i = 0; i < kBatch; ++i) batch[i].data_length = 8;
    CanFrame received[kReceiveCapacity];

    uint64_t frames = 0;
    uint64_t sent = 0;
    // Opened only after the adapters, the upload stream and the buffers are set up, so that their
    // allocations stay out of the count.
    gCounting = true;
    for (uint32_t cycle = 0; cycle < kPollCycles; ++cycle) {
        receive::pollCycle();
        // A cycle brings 128 records per channel but at most 64 are taken, so each ring gains 64.
        // After 31 cycles 1984 wait, and the next 128 exceed the 2047 a ring holds. From then on
        // the window also covers the path that drops frames.
        for (uint32_t channel = 0; channel < kChannelCount; ++channel)
            frames += VCI_Receive(kDeviceType, 0, channel, received, kReceiveCapacity, 0);
        sent += VCI_Transmit(kDeviceType, 0, cycle % 2, batch, kBatch);
    }
    // Closed before any output, as printf may allocate a buffer of its own.
    gCounting = false;

    const uint64_t allocations = gMallocCalls + gNewCalls;
    const uint64_t records = static_cast<uint64_t>(kPollCycles) * link::kMaxRecordsPerRead;
    uint64_t dropped = 0;
    for (const auto& channel : adapterAt(0).channels) dropped += channel.droppedFrames;
    // Frames still in the rings after the last cycle were neither received nor dropped, so they
    // need a sum of their own.
    uint64_t waiting = 0;
    for (uint32_t channel = 0; channel < kChannelCount; ++channel)
        waiting += VCI_GetReceiveNum(kDeviceType, 0, channel);
    std::printf(
        "%u poll cycles: %llu records read, %llu received, %llu waiting, %llu dropped on full rings; "
        "%llu frames sent; malloc %llu, operator new %llu\n",
        kPollCycles, static_cast<unsigned long long>(records), static_cast<unsigned long long>(frames),
        static_cast<unsigned long long>(waiting), static_cast<unsigned long long>(dropped),
        static_cast<unsigned long long>(sent), static_cast<unsigned long long>(gMallocCalls.load()),
        static_cast<unsigned long long>(gNewCalls.load()));
    bench::printFigure(
        {"allocations", "allocations after load (10 000 poll cycles with traffic, VCI_Receive, VCI_Transmit)",
         static_cast<double>(allocations), "calls", "one malloc and one new, counted as", 2, "0", allocations == 0});
    // Zero allocations would also result if no traffic had flowed. Hence each of the 10 000 x 256
    // = 2 560 000 records must be received, waiting or dropped, and all 10 000 x 15 = 150 000
    // frames sent.
    const bool accounted = frames + waiting + dropped == records && sent == static_cast<uint64_t>(kPollCycles) * kBatch;
    if (!accounted) std::printf("frames went missing\n");
    return allocations == 0 && accounted ? 0 : 1;
}

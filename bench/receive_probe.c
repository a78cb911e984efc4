// SPDX-License-Identifier: MIT
// A stand-in libVelmora64.so for the slcan benchmark: it forwards every
// export the tool calls to the real library (VELMORA_BENCH_LIBRARY) and
// notes, for each frame VCI_Receive hands out, the monotonic time of its
// return in a file both processes map (VELMORA_BENCH_PROBE): per channel, by
// the frame's sequence number (data bytes 0..3, as the emulator's
// generators number them) modulo PROBE_SLOTS.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include "velmora.h"

// Both sizes must agree with PROBE_SLOTS and CHANNELS in slcan_bench.c, which creates the file and
// reads it by the same index: 65536 * 2 * 8 bytes, or 1 MiB.
#define PROBE_SLOTS 65536u
#define PROBE_CHANNELS 2u

static void* real;
// Stays NULL when the file can't be opened or mapped; calls are then forwarded without noting
// times.
static uint64_t* probe;

// The first call of any export loads the real library and maps the probe file; later calls just
// look up a symbol. A missing library or symbol aborts, as there would be nothing to forward to.
static void* forward(const char* name) {
    if (real == NULL) {
        real = dlopen(getenv("VELMORA_BENCH_LIBRARY"), RTLD_NOW | RTLD_LOCAL);
        if (real == NULL) abort();
        const char* path = getenv("VELMORA_BENCH_PROBE");
        int file = path ? open(path, O_RDWR) : -1;
        if (file >= 0) {
            void* mapped = mmap(NULL, PROBE_SLOTS * PROBE_CHANNELS * 8, PROT_READ | PROT_WRITE, MAP_SHARED, file, 0);
            probe = mapped == MAP_FAILED ? NULL : (uint64_t*)mapped;
            // The mapping stays valid after its descriptor is closed.
            close(file);
        }
    }
    // Searching through the handle finds the real library's function and not the export of the
    // same name here.
    void* symbol = dlsym(real, name);
    if (symbol == NULL) abort();
    return symbol;
}

// Each export keeps its own target, looked up on its first call. The parameter and argument lists
// come with their parentheses, so "target arguments" expands to a call such as target(t, d, r).
// memcpy is used because ISO C defines no conversion from void* to a function pointer.
#define FORWARD(result, name, parameters, arguments)                \
    __attribute__((visibility("default"))) result name parameters { \
        static result(*target) parameters;                          \
        if (target == NULL) {                                       \
            void* symbol = forward(#name);                          \
            memcpy(&target, &symbol, sizeof target);                \
        }                                                           \
        return target arguments;                                    \
    }

FORWARD(uint32_t, VCI_OpenDevice, (uint32_t t, uint32_t d, uint32_t r), (t, d, r))
FORWARD(uint32_t, VCI_CloseDevice, (uint32_t t, uint32_t d), (t, d))
FORWARD(uint32_t, VCI_InitCAN, (uint32_t t, uint32_t d, uint32_t c, const InitConfig* i), (t, d, c, i))
FORWARD(uint32_t, VCI_StartCAN, (uint32_t t, uint32_t d, uint32_t c), (t, d, c))
FORWARD(uint32_t, VCI_ResetCAN, (uint32_t t, uint32_t d, uint32_t c), (t, d, c))
FORWARD(uint32_t, VCI_Transmit, (uint32_t t, uint32_t d, uint32_t c, const CanFrame* f, uint32_t n), (t, d, c, f, n))
FORWARD(uint32_t, VCI_ReadErrInfo, (uint32_t t, uint32_t d, uint32_t c, ErrorInfo* e), (t, d, c, e))
FORWARD(uint32_t, VCI_ReadBoardInfo, (uint32_t t, uint32_t d, BoardInfo* b), (t, d, b))
FORWARD(uint32_t, VCI_GetReference, (uint32_t t, uint32_t d, uint32_t c, uint32_t r, void* v), (t, d, c, r, v))

__attribute__((visibility("default"))) uint32_t VCI_Receive(uint32_t t, uint32_t d, uint32_t c, CanFrame* frames,
                                                            uint32_t capacity, int32_t wait) {
    // Written out by hand because, unlike the FORWARD exports, it has work to do after the real
    // call returns.
    static uint32_t (*target)(uint32_t, uint32_t, uint32_t, CanFrame*, uint32_t, int32_t);
    if (target == NULL) {
        void* symbol = forward("VCI_Receive");
        memcpy(&target, &symbol, sizeof target);
    }
    const uint32_t count = target(t, d, c, frames, capacity, wait);
    // The channel check keeps the index below within the mapping.
    if (probe != NULL && count > 0 && c < PROBE_CHANNELS) {
        struct timespec now;
        // One time serves the whole batch. CLOCK_MONOTONIC is shared by all processes on the
        // machine, so the client can subtract this from its own reading.
        clock_gettime(CLOCK_MONOTONIC, &now);
        const uint64_t ns = (uint64_t)now.tv_sec * 1000000000u + (uint64_t)now.tv_nsec;
        for (uint32_t i = 0; i < count; ++i) {
            // Lowest byte first: data 01 02 00 00 gives 0x0201, or 513. The casts keep the shifts
            // by 16 and 24 unsigned, so a high top byte does not reach an int's sign bit.
            const uint32_t sequence = frames[i].data[0] | frames[i].data[1] << 8 | (uint32_t)frames[i].data[2] << 16 |
                                      (uint32_t)frames[i].data[3] << 24;
            // Sequence 65537 reuses the slot of sequence 1, so a reader has to fetch a time before
            // 65536 more frames arrive on that channel.
            probe[c * PROBE_SLOTS + sequence % PROBE_SLOTS] = ns;
        }
    }
    return count;
}

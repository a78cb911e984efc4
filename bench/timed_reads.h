// SPDX-License-Identifier: MIT
// The end-to-end benchmark's probe on the driver's reads: the benchmark
// defines the driver's read entry itself, forwarding to the driver library
// loaded behind it, so that it can tell the poll thread's CPU time inside the
// driver from the library's own.
#pragma once

#include <cstdint>

namespace velmora::bench {

struct ReadTotals {
    uint64_t reads;
    double cpuSecondsInside;  // CPU time of the reading thread inside the driver's reads
};
ReadTotals readTotals();

// CPU time of the thread that made the latest read (the poll thread); -1
// before any read.
double readerThreadCpuSeconds();

// The CPU time the probe itself adds to one read: two thread-clock queries.
double probeCostSeconds();

}  // namespace velmora::bench

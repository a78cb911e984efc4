// SPDX-License-Identifier: MIT
// A platform under which only the library itself costs time: the driver's
// reads and writes return at once, and time is virtual, one poll cycle per
// millisecond slept. Single-threaded: the poll cycle runs inside sleeps, on
// the caller's thread, as the benchmarks drive it.
#pragma once

#include <cstdint>

namespace velmora::bench {

// Every read of the link hands out these bytes (none: an idle adapter). The
// bytes must outlive their use. A link answers its first read after an open
// with its identity and presence instead.
void setUploadStream(uint32_t link, const uint8_t* bytes, uint32_t length);

struct LinkCounts {
    uint64_t reads = 0;
    uint64_t writes = 0;
    uint64_t writtenBytes = 0;
};
LinkCounts linkCounts(uint32_t link);

// Upload bytes of one valid frame record of the given channel (0 or 1).
void writeFrameRecord(uint8_t (&record)[16], uint32_t identifier, uint32_t channel, uint32_t delta);

}  // namespace velmora::bench

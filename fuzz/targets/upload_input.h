// SPDX-License-Identifier: MIT
// Layout of one input of the upload fuzzer: the adapter's state before the
// first read, then a script of driver reads. Shared by the fuzzer and the
// seed generator so that seeds mean what the fuzzer reads.
//
//   header (kHeaderSize bytes)
//     identity        16  the adapter's identity bytes; byte 6 picks the timestamp mode
//     timestamp base   8  little-endian
//     device           1  device index, taken modulo 16
//     per channel, twice:
//       filter flag    1  acceptance filter on when exactly 1
//       code, mask   4+4  as VCI_InitCAN is given them
//       write, read  2+2  ring indices, taken modulo 2048
//       frame counter  4  taken modulo 2^24
//   reads, until the input ends, each
//     word             2  bit 15: the read fails; bit 14: it is a read of the
//                         next adapter (device + 1), polled as a fresh slot,
//                         which shares the library's read buffer; bit 13: a
//                         written count follows; bits 0..12: the length the
//                         driver reports
//     written          2  only with bit 13: the bytes the driver writes, more
//                         than it reports or fewer; without it the driver
//                         writes what it reports
//     bytes            n  n = min(written, 4096, what is left); the driver writes
//                         these (a failing read too) and nothing for the rest of
//                         what it reports
#pragma once

#include <cstddef>
#include <cstdint>

namespace velmora::fuzz::upload_input {

constexpr size_t kIdentitySize = 16;
constexpr size_t kChannelHeaderSize = 1 + 4 + 4 + 2 + 2 + 4;
constexpr size_t kHeaderSize = kIdentitySize + 8 + 1 + 2 * kChannelHeaderSize;
constexpr uint16_t kReadFailsBit = 0x8000;
constexpr uint16_t kNextAdapterBit = 0x4000;
constexpr uint16_t kWrittenCountBit = 0x2000;
constexpr uint16_t kReportedLengthMask = 0x1FFF;
constexpr size_t kDriverBufferSize = 4096;

}  // namespace velmora::fuzz::upload_input

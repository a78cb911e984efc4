// SPDX-License-Identifier: MIT
// Bit-rate parameters decoded into the controller's timing and bit time.
#include "bit_timing.h"

#include <array>

namespace vemu {
namespace {

// Turns a bit-rate parameter, either a small table code or a raw timing pair, into a bit time in
// nanoseconds; both forms end in timingFromPair, so they share one calculation.
struct TimingPair {
    uint8_t timing0;
    uint8_t timing1;
};

// The timing pair each bit-rate code selects, code 0 (1 Mbit/s) first.
constexpr std::array<TimingPair, 15> kCodeTimings{{
    {0x00, 0x14},
    {0x00, 0x16},
    {0x80, 0xB6},
    {0x00, 0x1C},
    {0x80, 0xFA},
    {0x01, 0x1C},
    {0x81, 0xFA},
    {0x03, 0x1C},
    {0x04, 0x1C},
    {0x83, 0xFF},
    {0x09, 0x1C},
    {0x87, 0xFF},
    {0x18, 0x1C},
    {0x31, 0x1C},
    {0xBF, 0xFF},
}};

constexpr uint32_t kRawMarkerHigh = 0x40;
constexpr uint32_t kRawMarkerLow = 0xC0;

}  // namespace

BitTiming timingFromPair(uint8_t timing0, uint8_t timing1) {
    // The pair 0x01, 0x1C gives prescaler 2 and 3 + 12 + 1 = 16 quanta, so 16 * 2 * 125 = 4000 ns,
    // or 250 kbit/s.
    const uint32_t prescaler = (timing0 & 0x3Fu) + 1;
    const uint32_t quanta = 3 + (timing1 & 0x0Fu) + ((timing1 >> 4) & 0x07u);
    return BitTiming{timing0, timing1, quanta * prescaler * 125};
}

std::optional<BitTiming> decodeBitrateParameter(uint32_t param0) {
    if (param0 < kCodeTimings.size()) {
        const TimingPair pair = kCodeTimings[param0];
        return timingFromPair(pair.timing0, pair.timing1);
    }
    if ((param0 >> 24) != kRawMarkerHigh || ((param0 >> 8) & 0xFF) != kRawMarkerLow) return std::nullopt;
    return timingFromPair(uint8_t(param0 >> 16), uint8_t(param0));
}

// Adding half the divisor before dividing rounds to the nearest; bitsPerSecond must not be 0.
uint32_t bitTimeForRate(uint32_t bitsPerSecond) {
    return uint32_t((1000000000ull + bitsPerSecond / 2) / bitsPerSecond);
}

}  // namespace vemu

// SPDX-License-Identifier: MIT
// The two timing tables as data and the lookups from timing bytes or word to a bitrate code.
#include "control/bit_timing.h"

#include <cstddef>

namespace velmora::control {

namespace {

struct TimingKey {
    uint32_t key;
    BitTiming timing;
};

// Key timing0 << 8 | timing1: bus-timing register pairs of a 16 MHz
// controller. 0x011C and 0x0314 both select 250 kbit/s.
constexpr TimingKey kTimingPairTable[] = {
    {0x0014, {0, 8000}},  // 1 Mbit/s
    {0x0016, {1, 6400}},  // 800 kbit/s
    {0x80B6, {2, 5400}},  // 666.667 kbit/s
    {0x001C, {3, 4000}},  // 500 kbit/s
    {0x80FA, {4, 3200}},  // 400 kbit/s
    {0x011C, {5, 2000}},  // 250 kbit/s
    {0x0314, {5, 2000}},  // 250 kbit/s
    {0x81FA, {6, 1600}},  // 200 kbit/s
    {0x031C, {7, 1000}},  // 125 kbit/s
    {0x041C, {8, 800}},   // 100 kbit/s
    {0x83FF, {9, 640}},   // 80 kbit/s
    {0x091C, {10, 400}},  // 50 kbit/s
    {0x87FF, {11, 320}},  // 40 kbit/s
    {0x181C, {12, 160}},  // 20 kbit/s
    {0x311C, {13, 80}},   // 10 kbit/s
    {0xBFFF, {14, 40}},   // 5 kbit/s
};

// 32-bit bit-timing registers of a 36 MHz controller; the keys of codes 2,
// 4, 6, 9 and 11 are the timing pairs of the same codes.
constexpr TimingKey kTimingWordTable[] = {
    {0x00060003, {0, 8000}}, {0x00060004, {1, 6400}}, {0x000080B6, {2, 5400}}, {0x00060007, {3, 4000}},
    {0x000080FA, {4, 3200}}, {0x001C0008, {5, 2000}}, {0x000081FA, {6, 1600}}, {0x001C0011, {7, 1000}},
    {0x00160023, {8, 800}},  {0x000083FF, {9, 640}},  {0x001C002C, {10, 400}}, {0x000087FF, {11, 320}},
    {0x001600B3, {12, 160}}, {0x001C00E0, {13, 80}},  {0x001C01C1, {14, 40}},
};

constexpr uint32_t kRawFrameCapacity = 1;

template <std::size_t N>
BitTiming lookup(const TimingKey (&table)[N], uint32_t key) {
    for (const auto& entry : table)
        if (entry.key == key) return entry.timing;
    return {key, kRawFrameCapacity};
}

}  // namespace

BitTiming lookupTimingPair(uint8_t timing0, uint8_t timing1) {
    return lookup(kTimingPairTable, static_cast<uint32_t>(timing0) << 8 | timing1);
}

BitTiming lookupTimingWord(uint32_t timingWord) { return lookup(kTimingWordTable, timingWord); }

uint32_t bitrateParameter(uint32_t bitrateCode) {
    if (bitrateCode < kTableCodeCount) return bitrateCode;
    return ((bitrateCode & 0xFF00) | 0x4000C0) << 8 | (bitrateCode & 0xFF);
}

}  // namespace velmora::control

// SPDX-License-Identifier: MIT
// The state of every adapter the library serves: 16 adapter slots of two
// channel slots each, allocated statically and zero at load. The exports (on
// application threads) and the poll cycle (on the timer thread) share it
// without locks; every field that both sides touch is an atomic, and the
// comment beside it says who writes it.
#pragma once

#include <atomic>
#include <cstdint>

#include "link/upload_records.h"
#include "velmora.h"

namespace velmora {

constexpr uint32_t kDeviceCount = VELMORA_MAX_DEVICES;
constexpr uint32_t kChannelCount = VELMORA_CHANNELS;
constexpr uint32_t kRingSlots = 2048;
constexpr uint32_t kRingIndexMask = kRingSlots - 1;
static_assert((kRingSlots & kRingIndexMask) == 0, "ring size is a power of two");

// The frame counter used for the bus load stops here.
constexpr uint32_t kFrameCounterLimit = 0xFFFFFF;

// Entries are stored as the upload decoder produces them.
using link::RingEntry;

// One producer (the poll cycle) and one consumer (VCI_Receive). Each index is
// written by its owner only and always holds a value in 0..2047; the ring is
// empty when both are equal. The indices sit on their own cache lines so the
// two threads do not contend.
struct ReceiveRing {
    RingEntry slots[kRingSlots];
    alignas(64) std::atomic<uint32_t> writeIndex;  // poll cycle
    alignas(64) std::atomic<uint32_t> readIndex;   // VCI_Receive
};

struct ChannelSlot {
    // ErrorInfo. Adapter bits 0x01..0x80 come from the poll cycle, library
    // bits from the exports; each change is one atomic read-modify-write.
    std::atomic<uint32_t> statusWord;
    std::atomic<uint8_t> detailBytes[4];  // poll cycle; cleared by the record clears

    // Acceptance filter: written by VCI_InitCAN, read by the poll cycle.
    std::atomic<uint32_t> mustBeOneBits;
    std::atomic<uint32_t> mustBeZeroBits;
    std::atomic<uint8_t> acceptanceFilterFlag;
    std::atomic<uint8_t> busStateFlag;  // poll cycle, from the bus error report

    // Counted by the poll cycle and VCI_Transmit, read and cleared by the
    // bus-load query; saturates at kFrameCounterLimit.
    std::atomic<uint32_t> frameCounter;
    // Frames the poll cycle could not store because the ring was full.
    std::atomic<uint32_t> droppedFrames;

    // Application-side settings, touched by the exports only.
    InitConfig configuration;
    uint32_t bitrateCode;
    uint32_t frameCapacity;
    uint8_t rangeFilterFlag;
    uint8_t currentSendType;
    uint32_t startId;
    uint32_t endId;
    uint32_t loadSampleTick;

    ReceiveRing ring;
};

struct AdapterSlot {
    std::atomic<uint32_t> linkIndex;                   // VCI_OpenDevice; equal to the device index
    std::atomic<uint8_t> openFlag;                     // exports
    std::atomic<uint8_t> pollFlag;                     // VCI_OpenDevice / VCI_CloseDevice
    std::atomic<uint8_t> aliveFlag;                    // cleared by VCI_OpenDevice, set by the poll cycle
    std::atomic<uint8_t> presentFlags[kChannelCount];  // poll cycle, set only
    std::atomic<uint8_t> deviceInfo[16];               // poll cycle
    uint64_t timestampBase;                            // poll cycle only

    // Handshake between the poll cycle and whoever opens or closes the link:
    // the poll cycle reads only while linkUsable is set, and marks itself
    // busy for the duration of a read so that the link is never released
    // under it.
    std::atomic<uint8_t> linkUsable;
    std::atomic<uint8_t> readerBusy;
    // Counts closes, so that a waiting receive notices one.
    std::atomic<uint32_t> closeCount;

    ChannelSlot channels[kChannelCount];
};

struct AdapterTable {
    AdapterSlot adapters[kDeviceCount];
};

extern constinit AdapterTable gAdapterTable;

inline AdapterSlot& adapterAt(uint32_t deviceIndex) { return gAdapterTable.adapters[deviceIndex]; }
inline ChannelSlot& channelAt(uint32_t deviceIndex, uint32_t channelIndex) {
    return gAdapterTable.adapters[deviceIndex].channels[channelIndex];
}

// Status word updates. Relaxed is enough: the word carries no other data.
inline void setStatusBits(ChannelSlot& channel, uint32_t bits) {
    channel.statusWord.fetch_or(bits, std::memory_order_relaxed);
}
inline void clearStatusBits(ChannelSlot& channel, uint32_t bits) {
    channel.statusWord.fetch_and(~bits, std::memory_order_relaxed);
}
// Replaces the adapter-reported bits in one step, leaving the library's bits.
inline void replaceAdapterBits(ChannelSlot& channel, uint32_t adapterBits) {
    uint32_t old = channel.statusWord.load(std::memory_order_relaxed);
    while (!channel.statusWord.compare_exchange_weak(
        old, (old & ~STATUS_ADAPTER_BITS) | (adapterBits & STATUS_ADAPTER_BITS), std::memory_order_relaxed)) {}
}
// A failure found by an export is reported in channel 0's word, whatever
// channel the call named.
inline void reportFailure(uint32_t deviceIndex, uint32_t bits) { setStatusBits(channelAt(deviceIndex, 0), bits); }

// Clears the whole ErrorInfo record: the status word and the detail bytes.
inline void clearErrorInfo(ChannelSlot& channel) {
    channel.statusWord.store(0, std::memory_order_relaxed);
    for (auto& detail : channel.detailBytes) detail.store(0, std::memory_order_relaxed);
}

// Adds to a frame counter, stopping at kFrameCounterLimit.
inline void countFrames(ChannelSlot& channel, uint32_t frames) {
    uint32_t old = channel.frameCounter.load(std::memory_order_relaxed);
    uint32_t next;
    do {
        next = old >= kFrameCounterLimit || frames >= kFrameCounterLimit - old ? kFrameCounterLimit : old + frames;
    } while (!channel.frameCounter.compare_exchange_weak(old, next, std::memory_order_relaxed));
}

inline uint32_t ringCount(uint32_t writeIndex, uint32_t readIndex) { return (writeIndex - readIndex) & kRingIndexMask; }

}  // namespace velmora

// SPDX-License-Identifier: MIT
// The state of every adapter the library serves: 16 adapter slots of two
// channel slots each, allocated statically and zero at load. The exports (on
// application threads) and the poll cycle (on the timer thread) share it
// without locks; every field that both sides touch is an atomic, and the
// comment beside it says who writes it.
#pragma once

#include <atomic>
#include <cstdint>

#include "handover/arrival_word.h"
#include "handover/receive_ring.h"
#include "velmora.h"

namespace velmora {

constexpr uint32_t kDeviceCount = VELMORA_MAX_DEVICES;
constexpr uint32_t kChannelCount = VELMORA_CHANNELS;
// The frame counter used for the bus load stops here.
constexpr uint32_t kFrameCounterLimit = 0xFFFFFF;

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

    // Application-side settings, touched by the exports only. The record
    // VCI_InitCAN was given is kept as it came; what other exports read of
    // the settings are atomics, read relaxed (each is one value of its own),
    // since VCI_InitCAN, VCI_StartCAN, VCI_SetReference and VCI_GetReference
    // of one channel may run at the same time.
    InitConfig configuration;              // VCI_InitCAN only
    std::atomic<uint8_t> configuredMode;   // VCI_InitCAN; read by VCI_StartCAN
    std::atomic<uint32_t> bitrateCode;     // VCI_InitCAN, VCI_SetReference
    std::atomic<uint32_t> frameCapacity;   // VCI_InitCAN, VCI_SetReference
    std::atomic<uint32_t> loadSampleTick;  // VCI_GetReference: start of the open load sample
    // Reset by every open, which may run while another thread is inside
    // VCI_Receive or VCI_Transmit; hence atomics, read relaxed.
    std::atomic<uint8_t> rangeFilterFlag;
    std::atomic<uint8_t> currentSendType;
    std::atomic<uint32_t> startId;
    std::atomic<uint32_t> endId;

    // A waiting VCI_Receive sleeps on the arrival word; the poll cycle moves
    // it after storing frames, and close, reopen and clear move it too. Its
    // count of waiting readers lets the poll cycle skip the wake call when
    // nobody waits. The word starts a cache line, away from the settings
    // and status words the exports read: the poll cycle writes it every
    // cycle with frames.
    ArrivalWord arrival;
    // VCI_Receive: its last call took a batch of entries, so the next wait
    // first looks again after a 1 ms sleep instead of being woken.
    std::atomic<uint8_t> receiveBusy;

    ReceiveRing ring;
};

struct AdapterSlot {
    std::atomic<uint8_t> openFlag;                     // exports
    std::atomic<uint8_t> pollFlag;                     // VCI_OpenDevice / VCI_CloseDevice
    std::atomic<uint8_t> aliveFlag;                    // cleared by VCI_OpenDevice, set by the poll cycle
    std::atomic<uint8_t> presentFlags[kChannelCount];  // poll cycle, set only
    std::atomic<uint8_t> deviceInfo[16];               // poll cycle
    uint64_t timestampBase;                            // poll cycle only

    // Counts opens and closes, so that a waiting receive notices either.
    std::atomic<uint32_t> openCloseCount;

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

}  // namespace velmora

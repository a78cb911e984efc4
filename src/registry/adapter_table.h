// SPDX-License-Identifier: MIT
// The state of every adapter the library serves: 16 adapter slots of two
// channel slots each, allocated statically and zero at load. The exports (on
// application threads) and the poll cycle (on the timer thread) share it
// without locks; every field that both sides touch is an atomic, and the
// comment beside it says who writes it.
#pragma once

#include <algorithm>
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

inline uint32_t ringCount(uint32_t writeIndex, uint32_t readIndex) { return (writeIndex - readIndex) & kRingIndexMask; }

// A channel's receive ring: 2048 slots and two indices in 0..2047, empty when
// they are equal. Who may call what:
// - the poll cycle, the only producer: slotToFill, then publishFilled;
// - VCI_Receive, the consumer, meant to run on one thread per channel at a
//   time: cursor, waitingAt, entryAt and take (a second consumer's take
//   from the same cursor is refused, so no entry is handed out twice);
// - any thread: waiting, and discardWaiting (VCI_ClearBuffer);
// - the open, while no poll cycle reads the adapter: retire, then once
//   nothing is copied, resetIndices;
// - the child of a fork: forgetConsumer.
// The read index carries an epoch in its upper bits that every discard and
// reset counts up, so a receive that took its cursor before either finds its
// take refused instead of moving the index back over discarded frames. While
// it copies, the consumer holds its cursor's slots (hold, release): the
// producer fills only up to the held slot, so no slot is rewritten under the
// copy even when a discard has freed it, and the open waits for the release
// before it resets the indices. The indices sit on their own cache lines so
// the two threads do not contend.
class ReceiveRing {
public:
    // The position of the read index as the consumer last saw it.
    struct Cursor {
        uint32_t position;
        uint32_t index() const { return position & kRingIndexMask; }
    };

    // Poll cycle. The slot the next frame goes to, or null when the ring is
    // full (2047 waiting).
    RingEntry* slotToFill() noexcept {
        const uint32_t write = write_.load(std::memory_order_relaxed);  // only this thread writes it
        // Sequentially consistent with the consumer's hold and the discard:
        // a read index freed by a discard after a hold comes with that hold.
        // Acquire in effect: the consumer has finished copying what it freed.
        const uint32_t read = read_.load(std::memory_order_seq_cst) & kRingIndexMask;
        const uint32_t held = held_.load(std::memory_order_seq_cst);
        uint32_t used = ringCount(write, read);
        if (held != kNotHeld) used = std::max(used, ringCount(write, held));
        return used == kRingIndexMask ? nullptr : &slots[write];
    }
    // Poll cycle, after filling the slot slotToFill gave.
    void publishFilled() noexcept {
        const uint32_t write = write_.load(std::memory_order_relaxed);
        // Release: the slot is complete before the consumer can see it.
        write_.store((write + 1) & kRingIndexMask, std::memory_order_release);
    }

    // Consumer. It copies entries from its cursor on, then takes them all
    // at once.
    Cursor cursor() const noexcept { return {read_.load(std::memory_order_acquire)}; }
    // Entries waiting from the cursor on.
    uint32_t waitingAt(Cursor cursor) const noexcept {
        // Acquire: the slots below the write index are complete.
        return ringCount(write_.load(std::memory_order_acquire), cursor.index());
    }
    // Holds the slots from the cursor on against the producer before they
    // are copied. False, holding nothing, when a discard or reset already
    // came after the cursor was taken.
    bool hold(Cursor cursor) noexcept {
        // Sequentially consistent: either the producer sees the hold, or
        // this load sees the discard that freed the slots.
        held_.store(cursor.index(), std::memory_order_seq_cst);
        if (read_.load(std::memory_order_seq_cst) == cursor.position) return true;
        release();
        return false;
    }
    // Ends the hold, after take. Release: the copies are done before the
    // producer may reuse the slots.
    void release() noexcept { held_.store(kNotHeld, std::memory_order_release); }
    const RingEntry& entryAt(Cursor cursor, uint32_t offset) const noexcept {
        return slots[(cursor.index() + offset) & kRingIndexMask];
    }
    // Moves the read index past the first entries from the cursor on. False,
    // moving nothing, when a discard or reset came after the cursor was
    // taken: the entries copied meanwhile are not the consumer's to hand out.
    bool take(Cursor& cursor, uint32_t entries) noexcept {
        const uint32_t next = (cursor.position & ~kRingIndexMask) | ((cursor.position + entries) & kRingIndexMask);
        // Release: the entries are copied before the producer may reuse their slots.
        if (!read_.compare_exchange_strong(cursor.position, next, std::memory_order_release, std::memory_order_relaxed))
            return false;
        cursor.position = next;
        return true;
    }

    // Any thread. A snapshot: the poll cycle may add frames right after.
    uint32_t waiting() const noexcept {
        const uint32_t write = write_.load(std::memory_order_acquire);
        return ringCount(write, read_.load(std::memory_order_acquire) & kRingIndexMask);
    }
    // Any thread: the read index catches up with the write index under a new
    // epoch. A store running in the poll cycle at the same moment adds at most
    // its own new frame and never exposes old slots.
    void discardWaiting() noexcept {
        uint32_t old = read_.load(std::memory_order_relaxed);
        uint32_t next;
        do {
            next = nextEpoch(old) | write_.load(std::memory_order_acquire);
        } while (!read_.compare_exchange_weak(old, next, std::memory_order_seq_cst, std::memory_order_relaxed));
    }
    // The open, first: a consumer that has not yet held its slots finds its
    // cursor stale. Then it waits while copying() before resetIndices.
    void retire() noexcept { read_.fetch_add(kRingSlots, std::memory_order_seq_cst); }
    bool copying() const noexcept { return held_.load(std::memory_order_acquire) != kNotHeld; }
    // The child of a fork: a consumer that held slots was a thread of the
    // parent's, and copies nothing here.
    void forgetConsumer() noexcept { held_.store(kNotHeld, std::memory_order_relaxed); }
    // The open, while no poll cycle reads the adapter and nothing is copied:
    // both indices to 0.
    void resetIndices() noexcept {
        write_.store(0, std::memory_order_relaxed);
        // Release: a consumer that sees the new epoch sees the new write index.
        read_.store(nextEpoch(read_.load(std::memory_order_relaxed)), std::memory_order_release);
    }

    uint32_t writeIndex() const noexcept { return write_.load(std::memory_order_acquire); }
    uint32_t readIndex() const noexcept { return read_.load(std::memory_order_acquire) & kRingIndexMask; }
    // Places both indices of a ring that no other thread uses (tests, tools).
    void placeIndices(uint32_t writeIndex, uint32_t readIndex) noexcept {
        write_.store(writeIndex & kRingIndexMask, std::memory_order_relaxed);
        read_.store(nextEpoch(read_.load(std::memory_order_relaxed)) | (readIndex & kRingIndexMask),
                    std::memory_order_release);
    }

    RingEntry slots[kRingSlots] = {};

private:
    static uint32_t nextEpoch(uint32_t position) { return (position & ~kRingIndexMask) + kRingSlots; }
    static constexpr uint32_t kNotHeld = UINT32_MAX;

    alignas(64) std::atomic<uint32_t> write_{0};
    alignas(64) std::atomic<uint32_t> read_{0};  // epoch above bit 10, read index below
    std::atomic<uint32_t> held_{kNotHeld};       // the consumer's copy: first held slot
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
    // it after storing frames, and close, reopen and clear move it too. The
    // count of waiting readers lets the poll cycle skip the wake call when
    // nobody waits. The word starts a cache line, away from the settings
    // and status words the exports read: the poll cycle writes it every
    // cycle with frames.
    alignas(64) std::atomic<uint32_t> arrivalWord;  // poll cycle, open, close, clear
    std::atomic<uint32_t> waitingReaders;           // VCI_Receive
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

// SPDX-License-Identifier: MIT
// A channel's receive ring: the entries the poll cycle stores and VCI_Receive
// hands out, and the handshake that keeps a slot from being refilled while a
// receive copies it.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>

namespace velmora {

constexpr uint32_t kRingSlots = 2048;
constexpr uint32_t kRingIndexMask = kRingSlots - 1;
static_assert((kRingSlots & kRingIndexMask) == 0, "ring size is a power of two");

// A received frame or answer as the upload decoder produces it and a ring
// stores it.
struct RingEntry {
    uint32_t codeWord;
    uint8_t infoByte;
    uint8_t data[8];
    uint64_t timestamp;
};
static_assert(sizeof(RingEntry) == 24, "ring entry layout");

inline uint32_t ringCount(uint32_t writeIndex, uint32_t readIndex) { return (writeIndex - readIndex) & kRingIndexMask; }

// 2048 slots and two indices in 0..2047, empty when they are equal. Who may
// call what:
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
    [[nodiscard]] RingEntry* slotToFill() noexcept {
        const uint32_t write = write_.load(std::memory_order_relaxed);  // only this thread writes it
        // The hold handshake's look, after a discard's move of the read
        // index: a read index freed by a discard after a hold comes with that
        // hold. Acquire in effect: the consumer has finished copying what it
        // freed.
        const uint32_t read = read_.load(kHoldLookOrder) & kRingIndexMask;
        const uint32_t held = held_.load(kHoldLookOrder);
        uint32_t used = ringCount(write, read);
        if (held != kNotHeld) used = std::max(used, ringCount(write, heldSlot(held)));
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
    [[nodiscard]] bool hold(Cursor cursor) noexcept {
        held_.store(holdMarker(cursor.index()), kHoldAnnounceOrder);
        if (read_.load(kHoldLookOrder) == cursor.position) return true;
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
    [[nodiscard]] bool take(Cursor& cursor, uint32_t entries) noexcept {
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
        } while (!read_.compare_exchange_weak(old, next, kReadMoveOrder, std::memory_order_relaxed));
    }
    // The open, first: a consumer that has not yet held its slots finds its
    // cursor stale. Then it waits while copying() before resetIndices.
    void retire() noexcept { read_.fetch_add(kRingSlots, kReadMoveOrder); }
    // The hold handshake's look, after retire's move of the read index.
    bool copying() const noexcept { return held_.load(kHoldLookOrder) != kNotHeld; }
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
    // The hold handshake, between the consumer about to copy and whoever
    // frees its slots: the consumer stores its hold, then loads the read
    // index (hold); a discard or the open's retire moves the read index, then
    // the producer (slotToFill) or the open (copying) loads the hold. The
    // reorder these orders forbid is each side's load overtaking its own
    // store while that store still waits in the CPU's store buffer (store
    // buffering, the one reorder x86 makes): then the consumer could find the
    // index unmoved and copy, while the producer, seeing no hold, refills the
    // slots under the copy (or the open resets the indices under it).
    // Sequentially consistent on both sides: at least one sees the other.
    // The moves are read-modify-writes, which x86 makes full barriers
    // whatever order they name; the consumer's hold is a plain store and
    // depends on its order alone.
    static constexpr std::memory_order kHoldAnnounceOrder = std::memory_order_seq_cst;  // the consumer's hold
    static constexpr std::memory_order kReadMoveOrder = std::memory_order_seq_cst;      // discard, retire
    static constexpr std::memory_order kHoldLookOrder = std::memory_order_seq_cst;      // the loads after either

    static uint32_t nextEpoch(uint32_t position) { return (position & ~kRingIndexMask) + kRingSlots; }
    // The hold's marker is the first held slot + 1, so that 0, the value at
    // load, means none: the adapter table stays all zero, in .bss.
    static constexpr uint32_t kNotHeld = 0;
    static uint32_t holdMarker(uint32_t firstSlot) { return firstSlot + 1; }
    static uint32_t heldSlot(uint32_t marker) { return marker - 1; }

    alignas(64) std::atomic<uint32_t> write_{0};
    alignas(64) std::atomic<uint32_t> read_{0};  // epoch above bit 10, read index below
    std::atomic<uint32_t> held_{kNotHeld};       // the consumer's copy: holdMarker of its first slot
};

}  // namespace velmora
